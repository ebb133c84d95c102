// Services on Linux are systemd units: the user's own manager first, then
// the system manager, whose units only the elevated helper child may stop.
#include "vexmoor/platform/linux/tools.hpp"
#include "vexmoor/platform/child.hpp"
#include "vexmoor/platform/native_fixes.hpp"

namespace vexmoor::platform {

using namespace linux_tools;

namespace {

bool exists(const std::string& state) { return !state.empty() && state != "not-found"; }

// `systemctl [--user] stop UNIT` read as an outcome.
NativeOutcome stop_unit(const std::string& shown, const std::string& unit, bool user) {
  std::vector<std::string> argv{"systemctl"};
  if (user) argv.emplace_back("--user");
  argv.emplace_back("stop");
  argv.push_back(unit);
  const auto r = run_tool(argv);
  if (!r) return error("systemctl is not available, so services cannot be stopped here.");
  if (r->code != 0) {
    if (refused_for_rights(r->output))
      return need_admin(r->output.empty() ? "Permission denied stopping " + shown : r->output);
    return error(r->output.empty()
                     ? "systemctl stop " + unit + " failed (" + std::to_string(r->code) + ")"
                     : r->output);
  }
  return ok("Stopped service " + shown + ".",
            user ? "Start it again with: systemctl --user start " + unit
                 : "Start it again with: sudo systemctl start " + unit);
}

}  // namespace

std::optional<NativeOutcome> native_stop_service(const std::string& name, bool elevated) {
  const auto unit = unit_name(name);
  if (!unit) return error("'" + name + "' is not a service name.");
  if (find_program("systemctl").empty())
    return error("systemctl is not available, so services cannot be stopped here.");
  // As root the user manager would be root's own, not the user's.
  if (!elevated && exists(load_state(*unit, true))) return stop_unit(name, *unit, true);
  const std::string system = load_state(*unit, false);
  if (!exists(system)) return error("No service named " + name + " (no unit " + *unit + ").");
  if (!elevated)
    return need_admin("Stopping the system service " + *unit + " needs administrator rights.");
  return stop_unit(name, *unit, false);
}

std::optional<NativeOutcome> native_pause_updates(bool elevated) {
  static const std::vector<std::string> UNITS{"apt-daily.timer", "apt-daily-upgrade.timer",
                                              "packagekit.service"};
  if (find_program("systemctl").empty())
    return error("systemctl is not available, so automatic updates cannot be paused here.");
  std::vector<std::string> present;
  for (const std::string& u : UNITS)
    if (exists(load_state(u, false))) present.push_back(u);
  if (present.empty())
    return error("No automatic package updates to pause (apt-daily.timer, apt-daily-upgrade.timer "
                 "and packagekit are not installed).");
  if (!elevated)
    return need_admin("Stopping the automatic package updates needs administrator rights.");
  std::vector<std::string> stopped, failed_detail;
  bool rights = false;
  for (const std::string& u : present) {
    const NativeOutcome o = stop_unit(u, u, false);
    if (o.kind == NativeOutcome::Kind::ok) {
      stopped.push_back(u);
    } else {
      rights = rights || o.kind == NativeOutcome::Kind::need_admin;
      failed_detail.push_back(o.detail);
    }
  }
  std::string list, start;
  for (std::size_t i = 0; i < stopped.size(); ++i) {
    list += (i == 0 ? "" : (i + 1 == stopped.size() ? " and " : ", ")) + stopped[i];
    start += " " + stopped[i];
  }
  if (stopped.empty()) {
    if (rights) return need_admin(failed_detail.front());
    return error(failed_detail.front());
  }
  std::string detail = "Paused automatic package updates (stopped " + list + ").";
  for (const std::string& f : failed_detail) detail += " Also: " + f;
  return ok(detail, "Start them again with: sudo systemctl start" + start);
}

}  // namespace vexmoor::platform
