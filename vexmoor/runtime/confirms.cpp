/*
 * Keeps confirm tokens and one pending approval per user. A token is written to memory and to the
 * user's store by issue, and consume takes it out of both, then turns to the saved agent session
 * when neither gives an unexpired payload. One mutex guards the map of users and is released
 * before the store is touched.
 */
#include "vexmoor/runtime/confirms.hpp"

#include "vexmoor/base/config.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

Confirms::Confirms(Clock clock, std::function<std::string()> current_uid)
    : clock_(std::move(clock)), current_uid_(std::move(current_uid)) {}

std::string Confirms::issue(const UserScope& who, const ProposedAction& action,
                            const std::optional<std::string>& incident_id) {
  std::string token = make_confirm_token();
  ConfirmPayload payload =
      confirm_payload(action, incident_id, clock_() + config::DEEP_CONFIRM_TTL_S);
  {
    std::lock_guard lk(mu_);
    users_[who.uid()].tokens[token] = payload;
  }
  who.store->put_confirm(token, to_json(payload).as_object());
  return token;
}

std::optional<ConfirmPayload> Confirms::consume(const UserScope& who, const std::string& token) {
  std::optional<ConfirmPayload> mem;
  {
    std::lock_guard lk(mu_);
    if (auto u = users_.find(who.uid()); u != users_.end()) {
      auto& tokens = u->second.tokens;
      if (auto it = tokens.find(token); it != tokens.end()) {
        // Moved out and erased under the same lock, so of two simultaneous calls one gets the
        // memory copy.
        mem = std::move(it->second);
        tokens.erase(it);
      }
    }
  }
  std::optional<ConfirmPayload> stored;
  try {
    // Popped even when memory already had the token; otherwise the stored row could be redeemed a
    // second time. If the store throws, the memory copy still counts.
    if (std::optional<json::object> row = who.store->pop_confirm(token))
      stored = read_confirm_payload(*row);
  } catch (...) {
    stored.reset();
  }
  std::optional<ConfirmPayload> payload = mem ? mem : stored;
  // The last instant is included: with expires at 1000, a clock of 1000 passes and 1001 does not.
  if (payload && payload->expires >= clock_()) return payload;
  return from_hitl(who, token);
}

std::optional<ConfirmPayload> Confirms::from_hitl(const UserScope& who, const std::string& token) {
  if (token.empty()) return std::nullopt;
  return hitl_payload(who.store->get_agent_session(), token, clock_());
}

void Confirms::clear(const std::string& uid) {
  std::lock_guard lk(mu_);
  // Touches memory alone; rows that issue wrote to the store stay there.
  users_.erase(uid);
}

std::optional<actions::ActionResult> Confirms::pending(const std::string& uid) const {
  std::lock_guard lk(mu_);
  auto it = users_.find(uid);
  if (it == users_.end()) return std::nullopt;
  return it->second.pending;
}

void Confirms::set_pending(const std::string& uid, std::optional<actions::ActionResult> p) {
  std::lock_guard lk(mu_);
  // Clearing for an unknown user returns early, as users_[uid] would otherwise create an empty
  // entry.
  if (!p && !users_.count(uid)) return;
  users_[uid].pending = std::move(p);
}

}  // namespace vexmoor
