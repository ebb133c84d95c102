// The tray icon: where its image comes from (with a drawn fallback), its
// tooltip and its two-item menu, and the handle that stops it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmoor/platform/tray.hpp"

namespace vexmoor::app {

namespace fs = std::filesystem;

inline constexpr std::string_view TOOLTIP = "Vexmoor — observing";
inline constexpr std::string_view ROUND_LOGO_NAME = "vexmoor-agent-logo-round.png";
inline constexpr std::string_view TRAY_ICON_ID = "vexmoor";
inline constexpr int TRAY_IMAGE_MAX = 64;

// Icon file names in the order they are tried.
std::vector<std::string> icon_names(bool template_mode);

struct IconRoots {
  fs::path package_root;
  fs::path source_root;
  fs::path executable_dir;
};
// From the configuration and the running executable.
IconRoots current_icon_roots();

// packaging/icons under the package root, then under the source root, logo
// under the source root, logo and icons under the package root, icons and
// logo beside the executable; a folder seen already (after resolving) is
// dropped.
std::vector<fs::path> icon_search_roots(const IconRoots& roots);
std::vector<fs::path> icon_search_roots();
// Folders first, names second: the first existing file.
std::optional<fs::path> resolve_icon_path(bool template_mode, const std::vector<fs::path>& roots);
std::optional<fs::path> resolve_icon_path(bool template_mode = false);

// 64 by 64, transparent, with an opaque black disc from pixel 4 to 59.
platform::Image fallback_tray_image();
// The found file as RGBA (a silhouette template in template mode, scaled to
// 64 by 64 when a side is larger), else the fallback.
platform::Image load_tray_image(bool template_mode, const std::vector<fs::path>& roots);
platform::Image load_tray_image();

class TrayController {
 public:
  TrayController() = default;
  explicit TrayController(std::unique_ptr<platform::TrayIcon> icon) : icon_(std::move(icon)) {}
  // Stops the icon; failures are logged ("tray stop failed"). Any thread,
  // any number of times.
  void stop();
  bool running() const { return icon_ != nullptr; }

 private:
  std::shared_ptr<platform::TrayIcon> icon_;
};

using TrayRunner = std::function<std::unique_ptr<platform::TrayIcon>(
    const std::string& id, const platform::Image& image, const std::string& title,
    std::vector<platform::TrayMenuItem> menu)>;

// "Open" (the default item) calls on_open, "Quit" calls on_quit; a failure
// inside either is logged ("tray open failed", "tray quit failed"). A tray
// that cannot start is logged ("tray failed to start") and the handle comes
// back without an icon.
TrayController start_tray(std::function<void()> on_open, std::function<void()> on_quit,
                          std::string title = std::string(TOOLTIP),
                          std::function<platform::Image()> icon_factory = {},
                          TrayRunner run_icon = {});

}  // namespace vexmoor::app
