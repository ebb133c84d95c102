#include "vexmoor/runtime/confirms.hpp"

#include "vexmoor/base/config.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

Confirms::Confirms(StoreRef db, Clock clock) : db_(std::move(db)), clock_(std::move(clock)) {}

std::string Confirms::issue(const ProposedAction& action,
                            const std::optional<std::string>& incident_id) {
  std::string token = make_confirm_token();
  ConfirmPayload payload =
      confirm_payload(action, incident_id, clock_() + config::DEEP_CONFIRM_TTL_S);
  {
    std::lock_guard lk(mu_);
    tokens_[token] = payload;
  }
  db_()->put_confirm(token, to_json(payload).as_object());
  return token;
}

std::optional<ConfirmPayload> Confirms::consume(const std::string& token) {
  std::optional<ConfirmPayload> mem;
  {
    std::lock_guard lk(mu_);
    if (auto it = tokens_.find(token); it != tokens_.end()) {
      mem = std::move(it->second);
      tokens_.erase(it);
    }
  }
  std::optional<ConfirmPayload> stored;
  try {
    if (std::optional<json::object> row = db_()->pop_confirm(token))
      stored = read_confirm_payload(*row);
  } catch (...) {
    stored.reset();
  }
  std::optional<ConfirmPayload> payload = mem ? mem : stored;
  if (payload && payload->expires >= clock_()) return payload;
  return from_hitl(token);
}

std::optional<ConfirmPayload> Confirms::from_hitl(const std::string& token) {
  if (token.empty()) return std::nullopt;
  return hitl_payload(db_()->get_agent_session(), token, clock_());
}

void Confirms::clear() {
  std::lock_guard lk(mu_);
  tokens_.clear();
  pending_.reset();
}

std::optional<actions::ActionResult> Confirms::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void Confirms::set_pending(std::optional<actions::ActionResult> p) {
  std::lock_guard lk(mu_);
  pending_ = std::move(p);
}

}  // namespace vexmoor
