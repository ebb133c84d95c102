// The operator desk: one chat turn (plain or streamed as events), the
// threads of the desk chat, and the user's answers to an approval (confirm,
// cancel, try again) with the two desk switches.
//
// Overlapping turns (a follow-up after a confirmation while the user sends a
// new message) each keep their own steps, stream, reply draft, assistant
// message and streamed flag (a TurnChannel), so one turn's steps never go
// out on the other's stream and one turn's reply is never folded into the
// other's message; the newer stream takes over the shared stream bus for
// the steps and terminal updates that carry no turn of their own.
//
// Threads: the event loop. Confirmed and retried actions run on a worker
// thread while the caller suspends.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "vexmoor/actions/result.hpp"
#include "vexmoor/agent/investigator.hpp"
#include "vexmoor/base/models.hpp"
#include "vexmoor/billing/errors.hpp"
#include "vexmoor/billing/meter.hpp"
#include "vexmoor/runtime/user_scope.hpp"

namespace vexmoor {

namespace asio = boost::asio;

class DeskTurnsHost;
class StreamBus;
class TurnChannel;

inline constexpr int DESK_ROUNDS = 3;
inline constexpr std::string_view DESK_FINGERPRINT = "agent:desk";
inline constexpr std::string_view DESK_SUMMARY = "Agent desk";
inline constexpr std::string_view HIDDEN_TURN_PROMPT =
    "Continue. The last hidden note is in the conversation.";
inline constexpr std::string_view RECOVERING_TITLE = "Recovering";
inline constexpr std::string_view LAST_ATTEMPT_FAILED = "The last attempt failed (";
inline constexpr std::string_view THINKING = "Thinking…";
inline constexpr std::string_view OUT_OF_CREDITS_MESSAGE = "Out of credits. Buy more on Profile.";
inline constexpr std::string_view BILLING_DOWN_MESSAGE =
    "Billing is unavailable. Try again in a moment.";
inline constexpr std::string_view TURN_FAILED_MESSAGE = "Unable to complete that turn.";
inline constexpr std::string_view CREDITS_RETURNED_MESSAGE =
    "That turn failed. Credits were not kept.";
inline constexpr std::string_view THREAD_PREFIX = "agent-desk-";
inline constexpr double REPLAY_PACE_S = 0.012;
// Events queued for one stream before a reader that stopped reading is
// dropped.
inline constexpr std::size_t STREAM_QUEUE_MAX = 2048;

inline constexpr std::string_view TOKEN_UNKNOWN = "Confirm token expired or unknown.";
inline constexpr std::string_view APPROVAL_RUNNING = "That approval is already running.";
inline constexpr std::string_view NOTHING_TO_RETRY = "Nothing to try again.";
inline constexpr std::string_view RUNNING_HINT = "Running…";
// A run refused for lack of rights, in this platform's words.
std::string admin_blocked_message();
inline constexpr std::string_view RECOVER_TASK = "confirm-recover";

// open_agent_chat of a thread key that names no stored chat.
class UnknownChat : public std::runtime_error {
 public:
  UnknownChat() : std::runtime_error("Unknown chat") {}
};

// The stream's error event for a failure that escaped the turn.
json::object _stream_error_event(std::exception_ptr failure);
// The failure is, or holds among a group's members or along its nested
// causes, a failure of kind E; a cycle ends its branch without a match.
template <class E>
bool _contains_exc(const std::exception_ptr& failure) {
  return billing::contains_exc<E>(failure);
}

// The failure's kind name (without namespaces), ": " and its message.
std::string failure_text(std::exception_ptr failure);

// The JSON text of an event with every non-ASCII character written as a
// \u escape (pairs beyond the basic plane); one line.
std::string ascii_json(const json::value& v);

// The wire record of one stream event: "data: ", the JSON, a blank line.
std::string sse_record(const json::object& event);

// Receives each stream event; false when the reader has gone.
using EventSink = std::function<asio::awaitable<bool>(json::object)>;

struct ChatTurnArgs {
  std::string text;
  std::optional<std::string> incident_id;
  bool visible = true;
  // Whose desk (a request's user); none: the current user's, taken when the
  // turn starts.
  std::optional<UserScope> scope;
};

class DeskTurns {
 public:
  explicit DeskTurns(DeskTurnsHost& host);
  ~DeskTurns();

  // One turn under the credit meter: {session, pending, board,
  // credits_returned}. Billing failures propagate.
  asio::awaitable<json::object> agent_chat(ChatTurnArgs args);
  // The streamed turn: every event goes to `sink`, "status" first, then
  // "error" or "done" last. The turn itself runs as its own task and runs to
  // its end when the reader goes away.
  asio::awaitable<void> agent_chat_events(ChatTurnArgs args, EventSink sink,
                                          double pace_s = REPLAY_PACE_S);

