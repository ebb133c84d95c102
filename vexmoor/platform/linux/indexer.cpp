// The desktop's file indexer on Linux: GNOME's Tracker or KDE's Baloo.
#include "vexmoor/platform/linux/tools.hpp"
#include "vexmoor/platform/native_fixes.hpp"

namespace vexmoor::platform {

using namespace linux_tools;

namespace {
constexpr const char* TRACKER_MINER = "org.freedesktop.Tracker3.Miner.Files";
}

std::optional<NativeOutcome> native_pause_indexer() {
  std::string failures;
  // `--pause` holds until resumed; `--pause-for-process` would last only
  // while the command itself kept running, so the fix would never return.
  if (const auto r = run_tool({"tracker3", "daemon", "--miner", TRACKER_MINER, "--pause",
                               "Vexmoor: disk busy"})) {
    if (r->code == 0) {
      // "Cookie is 42" (the line before names Tracker3, so only the digits
      // after the word count).
      std::string cookie;
      if (const auto at = r->out.find("Cookie"); at != std::string::npos) {
        for (char c : r->out.substr(at)) {
          if (c >= '0' && c <= '9') cookie += c;
          else if (!cookie.empty()) break;
        }
      }
      return ok("Paused the Tracker file indexer.",
                std::string("Resume it with: tracker3 daemon --miner ") + TRACKER_MINER +
                    " --resume " + (cookie.empty() ? "COOKIE (the number it printed)" : cookie));
    }
    failures = "Tracker: " + (r->output.empty() ? "exit " + std::to_string(r->code) : r->output);
  }
  if (const auto r = run_tool({"balooctl", "suspend"})) {
    if (r->code == 0) return ok("Paused the Baloo file indexer.", "Resume it with: balooctl resume");
    if (!failures.empty()) failures += " ";
    failures += "Baloo: " + (r->output.empty() ? "exit " + std::to_string(r->code) : r->output);
  }
  if (!failures.empty()) return error("Could not pause the file indexer. " + failures);
  return error("No file indexer to pause: neither Tracker (tracker3) nor Baloo (balooctl) is "
               "installed.");
}

}  // namespace vexmoor::platform
