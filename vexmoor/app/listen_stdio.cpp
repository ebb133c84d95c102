// Process plumbing of the packaged program: its log file and error alerts.
#include <cstdio>
#include <string>

#include "vexmoor/app/listen.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/platform/console.hpp"
#include "vexmoor/platform/files.hpp"

namespace vexmoor::listen {

void pin_frozen_stdio(bool frozen, const fs::path& data_dir) {
  if (!frozen) return;
  const fs::path& dir = data_dir.empty() ? config::current().DATA_DIR : data_dir;
  // Already there (the window start-up repeats this call)?
  if (platform::stderr_writes_to("desktop.log")) return;
  std::error_code ec;
  platform::make_private_dirs(dir, ec);
  (void)platform::redirect_std_streams(dir / "desktop.log");
}

void _alert(std::string_view message) {
  platform::alert_box(message);
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vexmoor::listen