  // Each on the given user's desk and database.
  json::object agent_session_pack(const UserScope& who);
  json::object new_agent_chat(const UserScope& who);
  json::object list_agent_chats(const UserScope& who);
  // Throws UnknownChat.
  json::object open_agent_chat(const UserScope& who, std::string_view thread_key);

  asio::awaitable<json::object> confirm_action(UserScope who, std::string token);
  json::object cancel_confirm(const UserScope& who, const std::string& token);
  asio::awaitable<json::object> retry_action(UserScope who, json::object action);
  asio::awaitable<json::object> set_session_flags(UserScope who, std::optional<bool> auto_accept,
                                                  std::optional<bool> admin_granted);

  // The desk card for a turn (found or created and stored), with the desk
  // session already read.
  Incident _desk_incident(const UserScope& who, const std::optional<std::string>& incident_id,
                          std::string_view text, const AgentSession& session);

  // How many follow-up turns have been started.
  std::size_t recover_turns_started() const { return recover_started_; }
  void set_stream_queue_max(std::size_t n) { stream_queue_max_ = n; }
  // The pause after each replayed two-word piece (0: none).
  double replay_pace() const { return replay_pace_s_; }
  void set_replay_pace(double s) { replay_pace_s_ = s; }

  struct TurnState;

 private:
  // Puts the failed turn's error into its reply in the stored chat.
  void save_turn_error(const TurnState& turn, std::exception_ptr failure);
  asio::awaitable<json::object> agent_chat_with(ChatTurnArgs args, std::shared_ptr<TurnState> turn);
  asio::awaitable<json::object> run_turn(ChatTurnArgs args, std::shared_ptr<TurnState> turn,
                                         billing::BilledCallPtr call);
  // The steps of one turn, in order: the user's message recorded on the desk
  // card (its card found or made), the model's answer (retried, then the
  // local turn saying why), the steps shown with the reply, and the reply
  // folded into this turn's own assistant message.
  Incident record_said(const UserScope& who, const ChatTurnArgs& args, TurnState& turn);
  agent::PartialReply partial_reply_sink(const std::string& uid,
                                         const std::shared_ptr<TurnState>& turn);
  asio::awaitable<AgentOutput> model_turn(const UserScope& who, const ChatTurnArgs& args,
                                          const Incident& card, bool order,
                                          std::shared_ptr<TurnState> turn,
                                          billing::BilledCallPtr call,
                                          agent::InvestigatorHost& host,
                                          std::vector<AgentTrace>& recovering);
  struct TurnSteps {
    std::vector<AgentTrace> steps;
    std::vector<ChatBlock> blocks;
    std::optional<json::object> pending;
  };
  TurnSteps collect_steps(const UserScope& who, TurnState& turn,
                          std::vector<AgentTrace> recovering);
  AgentSession fold_reply(const UserScope& who, const std::shared_ptr<TurnState>& turn,
                          const std::string& reply, const TurnSteps& steps);
  // The model-free turn; its actions run on a worker thread.
  asio::awaitable<AgentOutput> local_turn(UserScope who, std::string text, Incident card,
                                          bool order, std::shared_ptr<TurnChannel> channel,
                                          bool note_steps);
  asio::awaitable<json::object> confirmation(UserScope who, const std::string& token);
  // `confirmed` false: the action still passes the consent rules.
  asio::awaitable<actions::ActionResult> run_confirmed(UserScope who, ProposedAction action,
                                                       std::optional<std::string> incident_id,
                                                       bool confirmed = true);
  json::object finish_desk_result(const UserScope& who, actions::ActionResult result);
  void schedule_recover(UserScope who, std::optional<std::string> incident_id,
                        std::string status);
  asio::awaitable<void> recover_after_action(UserScope who, std::optional<std::string> incident_id,
                                             std::string status);
  struct StreamOutcome;
  asio::awaitable<void> stream_turn(ChatTurnArgs args, std::shared_ptr<StreamOutcome> outcome,
                                    std::shared_ptr<StreamBus> bus);
  std::optional<json::object> pending_json(const UserScope& who);
  void begin_turn(const UserScope& who, const std::shared_ptr<TurnState>& turn);
  // The user's newest turn, or none.
  std::shared_ptr<TurnState> current(const std::string& uid) const;

  DeskTurnsHost& runtime_;
  std::set<std::string> inflight_;
  std::map<std::string, std::shared_ptr<TurnState>> current_;  // by uid
  std::size_t recover_started_ = 0;
  std::size_t stream_queue_max_ = STREAM_QUEUE_MAX;
  double replay_pace_s_ = REPLAY_PACE_S;
};

}  // namespace vexmoor
