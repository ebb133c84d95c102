// Running one fix under the consent rules, the lessons the desk keeps from
// failures, and the action log. This is the one place that decides the
// thread an action runs on: a caller on the event loop suspends while the
// action runs on a worker thread, so a slow action (a process that ignores
// the request to quit, a long command) never holds up sampling, requests or
// the live clients.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "vexmoor/actions/consent.hpp"
#include "vexmoor/actions/executor.hpp"
#include "vexmoor/actions/registry.hpp"
#include "vexmoor/base/models.hpp"
#include "vexmoor/runtime/confirms.hpp"
#include "vexmoor/runtime/desk_delivery.hpp"
#include "vexmoor/runtime/execution.hpp"
#include "vexmoor/runtime/live_hub.hpp"
#include "vexmoor/runtime/ports.hpp"

namespace vexmoor {

using actions::ActionResult;
using actions::ActionSource;
using actions::ActionStatus;

// Runs an allowlisted action (blocking); empty means actions::execute.
using ActionRunner = std::function<ActionResult(std::string_view, const json::object&,
                                                const actions::ExecuteOptions&)>;

class Fixes {
 public:
  Fixes(asio::io_context& loop, asio::any_io_executor workers, ScopeRef current, LiveHub& hub,
        Confirms& confirms, DeskDelivery& desk, ActionRunner runner);

  // Event loop: runs one fix; the action itself runs on a worker thread.
  asio::awaitable<ActionResult> try_execute(ProposedAction action, TryExecuteArgs args);
  // A worker thread: the same, with the action run on the calling thread.
  ActionResult try_execute_here(ProposedAction action, TryExecuteArgs args);

  // Writes an action-log row; announced ("action_log") only on the loop.
  ActionLogRow log(const UserScope& who, const std::string& action_id, ActionSource source,
                   ActionStatus status, const std::optional<std::string>& incident_id,
                   const std::string& detail, const std::string& undo_hint);

  // Replaces the action runner (before the runtime is used).
  void set_action_runner(ActionRunner runner) { runner_ = std::move(runner); }

  // Steps of a run, public for the facade. With `here` the action runs on
  // the calling thread (a worker's run) instead of on a worker.
  //
  // A refusal that needs administrator rights: a token for the elevated
  // copy, or the final refusal of an elevated run.
  ActionResult pending_admin(const UserScope& who, const ProposedAction& action,
                             const actions::ActionDef& spec,
                             const std::optional<std::string>& incident_id, ActionSource source,
                             const ActionResult& result);
  // Desk sources: the lesson memory learns from the result (and may apply
  // a known fix and retry).
  asio::awaitable<ActionResult> remember_result(ProposedAction action, ActionResult result,
                                                TryExecuteArgs args, bool here = false);
  asio::awaitable<ActionResult> apply_known_lesson(ProposedAction failed, ErrorLesson lesson,
                                                   ActionResult failed_result,
                                                   TryExecuteArgs args, bool here = false);

 private:
  asio::awaitable<ActionResult> run(ProposedAction action, TryExecuteArgs args, bool here);
  // The answer to an action the consent rules do not let run now: an
  // approval to confirm, a card's Fix this button, or a refusal; none when
  // it may run.
  std::optional<ActionResult> answer_unrun(const UserScope& who, const ProposedAction& action,
                                           const actions::ActionDef& spec,
                                           const TryExecuteArgs& a, actions::Consent verdict);
  asio::awaitable<ActionResult> run_action(const ProposedAction& action,
                                           actions::ExecuteOptions opt, bool here);

  asio::io_context& loop_;
  asio::any_io_executor workers_;
  // The scope of a run: its own, else the current user's.
  UserScope scope_of(TryExecuteArgs& a) const;

  ScopeRef current_;
  LiveHub& hub_;
  Confirms& confirms_;
  DeskDelivery& desk_;
  ActionRunner runner_;
};

}  // namespace vexmoor
