#include "vexmoor/runtime/fixes.hpp"

#include <exception>

#include "vexmoor/actions/consent.hpp"
#include "vexmoor/actions/deny.hpp"
#include "vexmoor/actions/executor.hpp"
#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/hitl_copy.hpp"
#include "vexmoor/agent/memory.hpp"
#include "vexmoor/base/on_worker.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

namespace {

ActionResult result_with(ActionStatus status, std::string_view detail, const std::string& log_id) {
  ActionResult r = ActionResult::make(status, std::string(detail));
  r.log_id = log_id;
  return r;
}

// The action's own result, or an error result for a failure it raised.
ActionResult call_runner(const ActionRunner& runner, const std::string& action_id,
                         const json::object& args, const actions::ExecuteOptions& opt) {
  try {
    return runner ? runner(action_id, args, opt) : actions::execute(action_id, args, opt);
  } catch (const std::exception& e) {
    return ActionResult::error(actions::failure_kind(e) + ": " + e.what());
  } catch (...) {
    return ActionResult::error("UnknownError: action failed");
  }
}

}  // namespace

Fixes::Fixes(asio::io_context& loop, asio::any_io_executor workers, ScopeRef current,
             LiveHub& hub, Confirms& confirms, DeskDelivery& desk, ActionRunner runner)
    : loop_(loop),
      workers_(std::move(workers)),
      current_(std::move(current)),
      hub_(hub),
      confirms_(confirms),
      desk_(desk),
      runner_(std::move(runner)) {}

UserScope Fixes::scope_of(TryExecuteArgs& a) const {
  // Fixed for the whole run, its retries and follow-ups included.
  if (!a.scope) a.scope = current_();
  return *a.scope;
}

asio::awaitable<ActionResult> Fixes::try_execute(ProposedAction action, TryExecuteArgs args) {
  asio::awaitable<ActionResult> r = run(std::move(action), std::move(args), false);
  co_return co_await std::move(r);
}

ActionResult Fixes::try_execute_here(ProposedAction action, TryExecuteArgs args) {
  // Nothing in the run waits on anything but the action, which runs inline:
  // a private context carries the coroutine to its end on this thread.
  asio::io_context here;
  auto done = asio::co_spawn(here, run(std::move(action), std::move(args), true),
                             asio::use_future);
  here.run();
  return done.get();
}

asio::awaitable<ActionResult> Fixes::run_action(const ProposedAction& action,
                                                actions::ExecuteOptions opt, bool here) {
  if (here) co_return call_runner(runner_, action.action_id, action.args, opt);
  auto job = [runner = runner_, id = action.action_id, args = action.args, opt] {
    return call_runner(runner, id, args, opt);
  };
  asio::awaitable<ActionResult> off_loop = on_worker(workers_, job);
  co_return co_await std::move(off_loop);
}

namespace {

// What the consent rules say of the action. A desk turn has no Fix this
// button: a chat fix the user did not order waits on an approval card
// instead, whatever its tier (the desk's "Always run commands" passes it
// like any approval card).
actions::Consent consent_for(const ProposedAction& action, const TryExecuteArgs& a,
                             Settings settings, bool confirmed) {
  actions::DecideArgs d;
  d.source = a.source;
  d.settings = std::move(settings);
  d.chat_imperative = a.chat_imperative;
  d.deep_confirmed = confirmed;
  actions::Consent verdict = actions::decide(action, d);
  if (verdict == actions::Consent::need_card && a.turn && a.source == ActionSource::chat)
    verdict = confirmed ? actions::Consent::ok : actions::Consent::need_deep;
  return verdict;
}

}  // namespace

std::optional<ActionResult> Fixes::answer_unrun(const UserScope& who,
                                                const ProposedAction& action,
                                                const actions::ActionDef& spec,
                                                const TryExecuteArgs& a,
                                                actions::Consent verdict) {
  switch (verdict) {
    case actions::Consent::need_deep: {
      std::string token = confirms_.issue(who, action, a.incident_id);
      ActionLogRow row = log(who, action.action_id, a.source, ActionStatus::need_deep, a.incident_id,
                             std::string(NEED_DEEP_LOG), std::string(spec.undo_hint));
      ActionResult r;
      r.status = ActionStatus::need_deep;
      r.log_id = row.id;
      r.extras = json::object{{"token", token}, {"action", _confirm_view(action, spec, false)}};
      confirms_.set_pending(who.uid(), r);
      return r;
    }
    case actions::Consent::need_card: {
      ActionLogRow row = log(who, action.action_id, a.source, ActionStatus::need_card, a.incident_id,
                             std::string(NEED_CARD_LOG), std::string(spec.undo_hint));
      return result_with(ActionStatus::need_card, NEED_CARD_DETAIL, row.id);
    }
    case actions::Consent::denied: {
      ActionLogRow row = log(who, action.action_id, a.source, ActionStatus::denied, a.incident_id,
                             std::string(BLOCKED_DETAIL), "");
      return result_with(ActionStatus::denied, BLOCKED_DETAIL, row.id);
    }
    case actions::Consent::ok:
      break;
  }
  return std::nullopt;
}

