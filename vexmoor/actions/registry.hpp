// The allowlist: the only fixes the board ever runs, with their risk classes.
#pragma once

#include <array>
#include <string_view>

#include <boost/json.hpp>

#include "vexmoor/base/models.hpp"

namespace vexmoor::actions {

namespace json = boost::json;

struct ActionDef {
  std::string_view id;
  std::string_view title;
  Risk risk = Risk::soft;
  std::string_view undo_hint;
  bool needs_admin = false;
  bool needs_pid = false;
  std::string_view description;
};

// In this order everywhere it is listed.
inline constexpr std::array<ActionDef, 10> REGISTRY{{
    {"set_priority", "Lower process priority", Risk::soft,
     "Reset the process priority in Task Manager, or restart the app.", false, true,
     "Set one process to below-normal priority so it yields the CPU."},
    {"empty_recycle_bin", "Empty Recycle Bin", Risk::soft,
     "Cannot undo. Files in the Recycle Bin are gone.", false, false,
     "Empty the Recycle Bin without a confirmation popup."},
    {"clear_temp", "Clear known temp files", Risk::soft,
     "Temp files will be recreated as apps need them.", false, false,
     "Delete unlocked files in the user TEMP folder."},
    {"pause_wsearch", "Pause Windows Search indexer", Risk::soft,
     "Start the WSearch service again (services.msc or 'net start WSearch').", true, false,
     "Stop WSearch for a while so indexing is not hammering the disk."},
    {"quit_process", "Quit one process", Risk::quit,
     "Reopen the app. Unsaved work in that process may be lost.", false, true,
     "Terminate one named PID that appeared in the diagnosis."},
    {"pause_windows_update", "Pause Windows Update", Risk::deep,
     "Start wuauserv / UsoSvc again, or open Windows Update settings.", true, false,
     "Stop Windows Update services so a background update can wait."},
    {"stop_service", "Stop a named service", Risk::deep,
     "Start the service again with 'net start NAME' or services.msc.", true, false,
     "Stop one named Windows service."},
    {"disable_startup", "Disable a startup entry", Risk::deep,
     "Re-enable the Run key or Startup-folder shortcut with the same name.", false, false,
     "Disable one current-user startup entry (Run key or Startup folder)."},
    {"set_power_plan", "Change power plan", Risk::deep,
     "Run 'powercfg /setactive' with your previous scheme GUID, or pick it in Power Options.",
     false, false, "Switch to saver, balanced, or performance."},
    {"run_command", "Run a host command", Risk::deep,
     "Depends on the command. Check what it changed.", false, false,
     "Run one command on this PC. The confirm card shows the line. Access denied asks for "
     "admin."},
}};

// The definition of an id, or nullptr.
const ActionDef* get_action(std::string_view action_id);

// Registry order; each entry has id, title, risk, undo_hint, needs_admin and
// description (no needs_pid). Served to the page and to the agent.
json::array public_registry();

// Risk of the proposal's definition; deep for an unknown id.
Risk action_risk(const ProposedAction& item);

}  // namespace vexmoor::actions
