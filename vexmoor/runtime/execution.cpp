#include "vexmoor/runtime/execution.hpp"
#include "vexmoor/base/models.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <iterator>
#include <stdexcept>

#include "vexmoor/actions/consent.hpp"
#include "vexmoor/actions/deny.hpp"
#include "vexmoor/actions/executor.hpp"
#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/hitl_copy.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/platform/words.hpp"

namespace vexmoor {

namespace {

std::string text_member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

}  // namespace

std::string make_confirm_token() {
  std::array<unsigned char, CONFIRM_TOKEN_BYTES> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("the random generator could not make a confirm token");
  // 4 * ceil(16 / 3) = 24 characters plus the terminator.
  std::array<unsigned char, 25> b64{};
  int n = EVP_EncodeBlock(b64.data(), raw.data(), static_cast<int>(raw.size()));
  std::string out(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

std::string admin_view_description() {
  std::string s = "Turn on ";
  s += agent::GRANT_ADMIN;
  s += ' ';
  s += agent::GRANT_ADMIN_PLACE;
  s += ". ";
  s += platform::words().admin_card_note;
  return s;
}

json::object _confirm_view(const ProposedAction& action, const actions::ActionDef& spec,
                           bool for_admin) {
  json::object v;
  v["id"] = action.action_id;
  if (for_admin)
    v["title"] = ADMIN_VIEW_TITLE;
  else if (action.action_id == "run_command")
    v["title"] = COMMAND_VIEW_TITLE;
  else
    v["title"] = spec.title;
  v["risk"] = word(spec.risk);
  v["undo_hint"] = spec.undo_hint;
  v["description"] = for_admin ? json::value(admin_view_description())
                               : json::value(json::string(spec.description));
  v["args"] = action.args;
  v["confirm_label"] = agent::LOOKS_GOOD;
  return v;
}

ConfirmPayload confirm_payload(const ProposedAction& item,
                               const std::optional<std::string>& incident_id, double expires) {
  ConfirmPayload p;
  p.item = item;
  p.incident_id = incident_id;
  p.expires = expires;
  return p;
}

std::optional<ConfirmPayload> read_confirm_payload(const json::object& stored) {
  std::vector<FieldError> errs;
  return try_from_json<ConfirmPayload>(stored, errs);
}

std::optional<ConfirmPayload> hitl_payload(const AgentSession& session, std::string_view token,
                                           double now) {
  if (token.empty()) return std::nullopt;
  for (auto m = session.messages.rbegin(); m != session.messages.rend(); ++m) {
    for (const ChatBlock& b : m->blocks) {
      if (b.kind != BlockKind::hitl || b.status != "open" || b.token != token) continue;
      std::string id = text_member(b.action, "id");
      if (id.empty()) return std::nullopt;
      ProposedAction item;
      item.action_id = id;
      if (auto it = b.action.find("args"); it != b.action.end() && it->value().is_object())
        item.args = it->value().get_object();
      item.risk = from_word<Risk>(text_member(b.action, "risk")).value_or(Risk::deep);
      item.reason = std::string(HITL_RECOVER_REASON);
      return confirm_payload(item, session.incident_id, now + config::DEEP_CONFIRM_TTL_S);
    }
  }
  return std::nullopt;
}

std::optional<json::object> _pending_from_open_hitl(const AgentSession& session) {
  for (auto m = session.messages.rbegin(); m != session.messages.rend(); ++m) {
    for (const ChatBlock& b : m->blocks) {
      if (b.kind != BlockKind::hitl || b.status != "open" || b.token.empty()) continue;
      if (text_member(b.action, "id").empty()) continue;
      bool elevated = false;
      if (auto it = b.action.find("args"); it != b.action.end() && it->value().is_object())
        elevated = actions::truthy(it->value().get_object().if_contains("elevated"));
      json::object p;
      p["status"] = elevated ? "need_admin" : "need_deep";
      p["token"] = b.token;
      p["action"] = b.action;
      return p;
    }
  }
  return std::nullopt;
}

ProposedAction _with_card_identity(const ProposedAction& action, const Incident* incident) {
  if (!incident) return action;
  ProposedAction copy = action;
  if (incident->primary_process && !incident->primary_process->empty() &&
      actions::process_name_from_args(action.args).empty())
    copy.args["name"] = *incident->primary_process;
  if (copy.args.contains("create_time")) return copy;
  auto pid_of = [](const json::object& args) {
    auto it = args.find("pid");
    return actions::parse_pid(it == args.end() ? nullptr : &it->value());
  };
  const std::optional<std::int64_t> pid = pid_of(copy.args);
  if (!pid || *pid <= 0) return copy;
  const std::string name = actions::process_name_from_args(copy.args);
  for (const ProposedAction& p : incident->proposed_actions) {
    auto t = p.args.find("create_time");
    if (t == p.args.end() || !t->value().is_number() || pid_of(p.args) != pid) continue;
    if (!name.empty() && !actions::same_process_name(name, actions::process_name_from_args(p.args)))
      continue;
    copy.args["create_time"] = t->value();
    break;
  }
  return copy;
}

bool is_elevated_action(const ProposedAction& action) {
  return actions::truthy(action.args.if_contains("elevated"));
}

// ================================================================ stream bus

StreamBus::StreamBus(boost::asio::any_io_executor loop) : wake_(std::move(loop)) {}

void StreamBus::push(json::object event) {
  if (overflowed_) return;
  if (limit_ != 0 && events_.size() >= limit_) {
    overflowed_ = true;
    events_.clear();
    wake_.cancel();
    return;
  }
  events_.push_back(std::move(event));
  wake_.cancel();
}

std::optional<json::object> StreamBus::try_pop() {
  if (events_.empty()) return std::nullopt;
  json::object e = std::move(events_.front());
  events_.pop_front();
  return e;
}

boost::asio::awaitable<std::optional<json::object>> StreamBus::pop_for(
    std::chrono::steady_clock::duration max_wait) {
  if (!events_.empty()) co_return try_pop();
  wake_.expires_after(max_wait);
  co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return try_pop();
}

std::vector<json::object> StreamBus::drain() {
  std::vector<json::object> out(std::make_move_iterator(events_.begin()),
                                std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

}  // namespace vexmoor
