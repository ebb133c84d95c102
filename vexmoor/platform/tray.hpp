// The tray icon facility (the notification area) and the image facility the
// tray image comes from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexmoor::platform {

// 8-bit RGBA, rows top to bottom.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  bool template_image = false;  // a menu-bar template (macOS)
};

// The file decoded as RGBA; nothing when it cannot be read.
std::optional<Image> load_image_rgba(const std::filesystem::path& path);
// Resampled with a Lanczos-class filter to exactly width by height.
Image scale_image(const Image& image, int width, int height);

struct TrayMenuItem {
  std::string label;
  std::function<void()> action;
  bool is_default = false;  // also run when the icon itself is activated
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Removes the icon; safe from any thread and more than once.
  virtual void stop() = 0;
};

// Shows the icon with its tooltip and menu; the menu's actions run on the
// tray's own loop. Throws std::runtime_error when there is no tray (no
// indicator host, no facility in this build).
std::unique_ptr<TrayIcon> start_tray_icon(const std::string& id, const Image& image,
                                          const std::string& tooltip,
                                          std::vector<TrayMenuItem> menu);

}  // namespace vexmoor::platform
