// The embedded browser window facility: one top-level window holding a web
// view, run by the platform's UI loop on the calling thread.
//
// Every `Window` operation may be called from any thread; calls from other
// threads are handed to the UI thread. After the window is gone they do
// nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vexmoor::platform {

struct WindowSpec {
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::string background = "#000000";
  bool text_select = true;
  bool hidden = false;
  // What the window opens with: inline HTML when set, else the address.
  std::string html;
  std::string url;
  // Cookies, web storage and caches persist here.
  std::filesystem::path storage_dir;
  std::string user_agent;  // empty: the engine's own
  // Read only by a Chromium-based engine (WebView2), ignored elsewhere: its
  // agent string when `user_agent` is empty, and its extra browser switches.
  std::string chromium_user_agent;
  std::string browser_arguments;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void load_url(const std::string& url) = 0;
  // Runs the script in the current page; the result is not awaited.
  virtual void evaluate_js(const std::string& script) = 0;
  // The page's current address (empty before the first load).
  virtual std::string current_url() = 0;
  virtual void show() = 0;  // shows, restores when minimised, raises
  virtual void hide() = 0;
  virtual bool visible() = 0;
  // Closes the window for real; the UI loop then ends.
  virtual void destroy() = 0;
};

struct WindowEvents {
  // A page finished loading (UI thread).
  std::function<void(Window&, const std::string& url)> loaded;
  // The user asked to close; true lets the window close (UI thread).
  std::function<bool(Window&)> closing;
  // A page asked for a new window (a sign-in popup): its address. The
  // window loads it in place.
  std::function<void(const std::string& url)> new_window;
  // The system asked the application to end (a termination signal, the
  // session ending); empty: the window is destroyed.
  std::function<void()> terminate;
};

// Whether this build and machine can show a window; `why` tells otherwise.
bool window_facility_available(std::string* why = nullptr);

// Lets the running copy that this process is about to ask to show its
// window take the foreground (this process, started by the user, holds it).
// Nothing where the system sets no such limit.
void allow_focus_handover();

// Creates the window, calls `created` on the UI thread once it exists, and
// runs the UI loop until the window is destroyed. Throws std::runtime_error
// when the facility cannot start (no display, engine missing).
void run_window(const WindowSpec& spec, WindowEvents events,
                const std::function<void(Window&)>& created);

}  // namespace vexmoor::platform
