#include "vexmoor/platform/words.hpp"

namespace vexmoor::platform {

const PlatformWords& words() {
  static constexpr PlatformWords w{
      "Linux",
      "Open the desktop window against an already running board API",
      {{
          {"set_priority", "Lower process priority",
           "Reset the priority with 'renice -n 0 -p PID' (or in System Monitor), or restart "
           "the app.",
           "Set one process to a lower priority (nice 10) so it yields the CPU."},
          {"empty_recycle_bin", "Empty the Trash", "Cannot undo. Files in the Trash are gone.",
           "Empty the Trash without a confirmation popup."},
          {"clear_temp", "Clear known temp files",
           "Temp files will be recreated as apps need them.",
           "Delete your own files in /tmp that nothing holds open and nothing changed for a "
           "day."},
          {"pause_wsearch", "Pause the file indexer",
           "Resume it with 'tracker3 daemon --miner org.freedesktop.Tracker3.Miner.Files "
           "--resume COOKIE' (the cookie the pause printed) or 'balooctl resume'.",
           "Pause the desktop's file indexer (Tracker or Baloo) so indexing is not hammering "
           "the disk."},
          {"quit_process", "Quit one process",
           "Reopen the app. Unsaved work in that process may be lost.",
           "Terminate one named PID that appeared in the diagnosis."},
          {"pause_windows_update", "Pause automatic package updates",
           "Start them again with 'sudo systemctl start apt-daily.timer "
           "apt-daily-upgrade.timer packagekit.service'.",
           "Stop the automatic package updates for now so a background update can wait."},
          {"stop_service", "Stop a named service",
           "Start the service again with 'systemctl start NAME' (or 'systemctl --user start "
           "NAME').",
           "Stop one named systemd service."},
          {"disable_startup", "Disable a startup entry",
           "Re-enable the autostart entry of the same name, or 'systemctl --user enable NAME'.",
           "Disable one of your autostart entries (~/.config/autostart or a systemd user "
           "unit)."},
          {"set_power_plan", "Change power profile",
           "Switch back with 'powerprofilesctl set' and your previous profile, or pick it in "
           "the system's power settings.",
           "Switch to power-saver, balanced, or performance."},
          {"run_command", "Run a host command", "Depends on the command. Check what it changed.",
           "Run one command on this computer. The confirm card shows the line. Permission "
           "denied asks for the administrator password."},
      }},
      "the Trash",
      "the file indexer",
      "the file indexer",
      "automatic package updates",
      "Waiting for the administrator password prompt. Enter the password or cancel it.",
      "The system refused that without administrator rights.",
      "The system asks for the administrator password. Cancelling it cancels.",
      "The system may still ask for the administrator password. Cancelling that prompt "
      "cancels.",
      "",
      "",
      "",
      "this computer",
      "Lowered",
      ".",
      "(package updates, the file indexer, backup or sync jobs)",
      "pause updates",
      "antivirus, EDR",
      "the desktop shell, this app, PID 1 (systemd), kernel threads, dbus/sshd",
      "a package or service setting change",
      "shell",
      "The system may still ask for the password. Cancelling that prompt cancels.",
      "a ps or top table, a journal dump",
      "If the system returns Permission denied, the card asks for administrator\n"
      "access and the administrator password prompt (pkexec) appears.",
      "shell command",
      "Cancelling the password prompt cancels.",
  };
  return w;
}

}  // namespace vexmoor::platform
