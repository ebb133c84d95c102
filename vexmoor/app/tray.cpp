/*
 * Chooses a picture for the tray, loads it and starts an icon whose menu calls back into the
 * program. start_tray takes the picture from a supplied factory or from load_tray_image, which
 * walks the search roots, tries the candidate names in each and falls back to a drawn disc.
 * Failures while loading or starting the icon are logged, and the caller then still gets a
 * TrayController, only without an icon behind it.
 */
#include "vexmoor/app/tray.hpp"

#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/platform/paths.hpp"

namespace vexmoor::app {

namespace {

observability::Logger log() { return observability::Logger("desktop.tray"); }

bool starts_with(std::string_view s, std::string_view p) { return s.rfind(p, 0) == 0; }

}  // namespace

std::vector<std::string> icon_names(bool template_mode) {
  if (template_mode)
    return {"menubarTemplate.png", "tray.png", "tray-32.png", std::string(ROUND_LOGO_NAME)};
  return {"tray.png", "tray-32.png", std::string(ROUND_LOGO_NAME), "menubarTemplate.png"};
}

IconRoots current_icon_roots() {
  const config::Config& c = config::current();
  return {c.ROOT, c.SOURCE_ROOT, config::executable_dir()};
}

std::vector<fs::path> icon_search_roots(const IconRoots& r) {
  const std::vector<fs::path> all = {
      r.package_root / "packaging" / "icons", r.source_root / "packaging" / "icons",
      r.source_root / "logo",                 r.package_root / "logo",
      r.package_root / "icons",               r.executable_dir / "icons",
      r.executable_dir / "logo"};
  std::vector<fs::path> out;
  std::vector<fs::path> seen;
  // Duplicates are judged by the resolved path, but the folder is handed out as it was built. With
  // package and source root equal and the executable elsewhere, the second and fourth entries drop
  // out and five of the seven remain, still in order.
  for (const fs::path& dir : all) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(dir, ec);
    if (ec) key = dir;
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == key;
    if (dup) continue;
    seen.push_back(key);
    out.push_back(dir);
  }
  return out;
}

std::vector<fs::path> icon_search_roots() { return icon_search_roots(current_icon_roots()); }

std::optional<fs::path> resolve_icon_path(bool template_mode, const std::vector<fs::path>& roots) {
  for (const fs::path& dir : roots)
    for (const std::string& name : icon_names(template_mode)) {
      // The error_code overload turns a missing or unreadable folder into "no file here", so the
      // search moves on instead of throwing.
      std::error_code ec;
      if (fs::is_regular_file(dir / name, ec)) return dir / name;
    }
  return std::nullopt;
}

std::optional<fs::path> resolve_icon_path(bool template_mode) {
  return resolve_icon_path(template_mode, icon_search_roots());
}

platform::Image fallback_tray_image() {
  platform::Image img;
  img.width = img.height = 64;
  img.rgba.assign(64 * 64 * 4, 0);
  // The disc inscribed in the box from pixel 4 to 59 (centre 31.5, radius 28),
  // judged at pixel centres.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      // Pixel (4, 31) gives dx -27.5 and dy -0.5, so 756.5 against 784: inside. Corner (4, 4)
      // gives 1512.5: outside. Only alpha is written, as the zeroed colour bytes are already
      // black.
      double dx = x + 0.5 - 32.0, dy = y + 0.5 - 32.0;
      if (x >= 4 && x <= 59 && y >= 4 && y <= 59 && dx * dx + dy * dy <= 28.0 * 28.0)
        img.rgba[(y * 64 + x) * 4 + 3] = 255;
    }
  return img;
}

platform::Image load_tray_image(bool template_mode, const std::vector<fs::path>& roots) {
  std::optional<fs::path> path = resolve_icon_path(template_mode, roots);
  if (!path) return fallback_tray_image();
  std::optional<platform::Image> img = platform::load_image_rgba(*path);
  if (!img) {
    log().warning("tray image unreadable: " + path->string());
    return fallback_tray_image();
  }
  // The template file is also the last choice outside template mode, so it is recognised by name
  // and flagged as a template even then.
  bool prepared = starts_with(platform::path_to_utf8(path->filename()), "menubarTemplate");
  if (template_mode || prepared) {
    if (!prepared)
      for (std::size_t i = 0; i < img->rgba.size(); i += 4)
        img->rgba[i] = img->rgba[i + 1] = img->rgba[i + 2] = 0;
    img->template_image = true;
  }
  if (img->width > TRAY_IMAGE_MAX || img->height > TRAY_IMAGE_MAX)
    *img = platform::scale_image(*img, TRAY_IMAGE_MAX, TRAY_IMAGE_MAX);
  return *img;
}

platform::Image load_tray_image() { return load_tray_image(false, icon_search_roots()); }

void TrayController::stop() {
  // icon_ is read but not reset, so running() stays true after a stop, and copies of the
  // controller act on the same icon.
  if (!icon_) return;
  try {
    icon_->stop();
  } catch (...) {
    log().exception("tray stop failed");
  }
}

TrayController start_tray(std::function<void()> on_open, std::function<void()> on_quit,
                          std::string title, std::function<platform::Image()> icon_factory,
                          TrayRunner run_icon) {
  // Wraps a callback so that no exception reaches the tray code that calls it; an empty callback
  // does nothing.
  auto guarded = [](std::function<void()> fn, const char* failure) {
    return [fn = std::move(fn), failure] {
      try {
        if (fn) fn();
      } catch (...) {
        log().exception(failure);
      }
    };
  };
  std::vector<platform::TrayMenuItem> menu;
  menu.push_back({"Open", guarded(std::move(on_open), "tray open failed"), true});
  menu.push_back({"Quit", guarded(std::move(on_quit), "tray quit failed"), false});
  try {
    // Inside the try, so a throwing factory also ends in a controller without an icon.
    platform::Image image = icon_factory ? icon_factory() : load_tray_image();
    std::unique_ptr<platform::TrayIcon> icon =
        run_icon ? run_icon(std::string(TRAY_ICON_ID), image, title, std::move(menu))
                 : platform::start_tray_icon(std::string(TRAY_ICON_ID), image, title, std::move(menu));
    return TrayController(std::move(icon));
  } catch (...) {
    log().exception("tray failed to start");
    return TrayController();
  }
}

}  // namespace vexmoor::app
