#include "vexmoor/platform/words.hpp"

namespace vexmoor::platform {

const PlatformWords& words() {
  static constexpr PlatformWords w{
      "Windows",
      "Open a WebView2 window against an already running board API",
      {{
          {"set_priority", "Lower process priority",
           "Reset the process priority in Task Manager, or restart the app.",
           "Set one process to below-normal priority so it yields the CPU."},
          {"empty_recycle_bin", "Empty Recycle Bin",
           "Cannot undo. Files in the Recycle Bin are gone.",
           "Empty the Recycle Bin without a confirmation popup."},
          {"clear_temp", "Clear known temp files",
           "Temp files will be recreated as apps need them.",
           "Delete unlocked files in the user TEMP folder."},
          {"pause_wsearch", "Pause Windows Search indexer",
           "Start the WSearch service again (services.msc or 'net start WSearch').",
           "Stop WSearch for a while so indexing is not hammering the disk."},
          {"quit_process", "Quit one process",
           "Reopen the app. Unsaved work in that process may be lost.",
           "Terminate one named PID that appeared in the diagnosis."},
          {"pause_windows_update", "Pause Windows Update",
           "Start wuauserv / UsoSvc again, or open Windows Update settings.",
           "Stop Windows Update services so a background update can wait."},
          {"stop_service", "Stop a named service",
           "Start the service again with 'net start NAME' or services.msc.",
           "Stop one named Windows service."},
          {"disable_startup", "Disable a startup entry",
           "Re-enable the Run key or Startup-folder shortcut with the same name.",
           "Disable one current-user startup entry (Run key or Startup folder)."},
          {"set_power_plan", "Change power plan",
           "Run 'powercfg /setactive' with your previous scheme GUID, or pick it in Power "
           "Options.",
           "Switch to saver, balanced, or performance."},
          {"run_command", "Run a host command", "Depends on the command. Check what it changed.",
           "Run one command on this PC. The confirm card shows the line. Access denied asks "
           "for admin."},
      }},
      "the Recycle Bin",
      "Windows Search",
      "the Search indexer",
      "Windows Update",
      "Waiting for the administrator prompt. Approve or dismiss the Windows UAC box.",
      "Windows blocked that without administrator rights.",
      "A Windows prompt may appear. Dismissing it cancels.",
      "Windows may still show a prompt. Dismissing that prompt cancels.",
      "Set-MpPreference -DisableRealtimeMonitoring $true",
      "Windows Defender",
      "Defender",
      "this PC",
      "Set",
      " priority.",
      "(Windows Update, Defender/full scan, Search indexer)",
      "pause Update",
      "Defender / MsMpEng, antivirus, EDR",
      "Explorer, this app, PIDs 0\xE2\x80\x93" "4, csrss/wininit/lsass/services",
      "a Defender preference change",
      "PowerShell",
      "Windows may still prompt. Dismissing that prompt cancels.",
      "a Format-Table, CIM dump",
      "If Windows returns Access denied, the card asks for administrator access\n"
      "and a UAC prompt appears.",
      "PowerShell (Windows) or shell command",
      "Dismissing the Windows prompt cancels.",
  };
  return w;
}

}  // namespace vexmoor::platform
