// The seam between the program and its window module (vexmoor-gui.so), which
// alone links GTK, WebKitGTK and AppIndicator. The program opens the module
// only when a window, a tray icon or an image is first asked for, so a board
// serving without a window never maps those libraries (about 40 MB resident).
//
// Both sides are built together from this tree with the same compiler and
// standard library, so the table passes C++ types as they are; the version
// guards against a stale module left beside a newer program.
#pragma once

#include "vexmoor/platform/tray.hpp"
#include "vexmoor/platform/window.hpp"

namespace vexmoor::platform::gui {

inline constexpr int MODULE_VERSION = 1;
inline constexpr const char* MODULE_FILE = "vexmoor-gui.so";
inline constexpr const char* MODULE_ENTRY = "vexmoor_gui_module";

struct Module {
  int version;
  bool (*window_facility_available)(std::string* why);
  void (*run_window)(const WindowSpec& spec, WindowEvents events,
                     const std::function<void(Window&)>& created);
  std::optional<Image> (*load_image_rgba)(const std::filesystem::path& path);
  Image (*scale_image)(const Image& image, int width, int height);
  std::unique_ptr<TrayIcon> (*start_tray_icon)(const std::string& id, const Image& image,
                                               const std::string& tooltip,
                                               std::vector<TrayMenuItem> menu);
};

using Entry = const Module* (*)();

}  // namespace vexmoor::platform::gui
