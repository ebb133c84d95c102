// The Windows-only fixes: the platform's raw answers read as action results.
#include <functional>

#include "vexmoor/actions/executor.hpp"
#include "vexmoor/platform/system_settings.hpp"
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

}  // namespace

ActionResult empty_recycle_bin_action() {
  const auto hr = platform::empty_recycle_bin();
  if (!hr) return ActionResult::error("Recycle Bin is Windows-only in v1.");
  return recycle_bin_outcome(*hr);
}

ActionResult stop_service_action(const std::string& name) {
  const auto r = rights_checked([&] { return platform::stop_service(name); });
  if (!r) return ActionResult::error("Service control is Windows-only in v1.");
  return sc_stop_outcome(name, r->code, shown(*r));
}

ActionResult disable_startup_action(const std::string& name) {
  const auto removed = rights_checked([&] { return platform::disable_startup_entry(name); });
  if (!removed) return ActionResult::error("Startup entries are Windows-only in v1.");
  if (!*removed) return ActionResult::error("No current-user startup entry named '" + name + "'.");
  return ActionResult::make(ActionStatus::ok, "Disabled startup entry " + name + ".");
}

ActionResult set_power_plan_action(const std::string& plan) {
  if (!platform::has_power_schemes()) return ActionResult::error("Power plans are Windows-only in v1.");
  const std::string_view guid = power_scheme_guid(plan);
  if (guid.empty()) return ActionResult::error("Plan must be saver, balanced, or performance.");
  const auto r = rights_checked([&] { return platform::set_power_scheme(guid); });
  if (!r) return ActionResult::error("Power plans are Windows-only in v1.");
  return power_plan_outcome(plan, r->code, shown(*r));
}

}  // namespace vexmoor::actions