asio::awaitable<ActionResult> Fixes::run(ProposedAction requested, TryExecuteArgs a, bool here) {
  const UserScope who = scope_of(a);
  const std::shared_ptr<Store>& db = who.store;
  std::optional<Incident> card;
  if (a.incident_id && !a.incident_id->empty()) card = db->get_incident(*a.incident_id);
  ProposedAction action = _with_card_identity(requested, card ? &*card : nullptr);
  // An approval card made now runs only on the process it was shown for.
  actions::stamp_start_time(action.args, true);

  const actions::ActionDef* spec = actions::get_action(action.action_id);
  if (!spec) {
    ActionLogRow row = log(who, action.action_id, a.source, ActionStatus::denied, a.incident_id,
                           std::string(UNKNOWN_ACTION_LOG), "");
    co_return result_with(ActionStatus::denied, UNKNOWN_ACTION_DETAIL, row.id);
  }
  const std::string registry_undo(spec->undo_hint);
  const bool desk = actions::is_desk_source(a.source);

  AgentSession session = db->get_agent_session();
  const bool confirmed = a.deep_confirmed || (desk && session.auto_accept);

  const actions::Consent verdict = consent_for(action, a, db->get_settings(), confirmed);
  if (std::optional<ActionResult> unrun = answer_unrun(who, action, *spec, a, verdict))
    co_return std::move(*unrun);
  // The turn's own sink, else the user's shared desk fields.
  const agent::TurnSinkPtr shared = a.turn ? nullptr : desk_.sink_for(who);
  agent::TurnSink& out = a.turn ? *a.turn : *shared;

  const bool elevated = is_elevated_action(action);
  std::optional<std::int64_t> diagnosed_pid = card ? card->primary_pid : std::nullopt;
  const std::string_view hint = elevated ? WAITING_ADMIN_HINT : agent::PROCESSING;
  const std::string command = agent::term_command(action);
  out.push_stream(json::object{{"type", "status"}, {"label", agent::PROCESSING}});
  out.show_term(command, "running", "", hint);

  actions::ExecuteOptions opt;
  opt.user_asked_and_confirmed = confirmed || (a.chat_imperative && spec->risk == Risk::deep);
  if (action.action_id == "quit_process") opt.diagnosed_pid = diagnosed_pid;
  asio::awaitable<ActionResult> running = run_action(action, opt, here);
  ActionResult result = co_await std::move(running);

  const ActionStatus status = result.status;
  const std::string detail = result.detail_text();
  std::string undo = result.undo_hint.value_or("");
  if (undo.empty()) undo = registry_undo;
  out.show_term(command, result.status_word(), detail);

  if (status == ActionStatus::ok || status == ActionStatus::error ||
      status == ActionStatus::denied) {
    out.push_stream(json::object{{"type", "status"}, {"label", agent::READING}});
    out.note_trace(
        agent::desk_tool_trace("analyze_output", action.action_id, result.status_word()));
  }

  if (status == ActionStatus::need_admin) {
    if (desk && session.admin_granted && !elevated) {
      ProposedAction up = action;
      up.args["elevated"] = true;
      TryExecuteArgs again = a;
      again.deep_confirmed = true;
      asio::awaitable<ActionResult> retry = run(std::move(up), std::move(again), here);
      co_return co_await std::move(retry);
    }
    co_return pending_admin(who, action, *spec, a.incident_id, a.source, result);
  }

  ActionLogRow row = log(who, action.action_id, a.source, status, a.incident_id, detail, undo);
  result.log_id = row.id;
  result.undo_hint = undo;
  if (!desk) co_return result;
  asio::awaitable<ActionResult> remembered = remember_result(action, std::move(result), a, here);
  co_return co_await std::move(remembered);
}

