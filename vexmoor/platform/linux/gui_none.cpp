// Builds without GTK, WebKitGTK and AppIndicator: no window, no tray and no
// image decoding (the window modes stop with their message).
#include <stdexcept>

#include "vexmoor/platform/tray.hpp"
#include "vexmoor/platform/window.hpp"

namespace vexmoor::platform {

bool window_facility_available(std::string* why) {
  if (why) *why = "this build has no window component (WebKitGTK was not found when it was built)";
  return false;
}

void allow_focus_handover() {}

void run_window(const WindowSpec&, WindowEvents, const std::function<void(Window&)>&) {
  throw std::runtime_error("this build has no window component");
}

std::optional<Image> load_image_rgba(const std::filesystem::path&) { return std::nullopt; }

Image scale_image(const Image& image, int width, int height) {
  // Nearest neighbour: only reached with images this build cannot load.
  Image out;
  out.width = width;
  out.height = height;
  out.template_image = image.template_image;
  out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c)
        out.rgba[(static_cast<std::size_t>(y) * width + x) * 4 + c] =
            image.rgba[(static_cast<std::size_t>(y * image.height / height) * image.width +
                        x * image.width / width) * 4 + c];
  return out;
}

std::unique_ptr<TrayIcon> start_tray_icon(const std::string&, const Image&, const std::string&,
                                          std::vector<TrayMenuItem>) {
  throw std::runtime_error("this build has no tray component");
}

}  // namespace vexmoor::platform
