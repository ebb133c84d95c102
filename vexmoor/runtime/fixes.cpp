#include "vexmoor/runtime/fixes.hpp"

#include <exception>

#include "vexmoor/actions/consent.hpp"
#include "vexmoor/actions/deny.hpp"
#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/hitl_copy.hpp"
#include "vexmoor/agent/memory.hpp"
#include "vexmoor/runtime/on_worker.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

namespace {

std::string text_member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

json::object result_with(std::string_view status, std::string_view detail,
                         const std::string& log_id) {
  return json::object{{"status", status}, {"detail", detail}, {"log_id", log_id}};
}

// The action's own result, or an error result for a failure it raised.
json::object call_runner(const ActionRunner& runner, const std::string& action_id,
                         const json::object& args, const actions::ExecuteOptions& opt) {
  try {
    return runner ? runner(action_id, args, opt)
                  : actions::execute(action_id, args, opt).to_json();
  } catch (const std::exception& e) {
    return json::object{{"status", "error"},
                        {"detail", actions::failure_kind(e) + ": " + e.what()}};
  } catch (...) {
    return json::object{{"status", "error"}, {"detail", "UnknownError: action failed"}};
  }
}

}  // namespace

Fixes::Fixes(asio::io_context& loop, asio::any_io_executor workers, StoreRef db, LiveHub& hub,
             Confirms& confirms, DeskDelivery& desk, ActionRunner runner)
    : loop_(loop),
      workers_(std::move(workers)),
      db_(std::move(db)),
      hub_(hub),
      confirms_(confirms),
      desk_(desk),
      runner_(std::move(runner)) {}

asio::awaitable<json::object> Fixes::try_execute(ProposedAction action, TryExecuteArgs args) {
  asio::awaitable<json::object> r = run(std::move(action), std::move(args), false);
  co_return co_await std::move(r);
}

json::object Fixes::try_execute_here(ProposedAction action, TryExecuteArgs args) {
  // Nothing in the run waits on anything but the action, which runs inline:
  // a private context carries the coroutine to its end on this thread.
  asio::io_context here;
  auto done = asio::co_spawn(here, run(std::move(action), std::move(args), true),
                             asio::use_future);
  here.run();
  return done.get();
}

asio::awaitable<json::object> Fixes::run_action(const ProposedAction& action,
                                                actions::ExecuteOptions opt, bool here) {
  if (here) co_return call_runner(runner_, action.action_id, action.args, opt);
  auto job = [runner = runner_, id = action.action_id, args = action.args, opt] {
    return call_runner(runner, id, args, opt);
  };
  asio::awaitable<json::object> off_loop = on_worker(workers_, job);
  co_return co_await std::move(off_loop);
}

asio::awaitable<json::object> Fixes::run(ProposedAction requested, TryExecuteArgs a, bool here) {
  auto db = db_();
  std::optional<Incident> card;
  if (a.incident_id && !a.incident_id->empty()) card = db->get_incident(*a.incident_id);
  const ProposedAction action = _with_process_name(requested, card ? &*card : nullptr);

  const actions::ActionDef* spec = actions::get_action(action.action_id);
  if (!spec) {
    ActionLogRow row = log(action.action_id, a.source, "denied", a.incident_id,
                           std::string(UNKNOWN_ACTION_LOG), "");
    co_return result_with("denied", UNKNOWN_ACTION_DETAIL, row.id);
  }
  const std::string registry_undo(spec->undo_hint);
  const bool desk = is_desk_source(a.source);

  AgentSession session = db->get_agent_session();
  const bool confirmed = a.deep_confirmed || (desk && session.auto_accept);

  actions::DecideArgs d;
  // A source outside the vocabulary may only propose, as whats_wrong does.
  d.source = actions::source_from_word(a.source).value_or(actions::ActionSource::whats_wrong);
  d.settings = db->get_settings();
  d.chat_imperative = a.chat_imperative;
  d.deep_confirmed = confirmed;
  switch (actions::decide(action, d)) {
    case actions::Consent::need_deep: {
      std::string token = confirms_.issue(action, a.incident_id);
      ActionLogRow row = log(action.action_id, a.source, "need_deep", a.incident_id,
                             std::string(NEED_DEEP_LOG), registry_undo);
      json::object r{{"status", "need_deep"},
                     {"token", token},
                     {"action", _confirm_view(action, *spec, false)},
                     {"log_id", row.id}};
      confirms_.set_pending(r);
      co_return r;
    }
    case actions::Consent::need_card: {
      ActionLogRow row = log(action.action_id, a.source, "need_card", a.incident_id,
                             std::string(NEED_CARD_LOG), registry_undo);
      co_return result_with("need_card", NEED_CARD_DETAIL, row.id);
    }
    case actions::Consent::denied: {
      ActionLogRow row = log(action.action_id, a.source, "denied", a.incident_id,
                             std::string(BLOCKED_DETAIL), "");
      co_return result_with("denied", BLOCKED_DETAIL, row.id);
    }
    case actions::Consent::ok:
      break;
  }

  const bool elevated = is_elevated_action(action);
  std::optional<std::int64_t> diagnosed_pid = card ? card->primary_pid : std::nullopt;
  const std::string_view hint = elevated ? WAITING_ADMIN_HINT : agent::PROCESSING;
  desk_.push_stream(json::object{{"type", "status"}, {"label", agent::PROCESSING}});
  desk_.show_term(action, "running", "", hint);

  actions::ExecuteOptions opt;
  opt.user_asked_and_confirmed = confirmed || (a.chat_imperative && spec->risk == Risk::deep);
  if (action.action_id == "quit_process") opt.diagnosed_pid = diagnosed_pid;
  asio::awaitable<json::object> running = run_action(action, opt, here);
  json::object result = co_await std::move(running);

  std::string status = text_member(result, "status");
  if (status.empty()) status = "error";
  const std::string detail = text_member(result, "detail");
  std::string undo = text_member(result, "undo_hint");
  if (undo.empty()) undo = registry_undo;
  desk_.show_term(action, status, detail);

  if (status == "ok" || status == "error" || status == "denied") {
    desk_.push_stream(json::object{{"type", "status"}, {"label", agent::READING}});
    desk_.note_trace(agent::desk_tool_trace("analyze_output", action.action_id, status));
  }

  if (status == "need_admin") {
    if (desk && session.admin_granted && !elevated) {
      ProposedAction up = action;
      up.args["elevated"] = true;
      TryExecuteArgs again = a;
      again.deep_confirmed = true;
      asio::awaitable<json::object> retry = run(std::move(up), std::move(again), here);
      co_return co_await std::move(retry);
    }
    co_return pending_admin(action, *spec, a.incident_id, a.source, result);
  }

  ActionLogRow row = log(action.action_id, a.source, status, a.incident_id, detail, undo);
  result["status"] = status;
  result["log_id"] = row.id;
  result["undo_hint"] = undo;
  if (!desk) co_return result;
  asio::awaitable<json::object> remembered = remember_result(action, std::move(result), a, here);
  co_return co_await std::move(remembered);
}

