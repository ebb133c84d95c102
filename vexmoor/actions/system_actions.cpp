// The Windows-only fixes: the platform's raw answers read as action results.
#include <functional>

#include "vexmoor/actions/executor.hpp"
#include "vexmoor/platform/native_fixes.hpp"
#include "vexmoor/platform/system_settings.hpp"
#include "vexmoor/terminal/elevate.hpp"
#include "vexmoor/terminal/shell.hpp"

namespace vexmoor::actions {

namespace {

// The system's refusal for lack of rights becomes the executor's own.
template <class F>
auto rights_checked(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const platform::AccessDenied& e) {
    throw PermissionFailure(e.what());
  }
}

std::string shown(const platform::ToolRun& r) {
  return std::string(terminal::trim(terminal::to_text(r.output)));
}

// A platform's own fix read as an action result; a refusal for lack of
// rights becomes the executor's own, so the administrator retry is offered.
ActionResult native(const platform::NativeOutcome& n) {
  using K = platform::NativeOutcome::Kind;
  if (n.kind == K::need_admin) throw PermissionFailure(n.detail);
  ActionResult r = ActionResult::make(n.kind == K::ok ? ActionStatus::ok : ActionStatus::error,
                                      n.detail);
  if (!n.undo_hint.empty()) r.undo_hint = n.undo_hint;
  return r;
}

}  // namespace

ActionResult empty_recycle_bin_action() {
  if (const auto n = platform::native_empty_trash()) return native(*n);
  const auto hr = platform::empty_recycle_bin();
  if (!hr) return ActionResult::error("Recycle Bin is Windows-only in v1.");
  return recycle_bin_outcome(*hr);
}

ActionResult stop_service_action(const std::string& name) {
  if (const auto n = platform::native_stop_service(name, terminal::is_elevated())) return native(*n);
  const auto r = rights_checked([&] { return platform::stop_service(name); });
  if (!r) return ActionResult::error("Service control is Windows-only in v1.");
  return sc_stop_outcome(name, r->code, shown(*r));
}

ActionResult disable_startup_action(const std::string& name) {
  if (const auto n = rights_checked([&] { return platform::native_disable_startup(name); }))
    return native(*n);
  const auto removed = rights_checked([&] { return platform::disable_startup_entry(name); });
  if (!removed) return ActionResult::error("Startup entries are Windows-only in v1.");
  if (!*removed) return ActionResult::error("No current-user startup entry named '" + name + "'.");
  return ActionResult::make(ActionStatus::ok, "Disabled startup entry " + name + ".");
}

ActionResult set_power_plan_action(const std::string& plan) {
  if (const auto n = platform::native_set_power_plan(plan)) return native(*n);
  if (!platform::has_power_schemes()) return ActionResult::error("Power plans are Windows-only in v1.");
  const std::string_view guid = power_scheme_guid(plan);
  if (guid.empty()) return ActionResult::error("Plan must be saver, balanced, or performance.");
  const auto r = rights_checked([&] { return platform::set_power_scheme(guid); });
  if (!r) return ActionResult::error("Power plans are Windows-only in v1.");
  return power_plan_outcome(plan, r->code, shown(*r));
}

ActionResult pause_wsearch_action() {
  if (const auto n = platform::native_pause_indexer()) return native(*n);
  return stop_service_action("WSearch");
}

ActionResult pause_windows_update_action() {
  if (const auto n = platform::native_pause_updates(terminal::is_elevated())) return native(*n);
  return pause_update_outcome(stop_service_action);
}

}  // namespace vexmoor::actions
