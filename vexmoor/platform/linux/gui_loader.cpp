// The window, tray and image facilities on Linux, forwarded to the window
// module (gui_module.hpp) opened on first use. Without the module (a build
// without WebKitGTK, or the file missing) there is no window, no tray and no
// image decoding, and the window modes stop with their message.
#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/linux/gui_module.hpp"

// Set by the build: whether the module was built, and the folder a
// development build also looks in (its build folder, for the test programs
// that do not sit beside it); packaged builds look only beside the program.
#ifndef VEXMOOR_GUI_MODULE_BUILT
#define VEXMOOR_GUI_MODULE_BUILT 0
#endif
#ifndef VEXMOOR_GUI_MODULE_DIR
#define VEXMOOR_GUI_MODULE_DIR ""
#endif
// Set when the window code is linked into the program instead (the
// sanitizer builds).
#ifndef VEXMOOR_GUI_IN_PROCESS
#define VEXMOOR_GUI_IN_PROCESS 0
#endif

// gui_gtk.cpp's entry point; referenced only when it is linked in.
extern "C" const vexmoor::platform::gui::Module* vexmoor_gui_module();

namespace vexmoor::platform {

namespace fs = std::filesystem;

namespace {

struct Loaded {
  const gui::Module* module = nullptr;
  std::string why;  // why there is none
};

const Loaded& loaded() {
  static Loaded l;
  static std::once_flag once;
  std::call_once(once, [] {
    if (!VEXMOOR_GUI_MODULE_BUILT) {
      l.why = "this build has no window component (WebKitGTK was not found when it was built)";
      return;
    }
    if constexpr (VEXMOOR_GUI_IN_PROCESS) {
      l.module = vexmoor_gui_module();
      return;
    }
    std::vector<fs::path> places;
    try {
      places.push_back(own_executable().parent_path() / gui::MODULE_FILE);
    } catch (const std::exception&) {
      // No /proc: only the build folder is left to look in.
    }
    if (std::strlen(VEXMOOR_GUI_MODULE_DIR) > 0)
      places.push_back(fs::path(VEXMOOR_GUI_MODULE_DIR) / gui::MODULE_FILE);
    std::string errors;
    for (const auto& place : places) {
      std::error_code ec;
      if (!fs::exists(place, ec)) continue;
      // Never closed: the toolkit's threads and the objects handed out live
      // as long as the process.
      void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char* e = ::dlerror();
        errors = e ? e : place.string();
        continue;
      }
      auto entry = reinterpret_cast<gui::Entry>(::dlsym(handle, gui::MODULE_ENTRY));
      const gui::Module* m = entry ? entry() : nullptr;
      if (!m || m->version != gui::MODULE_VERSION) {
        errors = place.string() + " is not this program's window module";
        continue;
      }
      l.module = m;
      return;
    }
    l.why = errors.empty() ? std::string("the window component (") + gui::MODULE_FILE +
                                 ") is not installed beside the program"
                           : "the window component could not be loaded: " + errors;
  });
  return l;
}

}  // namespace

bool window_facility_available(std::string* why) {
  const Loaded& l = loaded();
  if (!l.module) {
    if (why) *why = l.why;
    return false;
  }
  return l.module->window_facility_available(why);
}

void allow_focus_handover() {}

void run_window(const WindowSpec& spec, WindowEvents events,
                const std::function<void(Window&)>& created) {
  const Loaded& l = loaded();
  if (!l.module) throw std::runtime_error(l.why);
  l.module->run_window(spec, std::move(events), created);
}

std::optional<Image> load_image_rgba(const fs::path& path) {
  const Loaded& l = loaded();
  return l.module ? l.module->load_image_rgba(path) : std::nullopt;
}

Image scale_image(const Image& image, int width, int height) {
  if (const Loaded& l = loaded(); l.module) return l.module->scale_image(image, width, height);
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

std::unique_ptr<TrayIcon> start_tray_icon(const std::string& id, const Image& image,
                                          const std::string& tooltip,
                                          std::vector<TrayMenuItem> menu) {
  const Loaded& l = loaded();
  if (!l.module) throw std::runtime_error(l.why);
  return l.module->start_tray_icon(id, image, tooltip, std::move(menu));
}

}  // namespace vexmoor::platform