json::object Fixes::pending_admin(const ProposedAction& action, const actions::ActionDef& spec,
                                  const std::optional<std::string>& incident_id,
                                  const std::string& source, const json::object& result) {
  std::string refusal = text_member(result, "detail");
  if (refusal.empty()) refusal = std::string(NEED_ADMIN_FALLBACK);
  if (is_elevated_action(action)) {
    ActionLogRow row =
        log(action.action_id, source, "error", incident_id, refusal, std::string(spec.undo_hint));
    return result_with("error", std::string(STILL_DENIED_PREFIX) + refusal, row.id);
  }
  ProposedAction up = action;
  up.args["elevated"] = true;
  std::string token = confirms_.issue(up, incident_id);
  ActionLogRow row = log(action.action_id, source, "need_admin", incident_id, refusal, "");
  json::object r{{"status", "need_admin"},
                 {"token", token},
                 {"detail", refusal},
                 {"action", _confirm_view(up, spec, true)},
                 {"log_id", row.id}};
  confirms_.set_pending(r);
  return r;
}

asio::awaitable<json::object> Fixes::remember_result(ProposedAction action, json::object result,
                                                     TryExecuteArgs a, bool here) {
  auto db = db_();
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
    co_return result;
  }
  if ((status != "error" && status != "denied") || a.from_lesson) {
    db->save_agent_session(session);
    co_return result;
  }
  std::optional<ErrorLesson> lesson = agent::find_lesson(session.lessons, detail);
  if (lesson && !agent::same_action(action, *lesson)) {
    db->save_agent_session(session);
    asio::awaitable<json::object> applied =
        apply_known_lesson(std::move(action), std::move(*lesson), std::move(result), a, here);
    co_return co_await std::move(applied);
  }
  FailedAttempt attempt;
  attempt.error = detail.empty() ? std::string("error") : detail;
  attempt.action_id = action.action_id;
  attempt.args = action.args;
  session.open_error = agent::record_failure(session.open_error, attempt);
  db->save_agent_session(session);
  co_return result;
}

asio::awaitable<json::object> Fixes::apply_known_lesson(ProposedAction failed, ErrorLesson lesson,
                                                        json::object failed_result,
                                                        TryExecuteArgs a, bool here) {
  AgentTrace t;
  t.kind = TraceKind::retry;
  t.title = std::string(KNOWN_FIX_TITLE);
  t.detail = std::string(agent::SEEN_BEFORE);
  t.status = "retry";
  desk_.note_trace(t);

  ProposedAction fix;
  fix.action_id = lesson.action_id;
  fix.args = lesson.args;
  fix.reason = std::string(KNOWN_FIX_REASON);
  fix.risk = Risk::deep;
  TryExecuteArgs again = a;
  again.deep_confirmed = true;
  again.from_lesson = true;
  asio::awaitable<json::object> fixing = run(fix, again, here);
  json::object fixed = co_await std::move(fixing);
  if (text_member(fixed, "status") != "ok") co_return failed_result;

  asio::awaitable<json::object> retrying = run(failed, again, here);
  json::object second = co_await std::move(retrying);
  second["lesson_applied"] = true;
  second["lesson_note"] = agent::SEEN_BEFORE;

  auto db = db_();
  AgentSession session = db->get_agent_session();
  for (ErrorLesson& l : session.lessons) {
    if (l.key == lesson.key) {
      ++l.applied_count;
      break;
    }
  }
  db->save_agent_session(session);
  co_return second;
}

ActionLogRow Fixes::log(const std::string& action_id, const std::string& source,
                        const std::string& status, const std::optional<std::string>& incident_id,
                        const std::string& detail, const std::string& undo_hint) {
  ActionLogRow row = db_()->log_action(action_id, source, status, incident_id, detail, undo_hint);
  // Rows written by actions on worker threads are stored but not announced.
  if (loop_.get_executor().running_in_this_thread())
    hub_.broadcast(json::object{{"type", "action_log"}, {"row", to_json(row)}});
  return row;
}

}  // namespace vexmoor
