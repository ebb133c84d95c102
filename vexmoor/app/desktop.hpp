// The desktop application: the board's web UI in an embedded browser
// window, with the API served by this process on a background thread (or by
// another process, for --app), a splash while the server starts, hide to the
// tray on close, and the page globals the window drives.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vexmoor/app/tray.hpp"
#include "vexmoor/platform/window.hpp"

namespace vexmoor::app {

namespace fs = std::filesystem;

inline constexpr std::string_view WINDOW_TITLE = "Vexmoor";
inline constexpr int WINDOW_WIDTH = 1280, WINDOW_HEIGHT = 840;
inline constexpr int WINDOW_MIN_WIDTH = 900, WINDOW_MIN_HEIGHT = 600;
inline constexpr std::string_view WINDOW_BACKGROUND = "#000000";
inline constexpr std::string_view EDGE_UA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0";
inline constexpr std::string_view WEBVIEW_FLAGS =
    "--disable-features=ElasticOverscroll,ThirdPartyStoragePartitioning";
inline constexpr std::string_view SESSION_LOCK_JS =
    "try{window.__vxSessionLock&&window.__vxSessionLock()}catch(e){}";
inline constexpr std::string_view SPLASH_TEXT = "Starting the board…";
inline constexpr double LOCAL_API_WAIT_S = 30.0;

// Sets __vxBackground and calls __vxBackgroundChanged, errors ignored.
std::string background_js(bool parked);

// The window parameters; `hidden` as the launch asked.
platform::WindowSpec window_spec(bool hidden, const fs::path& data_dir);

// Logo candidates of the splash page, first found wins.
std::vector<fs::path> splash_logo_candidates(const fs::path& source_root, const fs::path& package_root);
std::string splash_html(const std::vector<fs::path>& logo_candidates);
std::string splash_html();

// An address whose host is exactly "127.0.0.1" under `public_host` with its
// own port (or `port` when it has none); nothing for any other address.
std::optional<std::string> rewrite_loopback_url(std::string_view raw, std::string_view public_host,
                                                int port);
bool should_inject_bridge(std::string_view url, std::string_view origin);
// The address without its "key" parameter, for the log: the board's access
// key stays out of desktop.log.
std::string without_access_key(std::string_view url);
// The value WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS should get (unchanged when
// it mentions ThirdPartyStoragePartitioning already).
std::string webview_browser_arguments(std::string_view current);

// Runs `work` on a new background thread; a failure is logged ("background
// webview work failed"). Between close_off_ui and open_off_ui work is
// dropped; close_off_ui first waits (at most 2 s) for the work in flight, so
// a window about to go is no longer used.
void run_off_ui(std::function<void()> work);
void open_off_ui();
void close_off_ui();

void ping_session_lock(platform::Window* window);
// Moves the page to the card with this id, errors ignored.
std::string open_card_js(std::string_view card_id);
void ping_background_flag(platform::Window* window, bool parked);

// Polls `is_locked` (workstation_is_locked when empty) every `interval_s`
// (at least 0.05 s) and calls `on_lock` at each change to locked. The
// watcher lives until the handle goes.
class LockWatcher {
 public:
  LockWatcher(std::function<bool()> is_locked, std::function<void()> on_lock, double interval_s = 1.0);
  ~LockWatcher();
  LockWatcher(const LockWatcher&) = delete;
  LockWatcher& operator=(const LockWatcher&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The API server of this process on its own thread.
class LocalApi;
struct LocalApiHooks {
  std::function<void()> show_window;
  std::function<void()> quit_window;
  std::function<void(const std::string& card_id)> open_card;
};
struct LocalApiStart {
  std::shared_ptr<LocalApi> api;
  int port = 0;
  std::string focus_token;
  std::string access_key;
};
// Chooses the port (ephemeral for 0 or less), makes the access key (kept in
// "board.key"), writes the listen file with the token and the key and starts
// the server; with `wait`, waits for it. Throws
// listen::StopError (alerted) when the UI build is missing, no port is free
// or, with `wait`, the server fails.
LocalApiStart start_local_api(const std::string& bind_host, int port,
                              std::optional<std::string> focus_token, bool wait,
                              LocalApiHooks hooks = {}, const fs::path& data_dir = {});
// Waits until the server answers at its bind address; StopError (alerted)
// when it failed or did not answer in time.
void wait_local_api(LocalApi& api, const std::string& bind_host, int port,
                    double timeout_s = LOCAL_API_WAIT_S);
// Asks the server to stop and waits for its thread.
void stop_local_api(LocalApi& api);

// The whole window application; returns the exit status when the window is
// gone.
int run_desktop(const std::string& bind_host, int port, bool start_api, bool hidden);

// Attaches the desktop log ("desktop.log" in the data directory, plain text
// lines) to the process's root log, once.
void _log_to_data_dir(const fs::path& data_dir = {});

}  // namespace vexmoor::app
