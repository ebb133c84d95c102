// Seconds since input on Linux: the X server's screensaver extension. libX11
// and libXss are loaded at run time, and only when $DISPLAY names a display,
// so the board starts (and answers 0) on machines without them or without a
// display, as on a server or under Wayland without Xwayland.
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "vexmoor/platform/desktop.hpp"

namespace vexmoor::platform {

namespace {

// The few Xlib and XScreenSaver declarations used, as the libraries define them.
struct Display;
using XID = unsigned long;
struct XScreenSaverInfo {
  XID window;
  int state;
  int kind;
  unsigned long til_or_since;
  unsigned long idle;  // milliseconds since the last input
  unsigned long event_mask;
};
using OpenDisplay = Display* (*)(const char*);
using CloseDisplay = int (*)(Display*);
using DefaultRoot = XID (*)(Display*);
using Free = int (*)(void*);
using QueryExtension = int (*)(Display*, int*, int*);
using AllocInfo = XScreenSaverInfo* (*)();
using QueryInfo = int (*)(Display*, XID, XScreenSaverInfo*);
using IOErrorHandler = int (*)(Display*);
using SetIOError = IOErrorHandler (*)(IOErrorHandler);
using IOErrorExit = void (*)(Display*, void*);
using SetIOErrorExit = void (*)(Display*, IOErrorExit, void*);

struct X11 {
  void* x11 = nullptr;
  void* xss = nullptr;
  OpenDisplay open = nullptr;
  CloseDisplay close = nullptr;
  DefaultRoot root = nullptr;
  Free free = nullptr;
  SetIOErrorExit set_exit = nullptr;
  SetIOError set_io = nullptr;
  QueryExtension has_ext = nullptr;
  AllocInfo alloc = nullptr;
  QueryInfo query = nullptr;

  bool load() {
    x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11) return false;
    xss = dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xss) return false;
    open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
    close = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
    root = reinterpret_cast<DefaultRoot>(dlsym(x11, "XDefaultRootWindow"));
    free = reinterpret_cast<Free>(dlsym(x11, "XFree"));
    set_exit = reinterpret_cast<SetIOErrorExit>(dlsym(x11, "XSetIOErrorExitHandler"));
    set_io = reinterpret_cast<SetIOError>(dlsym(x11, "XSetIOErrorHandler"));
    has_ext = reinterpret_cast<QueryExtension>(dlsym(xss, "XScreenSaverQueryExtension"));
    alloc = reinterpret_cast<AllocInfo>(dlsym(xss, "XScreenSaverAllocInfo"));
    query = reinterpret_cast<QueryInfo>(dlsym(xss, "XScreenSaverQueryInfo"));
    // Without the exit handler (libX11 before 1.7) a lost server would end
    // the whole board, so the probe stays off.
    return open && close && root && free && set_exit && set_io && has_ext && alloc && query;
  }
};

std::mutex mu;
X11* lib = nullptr;           // loaded once, kept for the process's life
bool lib_failed = false;
Display* dpy = nullptr;       // the open connection, for `dpy_name`
std::string dpy_name;

IOErrorHandler previous_io = nullptr;

// Xlib's default handler for a lost connection prints and exits. For the
// probe's own connection nothing is done here, and the exit handler below
// runs instead of exit(); any other connection keeps the handler it had.
int on_io_error(Display* d) {
  if (d == dpy || !previous_io) return 0;
  return previous_io(d);
}

// The connection is dead: it is left behind, never used again.
void on_lost(Display* d, void*) {
  if (d == dpy) dpy = nullptr;
}

}  // namespace

double seconds_since_input() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return 0.0;
  std::lock_guard lock(mu);
  if (!lib && !lib_failed) {
    auto* l = new X11;
    if (l->load()) {
      lib = l;
      previous_io = lib->set_io(on_io_error);
    }
    else lib_failed = true;  // the handles stay loaded; retrying cannot help
  }
  if (!lib) return 0.0;
  if (dpy && dpy_name != name) {
    lib->close(dpy);
    dpy = nullptr;
  }
  if (!dpy) {
    dpy = lib->open(name);
    if (!dpy) return 0.0;
    dpy_name = name;
    lib->set_exit(dpy, on_lost, nullptr);
    int ev = 0, err = 0;
    if (!lib->has_ext(dpy, &ev, &err)) {
      lib->close(dpy);
      dpy = nullptr;
      return 0.0;
    }
  }
  XScreenSaverInfo* info = lib->alloc();
  if (!info) return 0.0;
  double idle = 0.0;
  if (lib->query(dpy, lib->root(dpy), info)) idle = static_cast<double>(info->idle) / 1000.0;
  lib->free(info);
  return idle;
}

}  // namespace vexmoor::platform