ActionResult Fixes::pending_admin(const UserScope& who, const ProposedAction& action,
                                  const actions::ActionDef& spec,
                                  const std::optional<std::string>& incident_id,
                                  ActionSource source, const ActionResult& result) {
  std::string refusal = result.detail_text();
  if (refusal.empty()) refusal = std::string(NEED_ADMIN_FALLBACK);
  if (is_elevated_action(action)) {
    ActionLogRow row = log(who, action.action_id, source, ActionStatus::error, incident_id, refusal,
                           std::string(spec.undo_hint));
    return result_with(ActionStatus::error, std::string(STILL_DENIED_PREFIX) + refusal, row.id);
  }
  ProposedAction up = action;
  up.args["elevated"] = true;
  std::string token = confirms_.issue(who, up, incident_id);
  ActionLogRow row =
      log(who, action.action_id, source, ActionStatus::need_admin, incident_id, refusal, "");
  ActionResult r = ActionResult::make(ActionStatus::need_admin, refusal);
  r.log_id = row.id;
  r.extras = json::object{{"token", token}, {"action", _confirm_view(up, spec, true)}};
  confirms_.set_pending(who.uid(), r);
  return r;
}

asio::awaitable<ActionResult> Fixes::remember_result(ProposedAction action, ActionResult result,
                                                     TryExecuteArgs a, bool here) {
  const UserScope who = scope_of(a);
  const std::shared_ptr<Store>& db = who.store;
  AgentSession session = db->get_agent_session();
  session.last_action = action;
  const ActionStatus status = result.status;
  const std::string detail = result.detail_text();
  if (status == ActionStatus::ok) {
    if (session.open_error) {
      agent::Resolution r =
          agent::apply_resolution(session.lessons, session.open_error, action, detail);
      session.lessons = std::move(r.lessons);
      session.open_error = std::move(r.open_error);
    }
    db->save_agent_session(session);
    co_return result;
  }
  if ((status != ActionStatus::error && status != ActionStatus::denied) || a.from_lesson) {
    db->save_agent_session(session);
    co_return result;
  }
  std::optional<ErrorLesson> lesson = agent::find_lesson(session.lessons, detail);
  if (lesson && !agent::same_action(action, *lesson)) {
    db->save_agent_session(session);
    asio::awaitable<ActionResult> applied =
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

asio::awaitable<ActionResult> Fixes::apply_known_lesson(ProposedAction failed, ErrorLesson lesson,
                                                        ActionResult failed_result,
                                                        TryExecuteArgs a, bool here) {
  AgentTrace t;
  t.kind = TraceKind::retry;
  t.title = std::string(KNOWN_FIX_TITLE);
  t.detail = std::string(agent::SEEN_BEFORE);
  t.status = "retry";
  const UserScope who = scope_of(a);
  if (a.turn) a.turn->note_trace(t);
  else desk_.note_trace(who, t);

  ProposedAction fix;
  fix.action_id = lesson.action_id;
  fix.args = lesson.args;
  fix.reason = std::string(KNOWN_FIX_REASON);
  fix.risk = Risk::deep;
  TryExecuteArgs again = a;
  again.deep_confirmed = true;
  again.from_lesson = true;
  asio::awaitable<ActionResult> fixing = run(fix, again, here);
  ActionResult fixed = co_await std::move(fixing);
  if (!fixed.ok()) co_return failed_result;

  asio::awaitable<ActionResult> retrying = run(failed, again, here);
  ActionResult second = co_await std::move(retrying);
  second.extras["lesson_applied"] = true;
  second.extras["lesson_note"] = agent::SEEN_BEFORE;

  const std::shared_ptr<Store>& db = who.store;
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

ActionLogRow Fixes::log(const UserScope& who, const std::string& action_id, ActionSource source,
                        ActionStatus status, const std::optional<std::string>& incident_id,
                        const std::string& detail, const std::string& undo_hint) {
  ActionLogRow row =
      who.store->log_action(action_id, source, status, incident_id, detail, undo_hint);
  // Rows written by actions on worker threads are stored but not announced.
  if (loop_.get_executor().running_in_this_thread())
    hub_.broadcast(json::object{{"type", "action_log"}, {"row", to_json(row)}}, who.uid());
  return row;
}

}  // namespace vexmoor
