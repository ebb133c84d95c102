// Power plans on Linux are power-profiles-daemon's profiles.
#include "vexmoor/platform/linux/tools.hpp"
#include "vexmoor/platform/native_fixes.hpp"

namespace vexmoor::platform {

using namespace linux_tools;

std::optional<NativeOutcome> native_set_power_plan(const std::string& plan) {
  std::string key = plan;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string profile;
  if (key == "saver") profile = "power-saver";
  if (key == "balanced") profile = "balanced";
  if (key == "performance") profile = "performance";
  if (profile.empty()) return error("Plan must be saver, balanced, or performance.");
  // The profile in use now, so the hint can name the way back.
  const auto before = run_tool({"powerprofilesctl", "get"});
  if (!before)
    return error("Power profiles are not available here: powerprofilesctl was not found "
                 "(install power-profiles-daemon).");
  const auto r = run_tool({"powerprofilesctl", "set", profile});
  if (!r) return error("powerprofilesctl disappeared while changing the power plan.");
  if (r->code != 0) {
    if (refused_for_rights(r->output))
      return need_admin(r->output.empty() ? "Permission denied changing the power profile" : r->output);
    return error(r->output.empty() ? "powerprofilesctl failed" : r->output);
  }
  std::string undo = "Switch back with: powerprofilesctl set ";
  undo += before->code == 0 && !before->out.empty() ? before->out : "balanced";
  return ok("Set power plan to " + plan + ".", undo);
}

}  // namespace vexmoor::platform
