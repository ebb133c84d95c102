// An X server of a test's own (Xvfb) and what the window tests read from it:
// the board window, its pixels, and the close request a window manager sends.
// Only for test programs built with X11 (VEXMOOR_TEST_X11).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/x_display.hpp"

namespace vexmoor::testing {

class Xvfb {
 public:
  // The first free display from `first` on (50 numbers are tried).
  explicit Xvfb(int first) {
    // A window can go between listing and reading it; Xlib's default
    // handler would end the test program for that.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    for (int n = first; n < first + 50; ++n) {
      if (!x_display_free(n)) continue;
      name = ":" + std::to_string(n);
      proc_ = std::make_unique<ChildProcess>(
          "/usr/bin/Xvfb", std::vector<std::string>{name, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!(dpy = XOpenDisplay(name.c_str())) && proc_->running() &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (dpy) return;
      proc_.reset();
    }
    throw std::runtime_error("no Xvfb display");
  }
  ~Xvfb() {
    if (dpy) XCloseDisplay(dpy);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  struct Found {
    Window id = 0;
    int width = 0, height = 0;
    bool viewable = false;
  };
  // The top-level window titled exactly "Vexmoor", a mapped one first.
  std::optional<Found> board_window() {
    Window root = DefaultRootWindow(dpy), parent, *kids = nullptr;
    unsigned n = 0;
    std::optional<Found> out;
    if (!XQueryTree(dpy, root, &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      char* title = nullptr;
      if (XFetchName(dpy, kids[i], &title) && title) {
        XWindowAttributes a;
        if (std::string(title) == "Vexmoor" && XGetWindowAttributes(dpy, kids[i], &a) &&
            (!out || a.map_state == IsViewable))
          out = Found{kids[i], a.width, a.height, a.map_state == IsViewable};
        XFree(title);
      }
    }
    if (kids) XFree(kids);
    return out;
  }
  bool visible() {
    auto w = board_window();
    return w && w->viewable;
  }
  // The colour of a pixel of the window, 0xRRGGBB.
  unsigned long pixel(Window w, int x, int y) {
    XImage* img = XGetImage(dpy, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xFFFFFFFFul;
    unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }
  // What a window manager sends when the user clicks the close button.
  void request_close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
  }
  // The same for the board window, when one is shown.
  void request_close() {
    if (auto w = board_window(); w && w->viewable) request_close(w->id);
  }
  void screenshot(const std::filesystem::path& png) {
    std::string cmd = "DISPLAY=" + name + " import -window root " + png.string() + " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }

  std::string name;
  Display* dpy = nullptr;

 private:
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace vexmoor::testing
