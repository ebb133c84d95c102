// Board cards from the trigger to the user's answer: investigations (under
// the credit meter), the proposals they leave, and the four answers a user
// gives on a card (fine, busy, discuss the fix, run the fix).
//
// Threads: the event loop. A card's fixes run at most once at a time: a
// second run while the first is still going is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "vexmoor/agent/investigator.hpp"
#include "vexmoor/base/models.hpp"
#include "vexmoor/billing/factory.hpp"
#include "vexmoor/billing/meter.hpp"
#include "vexmoor/billing/port.hpp"
#include "vexmoor/runtime/model_setup.hpp"
#include "vexmoor/runtime/user_scope.hpp"

namespace vexmoor {

namespace asio = boost::asio;

class CardsHost;
class Store;

// What `investigate` is asked to do (the named arguments of an
// investigation). `source` is "trigger", "heartbeat", "whats_wrong" or "chat".
struct InvestigateArgs {
  std::string source;
  std::string trigger_kind;
  std::string trigger_detail;
  std::string fingerprint;
  std::optional<std::string> user_message;
  std::optional<Incident> incident;
  bool chat_imperative = false;
  // The billed call the investigation runs in (set by the meter).
  billing::BilledCallPtr billed;
  // Whose investigation this is (a request's user); none: the current
  // user's, taken when it starts.
  std::optional<UserScope> scope;
};


// Hears of a card that an investigation left open, as stored (event loop).
using CardObserver = std::function<void(const UserScope& who, const Incident& card)>;

inline constexpr std::string_view FIX_ALREADY_RUNNING = "This card's fix is already running.";

class Cards {
 public:
  explicit Cards(CardsHost& host);
  ~Cards();

  asio::awaitable<Incident> investigate(InvestigateArgs args);
  asio::awaitable<void> unattended_investigate(InvestigateArgs args);
  // One investigation (run under the meter): the card opened, the
  // investigator run, its diagnosis and reply kept, its own fixes run, the
  // card announced as stored.
  asio::awaitable<Incident> investigation_body(InvestigateArgs args);
  // When set, investigate runs this instead of its own body.
  void set_investigate_entry(std::function<asio::awaitable<Incident>(InvestigateArgs)> entry) {
    entry_ = std::move(entry);
  }
  bool investigating() const { return investigating_; }
  void set_opened_observer(CardObserver observer) { opened_ = std::move(observer); }

  void attach_proposal(const UserScope& who, const std::string& incident_id,
                       const ProposedAction& fix);
  json::object process_detail(const UserScope& who, std::int64_t pid);
  std::optional<Incident> mark_fine(const UserScope& who, const std::string& incident_id);
  std::optional<Incident> mark_busy(const UserScope& who, const std::string& incident_id);
  // Takes a fine or busy answer back: the card's rules (fine) or mutes (busy)
  // of its pattern go, and the card is open again in its diagnosis's colour.
  // None for an unknown card; the card unchanged when it holds no answer.
  std::optional<Incident> undo_answer(const UserScope& who, const std::string& incident_id);
  json::object open_fix_chat(const UserScope& who, const std::string& incident_id);
  // Runs the card's proposed fixes; {status "error", detail "Unknown
  // incident"} for an unknown card and FIX_ALREADY_RUNNING while another run
  // of the same card's fixes is going.
  asio::awaitable<json::object> fix_incident(UserScope who, std::string incident_id);

  agent::Investigator& investigator() { return *investigator_; }
  // The users' model choices.
  ModelSetup& models() { return *models_; }
  bool model_ready() const { return investigator_ && investigator_->model_ready(); }
  // The same by the choice of the user whose database `db` is.
  bool model_ready(const std::shared_ptr<Store>& db) const {
    return investigator_ && investigator_->model_ready_for(models_->current(db));
  }
  // Puts a model (none: model-free) behind the investigator.
  void use_model(std::shared_ptr<agent::ModelAgent> model, std::optional<std::string> init_error);
  // What the credit meter reads and writes of the runtime, for the user's
  // run (none: the current user's).
  billing::MeterPorts meter_ports(std::optional<UserScope> who = std::nullopt);
  // The billing backend (none: billing off) and how model runs are metered.
  std::shared_ptr<billing::BillingPort> billing() const { return billing_; }
  billing::BillingMode billing_mode() const { return billing_mode_; }
  // Once per user and process: the billing customer and its sign-up grant.
  // BillingDown when nobody is signed in or there is no backend.
  asio::awaitable<void> ensure_customer(UserScope who);
  // Forgets which users were ensured (the account was deleted).
  void forget_customers() {
    std::lock_guard lock(ensured_mu_);
    ensured_.clear();
  }

 private:
  // The card an investigation works on: the given one, reopened (with the
  // user's message), or a new one.
  Incident open_investigation(const UserScope& who, const InvestigateArgs& args);
  // Runs the fixes an investigation runs itself; the first approval they
  // leave waiting becomes the user's pending one.
  asio::awaitable<void> run_fixes(const UserScope& who, const InvestigateArgs& args,
                                  Incident& card, std::vector<ProposedAction> fixes);

  CardsHost& runtime_;
  std::shared_ptr<billing::BillingPort> billing_;
  billing::BillingMode billing_mode_ = billing::BillingMode::unavailable;
  std::unique_ptr<ModelSetup> models_;
  std::unique_ptr<agent::InvestigatorHost> host_;
  std::unique_ptr<agent::Investigator> investigator_;
  std::function<asio::awaitable<Incident>(InvestigateArgs)> entry_;
  CardObserver opened_;
  std::atomic<bool> investigating_{false};
  std::set<std::pair<const Store*, std::string>> fixing_;  // cards whose fixes are running
  std::mutex ensured_mu_;
  std::set<std::string> ensured_;  // uids whose customer and grant succeeded
};

}  // namespace vexmoor
