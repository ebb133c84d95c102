// Running one fix under the consent rules, and the confirm tokens that carry
// a deep or administrator run over to the user's second confirmation.
//
// This header holds the pure pieces (texts, the token maker, the confirm
// payload and view, payload rebuilding from an open approval card, the
// stream bus); the services that use them are `Fixes` (fixes.hpp),
// `Confirms` (confirms.hpp) and `DeskDelivery` (desk_delivery.hpp).
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "vexmoor/actions/registry.hpp"
#include "vexmoor/actions/result.hpp"
#include "vexmoor/agent/host.hpp"
#include "vexmoor/base/models.hpp"
#include "vexmoor/runtime/user_scope.hpp"

namespace vexmoor {

inline constexpr std::string_view UNKNOWN_ACTION_DETAIL = "Unknown action";
inline constexpr std::string_view UNKNOWN_ACTION_LOG = "unknown action";
inline constexpr std::string_view BLOCKED_DETAIL = "Blocked by policy";
inline constexpr std::string_view NEED_CARD_DETAIL = "Press Run the fix on the card.";
inline constexpr std::string_view NEED_CARD_LOG = "Waiting for your approval";
inline constexpr std::string_view NEED_DEEP_LOG = "Waiting for your approval";
inline constexpr std::string_view NEED_ADMIN_FALLBACK = "Need administrator rights.";
inline constexpr std::string_view STILL_DENIED_PREFIX = "Still denied after administrator retry. ";
inline constexpr std::string_view WAITING_ADMIN_HINT = "Waiting for the administrator prompt…";
inline constexpr std::string_view ADMIN_VIEW_TITLE = "This needs administrator permission";
inline constexpr std::string_view COMMAND_VIEW_TITLE = "Ready to run this command?";
inline constexpr std::string_view KNOWN_FIX_TITLE = "Known fix";
inline constexpr std::string_view HITL_RECOVER_REASON = "hitl recover";
inline constexpr std::string_view KNOWN_FIX_REASON = "known fix";

// Bytes of randomness in a confirm token; its text is 22 characters.
inline constexpr std::size_t CONFIRM_TOKEN_BYTES = 16;

// 16 bytes from OpenSSL's strong generator in URL-safe base64 without
// padding (22 characters). Throws std::runtime_error when the generator
// cannot deliver.
std::string make_confirm_token();

// The description shown on an administrator approval card.
std::string admin_view_description();

// The `action` member of an approval: what the card shows. `for_admin` uses
// the administrator wording; the arguments are the action's own (an
// administrator copy already carries `elevated`).
json::object _confirm_view(const ProposedAction& action, const actions::ActionDef& spec,
                           bool for_admin);

// What a confirm token stands for: the action, its card and when the token
// expires (unix seconds). Stored as JSON in the database.
struct ConfirmPayload {
  ProposedAction item;
  std::optional<std::string> incident_id;
  double expires = 0.0;
  static constexpr std::array<std::string_view, 2> required_fields{"item", "expires"};
};
BOOST_DESCRIBE_STRUCT(ConfirmPayload, (), (item, incident_id, expires))
VEXMOOR_CHECK_REQUIRED_FIELDS(ConfirmPayload);

ConfirmPayload confirm_payload(const ProposedAction& item,
                               const std::optional<std::string>& incident_id, double expires);

// A stored payload read back, or none when it is not a readable payload.
std::optional<ConfirmPayload> read_confirm_payload(const json::object& stored);

// The payload rebuilt from the newest open approval card of the desk chat
// that carries this token (risk from the card, expiry now + TTL); none for
// an empty token, no such card, or a card whose action has no id.
std::optional<ConfirmPayload> hitl_payload(const AgentSession& session, std::string_view token,
                                           double now);

// The pending approval shown again from the newest open approval card with a
// token and an action id: {status "need_admin" | "need_deep", token, action}.
std::optional<json::object> _pending_from_open_hitl(const AgentSession& session);

// A copy of the action aimed at the card's primary process when the action
// names no process (`name`, `process`, `service`) itself, and carrying the
// start time the card's proposal for the same pid and process was stamped
// with when the action carries none (a chat order or a confirmation that
// names only the pid).
ProposedAction _with_card_identity(const ProposedAction& action, const Incident* incident);

// `elevated` is set to a true value in the arguments.
bool is_elevated_action(const ProposedAction& action);

// The named arguments of `try_execute`.
struct TryExecuteArgs {
  std::optional<std::string> incident_id;
  actions::ActionSource source = actions::ActionSource::whats_wrong;
  bool chat_imperative = false;
  bool deep_confirmed = false;
  bool from_lesson = false;
  // The desk turn the action runs for: its steps, stream and terminal pane
  // go there (none: the desk's shared ones), and a chat fix the user did not
  // order waits on an approval card, since nobody presses Fix this there.
  agent::TurnSinkPtr turn;
  // Whose fix this is (their database, log, approvals and desk); none: the
  // runtime's current user, as its own unattended work runs.
  std::optional<UserScope> scope;
};

// The event queue of a streamed desk turn. Events are pushed and taken on
// the event loop only (other threads hand theirs over to the loop first).
class StreamBus {
 public:
  explicit StreamBus(boost::asio::any_io_executor loop);
  void push(json::object event);
  // The oldest event, or none.
  std::optional<json::object> try_pop();
  // The oldest event, waiting at most `max_wait` for one.
  boost::asio::awaitable<std::optional<json::object>> pop_for(
      std::chrono::steady_clock::duration max_wait);
  // Every event still queued, oldest first.
  std::vector<json::object> drain();
  std::size_t size() const { return events_.size(); }
  // A reader that stops taking events must not hold memory without bound:
  // past `max_events` queued (0: no bound) the bus drops what it holds and
  // every later push, and reports itself overflowed.
  void set_limit(std::size_t max_events) { limit_ = max_events; }
  bool overflowed() const { return overflowed_; }
  // Ends a waiting pop_for at once (the producer has finished).
  void wake() { wake_.cancel(); }

 private:
  std::deque<json::object> events_;
  boost::asio::steady_timer wake_;
  std::size_t limit_ = 0;
  bool overflowed_ = false;
};

}  // namespace vexmoor
