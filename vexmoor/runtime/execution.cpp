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
#include "vexmoor/agent/memory.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

namespace {

std::string text_member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

}  // namespace

bool is_desk_source(std::string_view source) {
  for (auto s : DESK_SOURCES)
    if (s == source) return true;
  return false;
}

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
  s += ". Windows may still show a prompt. Dismissing that prompt cancels.";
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

json::object confirm_payload(const ProposedAction& item,
                             const std::optional<std::string>& incident_id, double expires) {
  json::object p;
  p["item"] = to_json(item);
  p["incident_id"] = incident_id ? json::value(*incident_id) : json::value(nullptr);
  p["expires"] = expires;
  return p;
}

std::optional<ProposedAction> payload_action(const json::object& payload) {
  const json::value* item = payload.if_contains("item");
  if (!item) return std::nullopt;
  std::vector<FieldError> errs;
  return try_from_json<ProposedAction>(*item, errs);
}

std::optional<json::object> hitl_payload(const AgentSession& session, std::string_view token,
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

ProposedAction _with_process_name(const ProposedAction& action, const Incident* incident) {
  if (!incident || !incident->primary_process || incident->primary_process->empty()) return action;
  if (!actions::process_name_from_args(action.args).empty()) return action;
  ProposedAction copy = action;
  copy.args["name"] = *incident->primary_process;
  return copy;
}

bool is_elevated_action(const ProposedAction& action) {
  return actions::truthy(action.args.if_contains("elevated"));
}

// ================================================================ stream bus

StreamBus::StreamBus(boost::asio::any_io_executor loop) : wake_(std::move(loop)) {}

void StreamBus::push(json::object event) {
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

// ================================================================ runtime

namespace {


json::object result_with(std::string_view status, std::string_view detail,
                         const std::string& log_id) {
  return json::object{{"status", status}, {"detail", detail}, {"log_id", log_id}};
}

double number_of(const json::value* v) {
  if (!v) return 0.0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0.0;
}

}  // namespace

json::object Runtime::try_execute(const ProposedAction& requested, const TryExecuteArgs& a) {
  auto db = store();
  std::optional<Incident> card;
  if (a.incident_id && !a.incident_id->empty()) card = db->get_incident(*a.incident_id);
  const ProposedAction action = _with_process_name(requested, card ? &*card : nullptr);

  const actions::ActionDef* spec = actions::get_action(action.action_id);
  if (!spec) {
    ActionLogRow row = _log(action.action_id, a.source, "denied", a.incident_id,
                            std::string(UNKNOWN_ACTION_LOG), "");
    return result_with("denied", UNKNOWN_ACTION_DETAIL, row.id);
  }
  const std::string registry_undo(spec->undo_hint);
  const bool desk = is_desk_source(a.source);

  AgentSession session = db->get_agent_session();
  const bool confirmed = a.deep_confirmed || (desk && session.auto_accept);

  actions::DecideArgs d;
  d.source = a.source;
  d.settings = db->get_settings();
  d.chat_imperative = a.chat_imperative;
  d.deep_confirmed = confirmed;
  switch (actions::decide(action, d)) {
    case actions::Consent::need_deep: {
      std::string token = issue_confirm(action, a.incident_id);
      ActionLogRow row = _log(action.action_id, a.source, "need_deep", a.incident_id,
                              std::string(NEED_DEEP_LOG), registry_undo);
      json::object r{{"status", "need_deep"},
                     {"token", token},
                     {"action", _confirm_view(action, *spec, false)},
                     {"log_id", row.id}};
      last_pending.set(r);
      return r;
    }
    case actions::Consent::need_card: {
      ActionLogRow row = _log(action.action_id, a.source, "need_card", a.incident_id,
                              std::string(NEED_CARD_LOG), registry_undo);
      return result_with("need_card", NEED_CARD_DETAIL, row.id);
    }
    case actions::Consent::denied: {
      ActionLogRow row = _log(action.action_id, a.source, "denied", a.incident_id,
                              std::string(BLOCKED_DETAIL), "");
      return result_with("denied", BLOCKED_DETAIL, row.id);
    }
    case actions::Consent::ok:
      break;
  }

  const bool elevated = is_elevated_action(action);
  std::optional<std::int64_t> diagnosed_pid = card ? card->primary_pid : std::nullopt;
  const std::string_view hint = elevated ? WAITING_ADMIN_HINT : agent::PROCESSING;
  _push_stream(json::object{{"type", "status"}, {"label", agent::PROCESSING}});
  show_term(action, "running", "", hint);

  actions::ExecuteOptions opt;
  opt.user_asked_and_confirmed = confirmed || (a.chat_imperative && spec->risk == Risk::deep);
  if (action.action_id == "quit_process") opt.diagnosed_pid = diagnosed_pid;
  json::object result;
  try {
    result = action_runner ? action_runner(action.action_id, action.args, opt)
                           : actions::execute(action.action_id, action.args, opt);
  } catch (const std::exception& e) {
    result =
        json::object{{"status", "error"}, {"detail", actions::failure_kind(e) + ": " + e.what()}};
  } catch (...) {
    result = json::object{{"status", "error"}, {"detail", "UnknownError: action failed"}};
  }

  std::string status = text_member(result, "status");
  if (status.empty()) status = "error";
  const std::string detail = text_member(result, "detail");
  std::string undo = text_member(result, "undo_hint");
  if (undo.empty()) undo = registry_undo;
  show_term(action, status, detail);

  if (status == "ok" || status == "error" || status == "denied") {
    _push_stream(json::object{{"type", "status"}, {"label", agent::READING}});
    note_trace(agent::desk_tool_trace("analyze_output", action.action_id, status));
  }

  if (status == "need_admin") {
    if (desk && session.admin_granted && !elevated) {
      ProposedAction up = action;
      up.args["elevated"] = true;
      TryExecuteArgs again = a;
      again.deep_confirmed = true;
      return try_execute(up, again);
    }
    return _pending_admin(action, *spec, a.incident_id, a.source, result);
  }

  ActionLogRow row = _log(action.action_id, a.source, status, a.incident_id, detail, undo);
  result["status"] = status;
  result["log_id"] = row.id;
  result["undo_hint"] = undo;
  if (desk) return _remember_result(action, std::move(result), a);
  return result;
}

json::object Runtime::_pending_admin(const ProposedAction& action, const actions::ActionDef& spec,
                                     const std::optional<std::string>& incident_id,
                                     const std::string& source, const json::object& result) {
  std::string refusal = text_member(result, "detail");
  if (refusal.empty()) refusal = std::string(NEED_ADMIN_FALLBACK);
  if (is_elevated_action(action)) {
    ActionLogRow row =
        _log(action.action_id, source, "error", incident_id, refusal, std::string(spec.undo_hint));
    return result_with("error", std::string(STILL_DENIED_PREFIX) + refusal, row.id);
  }
  ProposedAction up = action;
  up.args["elevated"] = true;
  std::string token = issue_confirm(up, incident_id);
  ActionLogRow row = _log(action.action_id, source, "need_admin", incident_id, refusal, "");
  json::object r{{"status", "need_admin"},
                 {"token", token},
                 {"detail", refusal},
                 {"action", _confirm_view(up, spec, true)},
                 {"log_id", row.id}};
  last_pending.set(r);
  return r;
}

json::object Runtime::_remember_result(const ProposedAction& action, json::object result,
                                       const TryExecuteArgs& a) {
  auto db = store();
  AgentSession session = db->get_agent_session();
  session.last_action = action;
  const std::string status = text_member(result, "status");
  const std::string detail = text_member(result, "detail");
  if (status == "ok") {
    if (session.open_error) {
      agent::Resolution r =
          agent::apply_resolution(session.lessons, session.open_error, action, detail);
      session.lessons = std::move(r.lessons);
      session.open_error = std::move(r.open_error);
    }
    db->save_agent_session(session);
    return result;
  }
  if ((status != "error" && status != "denied") || a.from_lesson) {
    db->save_agent_session(session);
    return result;
  }
  std::optional<ErrorLesson> lesson = agent::find_lesson(session.lessons, detail);
  if (lesson && !agent::same_action(action, *lesson)) {
    db->save_agent_session(session);
    return _apply_known_lesson(action, *lesson, std::move(result), a);
  }
  FailedAttempt attempt;
  attempt.error = detail.empty() ? std::string("error") : detail;
  attempt.action_id = action.action_id;
  attempt.args = action.args;
  session.open_error = agent::record_failure(session.open_error, attempt);
  db->save_agent_session(session);
  return result;
}

json::object Runtime::_apply_known_lesson(const ProposedAction& failed, const ErrorLesson& lesson,
                                          json::object failed_result, const TryExecuteArgs& a) {
  AgentTrace t;
  t.kind = TraceKind::retry;
  t.title = std::string(KNOWN_FIX_TITLE);
  t.detail = std::string(agent::SEEN_BEFORE);
  t.status = "retry";
  note_trace(t);

  ProposedAction fix;
  fix.action_id = lesson.action_id;
  fix.args = lesson.args;
  fix.reason = std::string(KNOWN_FIX_REASON);
  fix.risk = Risk::deep;
  TryExecuteArgs again = a;
  again.deep_confirmed = true;
  again.from_lesson = true;
  json::object fixed = try_execute(fix, again);
  if (text_member(fixed, "status") != "ok") return failed_result;

  json::object second = try_execute(failed, again);
  second["lesson_applied"] = true;
  second["lesson_note"] = agent::SEEN_BEFORE;

  auto db = store();
  AgentSession session = db->get_agent_session();
  for (ErrorLesson& l : session.lessons) {
    if (l.key == lesson.key) {
      ++l.applied_count;
      break;
    }
  }
  db->save_agent_session(session);
  return second;
}

std::string Runtime::issue_confirm(const ProposedAction& action,
                                   const std::optional<std::string>& incident_id) {
  std::string token = make_confirm_token();
  json::object payload =
      confirm_payload(action, incident_id, unix_now() + config::DEEP_CONFIRM_TTL_S);
  _confirms.with([&](auto& m) { m[token] = payload; });
  store()->put_confirm(token, payload);
  return token;
}

std::optional<json::object> Runtime::consume_confirm(const std::string& token) {
  std::optional<json::object> mem = _confirms.with([&](auto& m) -> std::optional<json::object> {
    auto it = m.find(token);
    if (it == m.end()) return std::nullopt;
    json::object p = std::move(it->second);
    m.erase(it);
    return p;
  });
  std::optional<json::object> stored;
  try {
    stored = store()->pop_confirm(token);
  } catch (...) {
    stored.reset();
  }
  std::optional<json::object> payload = mem ? mem : stored;
  if (payload && number_of(payload->if_contains("expires")) >= unix_now()) return payload;
  return _confirm_from_hitl(token);
}

std::optional<json::object> Runtime::_confirm_from_hitl(const std::string& token) {
  if (token.empty()) return std::nullopt;
  return hitl_payload(store()->get_agent_session(), token, unix_now());
}

ActionLogRow Runtime::_log(const std::string& action_id, const std::string& source,
                           const std::string& status, const std::optional<std::string>& incident_id,
                           const std::string& detail, const std::string& undo_hint) {
  ActionLogRow row = store()->log_action(action_id, source, status, incident_id, detail, undo_hint);
  // Rows written by actions on worker threads are stored but not announced.
  if (loop_.get_executor().running_in_this_thread())
    broadcast(json::object{{"type", "action_log"}, {"row", to_json(row)}});
  return row;
}

// ---------------------------------------------------------------- desk delivery

void Runtime::note_trace(const AgentTrace& trace) {
  _traces.with([&](auto& v) { v.push_back(trace); });
  _persist_draft_reply();
  _push_stream(json::object{{"type", "trace"}, {"trace", to_json(trace)}, {"label", trace.title}});
}

std::vector<AgentTrace> Runtime::take_traces() {
  return _traces.with([](auto& v) {
    std::vector<AgentTrace> out;
    out.swap(v);
    return out;
  });
}

void Runtime::_persist_draft_reply() {
  std::string draft = _draft_reply.get();
  if (draft.empty()) return;
  auto db = store();
  AgentSession s = db->get_agent_session();
  std::string id = agent::fold_assistant_reply(s.messages, draft, {}, _turn_assistant_id.get());
  _turn_assistant_id.set(id);
  db->save_agent_session(s);
}

void Runtime::show_term(const ProposedAction& action, std::string_view status,
                        std::string_view output, std::string_view hint) {
  show_term(std::string_view(agent::term_command(action)), status, output, hint);
}

void Runtime::show_term(std::string_view command, std::string_view status, std::string_view output,
                        std::string_view hint) {
  if (command.empty()) return;
  auto db = store();
  AgentSession s = db->get_agent_session();
  agent::upsert_term(s.messages, command, status, output, hint);
  std::optional<std::string> turn_id = _turn_assistant_id.get();
  if (!turn_id && !s.messages.empty() && s.messages.back().role == Role::assistant) {
    turn_id = s.messages.back().id;
    _turn_assistant_id.set(turn_id);
  }
  std::string draft = _draft_reply.get();
  if (!draft.empty()) {
    agent::fold_assistant_reply(s.messages, draft, {}, turn_id);
    if (!s.messages.empty()) _turn_assistant_id.set(s.messages.back().id);
  }
  db->save_agent_session(s);
  const bool running = status.empty() || status == "running";
  _push_stream(json::object{{"type", "term"},
                            {"block", to_json(agent::term_block(command, status, output, hint))},
                            {"label", running ? agent::PROCESSING : agent::READING}});
  _push_agent_session();
}

void Runtime::_push_stream(json::object event) {
  std::shared_ptr<StreamBus> bus = _stream_bus.get();
  if (!bus) return;
  if (loop_.get_executor().running_in_this_thread()) {
    bus->push(std::move(event));
    return;
  }
  // Queued even while the loop is between runs; order is kept.
  asio::post(loop_, [bus, e = std::move(event)]() mutable { bus->push(std::move(e)); });
}

void Runtime::_push_agent_session() {
  AgentSession s = store()->get_agent_session();
  broadcast(json::object{{"type", "agent"}, {"session", to_json(s)}});
}

}  // namespace vexmoor
