/*
 * Shows the board's web UI in an embedded browser window and keeps it working from launch to exit.
 * run_desktop reaches a board, either a server started here or one already running, builds the
 * window around a splash or the board's address, then blocks in the window loop. Tray, server
 * hooks, lock watcher and window events meet in one shared Desktop, whose atomics and mutex let
 * their threads use it. Scripts for the page run on detached threads counted by a gate, which has
 * to be opened before the loop and closed before the window goes. Shutdown then ends trays,
 * watcher, splash thread and server in that order.
 */
#include "vexmoor/app/desktop.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "vexmoor/app/app.hpp"
#include "vexmoor/app/board_assembly.hpp"
#include "vexmoor/app/listen.hpp"
#include "vexmoor/auth/google_handoff.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/files.hpp"
#include "vexmoor/base/record_json.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/net/server.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/files.hpp"
#include "vexmoor/platform/paths.hpp"
#include "vexmoor/platform/time.hpp"
#include "vexmoor/runtime/session_lock.hpp"

namespace vexmoor::app {

namespace {

// The desktop shell logs through the root log, which goes to desktop.log.
observability::Logger log() { return observability::Logger("desktop"); }

// Packs three bytes into 24 bits and emits them as four 6-bit indexes, with '=' standing in for
// missing bytes. The single byte "M" (0x4D) gives n = 0x4D0000, indexes 19 and 16, hence "TQ==".
std::string base64(std::string_view data) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The division rounds up to whole groups, so 4 input bytes reserve (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    // The cast to unsigned char matters: where char is signed, a byte of 0x80 or more would
    // sign-extend and overwrite the other bits of the group.
    std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) n |= static_cast<unsigned char>(data[i + 2]);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < data.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? abc[n & 63] : '=';
  }
  return out;
}

// The extension is compared as spelled, and whatever matches none of the tests is labelled PNG,
// which suits the tray.png candidate.
std::string mime_of(const fs::path& p) {
  std::string ext = platform::path_to_utf8(p.extension());
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  return "image/png";
}

}  // namespace

// The flag is set before the page's hook is called, so the hook already reads the new value. A
// page that has not defined the hook yet still finds the flag later.
std::string background_js(bool parked) {
  return std::string("try{window.__vxBackground=") + (parked ? "true" : "false") +
         ";window.__vxBackgroundChanged&&window.__vxBackgroundChanged()}catch(e){}";
}

platform::WindowSpec window_spec(bool hidden, const fs::path& data_dir) {
  platform::WindowSpec s;
  s.title = WINDOW_TITLE;
  s.width = WINDOW_WIDTH;
  s.height = WINDOW_HEIGHT;
  s.min_width = WINDOW_MIN_WIDTH;
  s.min_height = WINDOW_MIN_HEIGHT;
  s.background = WINDOW_BACKGROUND;
  s.text_select = true;
  s.hidden = hidden;
  // The browser profile sits under the data directory; run_desktop creates this folder before the
  // window opens.
  s.storage_dir = data_dir / "webview";
  s.chromium_user_agent = EDGE_UA;
  s.browser_arguments = webview_browser_arguments(
      platform::get_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS").value_or(""));
  return s;
}

std::vector<fs::path> splash_logo_candidates(const fs::path& src, const fs::path& pkg) {
  const fs::path round = fs::path("logo") / ROUND_LOGO_NAME;
  const fs::path icons_round = fs::path("packaging") / "icons" / ROUND_LOGO_NAME;
  const fs::path tray = fs::path("packaging") / "icons" / "tray.png";
  // Order is preference: the round logo is tried in the source tree before the package, and
  // tray.png comes last, there with the package first.
  return {src / round, pkg / round, src / icons_round, pkg / icons_round, pkg / tray, src / tray};
}

std::string splash_html() {
  const config::Config& c = config::current();
  return splash_html(splash_logo_candidates(c.SOURCE_ROOT, c.ROOT));
}

// The logo is inlined as a data URL because the splash is shown while no server answers yet, so
// the page cannot fetch anything from it. With no usable candidate the plain placeholder circle
// stays.
std::string splash_html(const std::vector<fs::path>& logo_candidates) {
  std::string logo = R"(<div class="logo placeholder" aria-hidden="true"></div>)";
  for (const fs::path& p : logo_candidates) {
    std::error_code ec;
    // The error_code overload makes an inaccessible path count as absent instead of throwing. A
    // file that exists but cannot be read likewise falls through to the next candidate.
    if (!fs::is_regular_file(p, ec)) continue;
    if (auto bytes = read_file(p)) {
      logo = "<img class=\"logo\" alt=\"\" src=\"data:" + mime_of(p) + ";base64," + base64(*bytes) + "\">";
      break;
    }
  }
  return R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vexmoor</title>
<style>
  html, body { margin: 0; height: 100%; background: #000; color: #eee; }
  body { font-family: Inter, system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
         font-size: 15px; font-weight: 500; display: flex; align-items: center;
         justify-content: center; }
  .col { display: flex; flex-direction: column; align-items: center; gap: 20px; padding: 32px; }
  .logo { width: 72px; height: 72px; border-radius: 50%; object-fit: cover; }
  .placeholder { background: #111; border: 1px solid #333; box-sizing: border-box; }
  .spin { width: 28px; height: 28px; box-sizing: border-box; border-radius: 50%;
          border: 2px solid #333; border-top-color: #eee; animation: turn 0.7s linear infinite; }
  @keyframes turn { to { transform: rotate(360deg); } }
  @media (prefers-reduced-motion: reduce) { .spin { animation: none; border-top-color: #333; } }
  .text { color: #999; font-size: 14px; max-width: 28ch; text-align: center; }
</style>
</head>
<body>
<div class="col" role="status" aria-live="polite" aria-busy="true">
  )HTML" + logo + R"HTML(
  <div class="spin" aria-hidden="true"></div>
  <div class="text">Starting the board…</div>
</div>
</body>
</html>
)HTML";
}

std::optional<std::string> rewrite_loopback_url(std::string_view raw, std::string_view public_host,
                                                int port) {
  auto parsed = boost::urls::parse_uri(raw);
  if (!parsed || parsed->host() != "127.0.0.1") return std::nullopt;
  boost::urls::url u(*parsed);
  u.set_host(public_host);
  if (!parsed->has_port()) u.set_port_number(static_cast<std::uint16_t>(port));
  return std::string(u.buffer());
}

// Accepts the two loopback names plus the origin's own host, then refuses paths that start with
// "/__/". So "/__/auth/handler" on localhost gives false, while "/__x" and an empty path give
// true.
bool should_inject_bridge(std::string_view url, std::string_view origin) {
  if (url.empty()) return false;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  std::string host = parsed->host();
  std::string origin_host;
  if (auto o = boost::urls::parse_uri(origin)) origin_host = o->host();
  // An origin that does not parse leaves origin_host empty, and the emptiness test keeps a URL
  // with an empty host from matching it.
  if (host != "localhost" && host != "127.0.0.1" && (origin_host.empty() || host != origin_host))
    return false;
  std::string path = parsed->path();
  if (path.empty()) path = "/";
  return path.rfind("/__/", 0) != 0;
}

// Our flags are appended to what the environment already holds. For an empty value the joining
// space would lead the string, and the trim removes it.
std::string webview_browser_arguments(std::string_view current) {
  if (current.find("ThirdPartyStoragePartitioning") != std::string_view::npos)
    return std::string(current);
  return config::trim(std::string(current) + " " + std::string(WEBVIEW_FLAGS));
}

namespace {

// The background work in flight. The window it talks to lives on the stack
// of the UI loop, so before that window goes the gate closes and waits for
// the work already started; later work is dropped.
struct OffUiGate {
  std::mutex mu;
  std::condition_variable idle;
  // Counts work that was admitted, including threads that have not begun to run. Both this and
  // closed are read and written under mu.
  int running = 0;
  bool closed = false;
};

OffUiGate& off_ui_gate() {
  static OffUiGate* gate = new OffUiGate;  // outlives detached threads at exit
  return *gate;
}

}  // namespace

// The closed check and the increment share one lock, so work is either refused or already counted
// when close_off_ui looks; none can slip in between.
void run_off_ui(std::function<void()> work) {
  OffUiGate& gate = off_ui_gate();
  {
    std::lock_guard lock(gate.mu);
    if (gate.closed) return;
    ++gate.running;
  }
  std::thread([work = std::move(work), &gate] {
    // An exception leaving a thread function would end the process. Catching it here also means
    // failed work still reaches the decrement below and cannot keep the gate waiting.
    try {
      work();
    } catch (...) {
      log().exception("background webview work failed");
    }
    std::lock_guard lock(gate.mu);
    --gate.running;
    gate.idle.notify_all();
  }).detach();
}

// Needed before each window run, since a close leaves the gate shut. The running count is left
// alone, because work from an earlier window that outlasted its wait may still be counting down.
void open_off_ui() {
  std::lock_guard lock(off_ui_gate().mu);
  off_ui_gate().closed = false;
}

// Closing first means the count can only fall during the wait, and the wait releases the mutex so
// workers can decrement it. Calling it again is harmless: with nothing running it returns at once.
// After a timeout the gate stays closed.
void close_off_ui() {
  OffUiGate& gate = off_ui_gate();
  std::unique_lock lock(gate.mu);
  gate.closed = true;
  // The work only posts to the UI loop, so it never waits for this thread.
  if (!gate.idle.wait_for(lock, std::chrono::seconds(2), [&] { return gate.running == 0; }))
    log().warning("background webview work still running as the window closes");
}

// The raw pointer stays usable in the worker because the gate is drained before the window goes.
// The inner catch gives this failure its own log message instead of the general one.
void ping_session_lock(platform::Window* window) {
  if (!window) return;
  run_off_ui([window] {
    try {
      window->evaluate_js(std::string(SESSION_LOCK_JS));
    } catch (...) {
      log().exception("session lock evaluate_js failed");
    }
  });
}

// The id is escaped twice: as JSON, so quotes cannot end the script's string, and by
// encodeURIComponent, so it stays one hash segment. The id a/b"c ends up as #/cards/a%2Fb%22c.
std::string open_card_js(std::string_view card_id) {
  return "try{location.hash='#/cards/'+encodeURIComponent(" +
         dump_json(json::value(json::string(card_id))) + ")}catch(e){}";
}

void ping_background_flag(platform::Window* window, bool parked) {
  if (!window) return;
  run_off_ui([window, parked] {
    try {
      window->evaluate_js(background_js(parked));
    } catch (...) {
      log().exception("background flag evaluate_js failed");
    }
  });
}

// ------------------------------------------------------------------ lock watcher

struct LockWatcher::State {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. The thread holds its own shared reference to this state.
  bool stop = false;
};

LockWatcher::LockWatcher(std::function<bool()> is_locked, std::function<void()> on_lock,
                         double interval_s)
    : state_(std::make_shared<State>()) {
  if (!is_locked) is_locked = [] { return workstation_is_locked(); };
  // The floor prevents a busy loop: an interval of 0 or a negative one polls every 50 ms.
  auto interval = std::chrono::duration<double>(std::max(interval_s, 0.05));
  thread_ = std::thread([st = state_, is_locked, on_lock, interval] {
    // Starting from unlocked means a workstation already locked at the first poll also counts as a
    // change and calls on_lock.
    bool was_locked = false;
    std::unique_lock lock(st->mu);
    while (!st->stop) {
      // The mutex is released while the callbacks run, so the destructor can set stop during a
      // slow poll.
      lock.unlock();
      bool locked = false;
      try {
        // A poll that throws counts as unlocked. The readings locked, error, locked therefore call
        // on_lock twice.
        locked = is_locked();
      } catch (...) {
        log().exception("session lock watcher failed");
      }
      if (locked && !was_locked && on_lock) on_lock();
      was_locked = locked;
      lock.lock();
      // Waiting on the condition rather than sleeping lets the destructor end the pause at once;
      // the predicate ignores spurious wakeups.
      st->cv.wait_for(lock, interval, [&] { return st->stop; });
    }
  });
}

// Stop is set under the mutex, so it cannot fall between the thread's predicate check and its
// sleep and be missed. The join waits out a poll in progress, so the handle must not be destroyed
// from inside a callback.
LockWatcher::~LockWatcher() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

// ------------------------------------------------------------------ local API

class LocalApi {
 public:
  // Declared before the server, which is built on board->http, so that members are destroyed in
  // the right order: server first, then board.
  std::unique_ptr<BoardApp> board;
  std::unique_ptr<server::Server> server;
  std::thread thread;
  std::mutex mu;
  // Filled by the server thread and read by whoever waits for the start, hence the mutex.
  std::vector<std::string> failures;
  std::atomic<bool> stopped{false};

  void fail(const std::string& what) {
    std::lock_guard lock(mu);
    failures.push_back(what);
  }
  std::optional<std::string> first_failure() {
    std::lock_guard lock(mu);
    if (failures.empty()) return std::nullopt;
    return failures.front();
  }
  // The server thread works through a raw pointer to this object, so it has to be joined before
  // any member is destroyed.
  ~LocalApi() { stop_local_api(*this); }
};

namespace {

// The exception is marked as alerted because the user has already seen the message; reach_board
// can then swallow it quietly.
[[noreturn]] void alert_stop(const std::string& message) {
  listen::_alert(message);
  throw listen::StopError(message, /*alerted=*/true);
}

}  // namespace

// The separator is part of the search, so "monkey=" is not taken for the key. "/?key=K&a=1#f"
// becomes "/?a=1#f", and "/?a=1&key=K#f" also becomes "/?a=1#f".
std::string without_access_key(std::string_view url) {
  std::size_t at = url.find("?key=");
  if (at == std::string_view::npos) at = url.find("&key=");
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, at));
  // The search starts one past the key's own separator, which would otherwise be found as the end.
  std::size_t end = url.find_first_of("&#", at + 1);
  if (end == std::string_view::npos) return out;
  // A parameter after the key takes the key's separator; a fragment stays.
  if (url[end] == '&') out += url[at], ++end;
  out += url.substr(end);
  return out;
}

// Everything that can stop the launch early, meaning the UI files, the port and the key, is
// settled before anything is written or started. Without `wait` the call returns while the server
// may still be binding, and a later failure shows only through wait_local_api.
LocalApiStart start_local_api(const std::string& bind_host, int port,
                              std::optional<std::string> focus_token, bool wait,
                              LocalApiHooks hooks, const fs::path& data_dir_in) {
  const config::Config& cfg = config::current();
  fs::path data_dir = data_dir_in.empty() ? cfg.DATA_DIR : data_dir_in;
  std::error_code ec;
  if (!fs::is_regular_file(cfg.WEB_DIST / "index.html", ec))
    alert_stop("The board UI is missing from this install (web/dist).\n"
               "Rebuild the web interface (npm run build in web/), then the package "
               "(scripts/package.sh).");
  int chosen = 0;
  try {
    chosen = port <= 0 ? listen::ephemeral_port(bind_host) : listen::choose_port(bind_host, port);
  } catch (const listen::StopError& e) {
    alert_stop(e.what());
  }
  if (port > 0 && chosen != port)
    log().info("port " + std::to_string(port) + " busy on " + bind_host + "; using " +
               std::to_string(chosen));
  std::string token = focus_token ? *focus_token : listen::new_focus_token();
  std::string key;
  try {
    key = listen::resolve_access_key();
  } catch (const listen::StopError& e) {
    alert_stop(e.what());
  }
  // Both files are written before the server thread exists, so a reader of the listen file may see
  // the port before it answers.
  listen::write_key_file(key, data_dir);
  listen::write_listen_file(bind_host, chosen, token, data_dir, key);

  auto api = std::make_shared<LocalApi>();
  AppOptions o;
  o.data_dir = data_dir;
  o.access_key = key;
  o.lifespan = board_lifespan();
  api->board = create_app(std::move(o));
  // Token and hooks are set before the routes are mounted and the thread starts, so no request can
  // find them unset.
  api->board->state.expected_focus_token = token;
  api->board->state.show_window = std::move(hooks.show_window);
  api->board->state.quit_window = std::move(hooks.quit_window);
  api->board->state.open_card = std::move(hooks.open_card);
  mount_board(*api->board);
  api->server = std::make_unique<server::Server>(api->board->http);
  // A raw pointer on purpose: a shared one held by the thread could become the last owner, and the
  // destructor would then try to join the thread it runs on.
  LocalApi* raw = api.get();
  api->thread = std::thread([raw, bind_host, chosen] {
    log().info("local api starting on " + bind_host + ":" + std::to_string(chosen));
    try {
      raw->server->listen(bind_host, static_cast<unsigned short>(chosen));
      raw->server->run();
    } catch (...) {
      // The error text is kept for wait_local_api, which reports it to the user from another
      // thread.
      std::string what = observability::exception_text(std::current_exception());
      raw->fail(what);
      log().exception("local api failed");
    }
  });
  if (wait) wait_local_api(*api, bind_host, chosen);
  log().info("local api starting bind=" + bind_host + " public=" +
             listen::base_url(config::PUBLIC_HOST, chosen) + " wait=" + (wait ? "True" : "False"));
  return {api, chosen, token, key};
}

// Each pass looks for a recorded failure before probing, so a server that died ends the wait early
// instead of using up the timeout. The deadline is tested only between passes, so the last one can
// run past it.
void wait_local_api(LocalApi& api, const std::string& bind_host, int port, double timeout_s) {
  std::string bind_url = listen::base_url(bind_host, port);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto f = api.first_failure()) alert_stop("The local board API failed to start.\n\n" + *f);
    if (listen::http_ready(bind_url, 0.5)) {
      log().info("local api ready " + bind_url);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  alert_stop("The local board API did not start on " + bind_url + ".\nSee desktop.log in AppData.");
}

// The exchange lets one caller do the work; later calls, such as the destructor's after
// run_desktop, return at once. The join means it must not be called from the server's own thread.
void stop_local_api(LocalApi& api) {
  if (api.stopped.exchange(true)) return;
  if (api.server) api.server->stop();
  if (api.thread.joinable()) api.thread.join();
}

// ------------------------------------------------------------------ desktop log

void _log_to_data_dir(const fs::path& data_dir_in) {
  // Guards the list of attached files. Handlers are added per path, so a second data directory
  // gets its own, while a repeated one would double each line.
  static std::mutex mu;
  static std::vector<fs::path> attached;
  fs::path dir = data_dir_in.empty() ? config::current().DATA_DIR : data_dir_in;
  std::error_code ec;
  // The directory must exist before the stream is opened, as opening a file does not create its
  // parents.
  platform::make_private_dirs(dir, ec);
  fs::path file = dir / "desktop.log";
  std::lock_guard lock(mu);
  for (const auto& a : attached)
    if (a == file) return;
  attached.push_back(file);
  // Stream and mutex are shared because the handler has to be copyable and an ofstream is not.
  // Append mode keeps the lines of earlier runs.
  auto out = std::make_shared<std::ofstream>(file, std::ios::app | std::ios::binary);
  auto out_mu = std::make_shared<std::mutex>();
  observability::add_root_handler([out, out_mu](const observability::LogRecord& r) {
    if (r.level < observability::Level::info) return;
    std::time_t t = static_cast<std::time_t>(r.ts);
    std::tm tm{};
    platform::local_time(t, tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string level(observability::level_name(r.level));
    for (auto& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string line = std::string(stamp) + " " + level + " " + r.logger + " " + r.msg;
    if (!r.exc.empty()) line += " " + r.exc;
    line += "\n";
    // The line is complete before the lock is taken, so records from different threads do not mix.
    // The flush after it gets the line out even if the process dies soon after.
    std::lock_guard l(*out_mu);
    *out << line;
    out->flush();
  });
}

// ------------------------------------------------------------------ the window app

namespace {

struct Desktop {
  // Once set, closing() lets the window go instead of hiding it, and the splash thread stops
  // waiting.
  std::atomic<bool> quitting{false};
  std::atomic<bool> parked{false};
  // Null until the window has started and again after its loop ends, so users load it once and
  // test that copy.
  std::atomic<platform::Window*> window{nullptr};
  std::mutex trays_mu;
  std::vector<TrayController> trays;
  // Set when the board could not be opened after the splash; run_desktop turns it into exit status
  // 1.
  std::atomic<bool> failed{false};
  std::atomic<int> loads{0};
  // Attached (--app): nothing of the board lives in this process.
  bool attached = false;

  bool has_tray() {
    std::lock_guard lock(trays_mu);
    return !trays.empty();
  }

  // The list is copied and the lock dropped before stopping, so a tray callback that needs
  // trays_mu meanwhile cannot deadlock. Entries stay listed, so stop can be called on a tray
  // twice: by quit and again at shutdown.
  void stop_trays(const char* failure) {
    std::vector<TrayController> t;
    {
      std::lock_guard lock(trays_mu);
      t = trays;
    }
    for (auto& tray : t) {
      try {
        tray.stop();
      } catch (...) {
        log().exception(failure);
      }
    }
  }
  // The value is stored before the ping, so a page that loads too late for this script still gets
  // it from the loaded event.
  void set_parked(bool value) {
    parked = value;
    ping_background_flag(window.load(), value);
  }
  // Returns true to let the window close and false to keep it hidden. When the board runs in this
  // process, hiding is acceptable even without a tray icon, because the board's show_window hook
  // can bring the window back.
  bool closing(platform::Window& w) {
    if (quitting) {
      close_off_ui();
      return true;
    }
    // An attached window without a tray icon could never be shown again,
    // so closing it ends it rather than leaving an invisible process.
    if (attached && !has_tray()) {
      log().info("window closed without a tray icon; quitting");
      quitting = true;
      close_off_ui();
      return true;
    }
    try {
      w.hide();
    } catch (...) {
      log().exception("hide on close failed");
      return true;
    }
    set_parked(true);
    return false;
  }
  void show_window() {
    platform::Window* w = window.load();
    if (!w) return;
    try {
      w->show();
      set_parked(false);
    } catch (...) {
      log().exception("show window failed");
    }
  }
  // The window is shown first, so the card is visible even if it was parked. A request that comes
  // before the window exists is dropped.
  void open_card(const std::string& card_id) {
    show_window();
    platform::Window* w = window.load();
    if (!w) return;
    run_off_ui([w, script = open_card_js(card_id)] { w->evaluate_js(script); });
  }
  // The exchange makes a second quit, from tray, board or session end, do nothing. The gate is
  // drained before destroy, so no script is still using the window as it goes.
  void quit() {
    if (quitting.exchange(true)) return;
    stop_trays("tray stop on quit failed");
    close_off_ui();
    platform::Window* w = window.load();
    try {
      if (w) w->destroy();
    } catch (...) {
      log().exception("destroy window failed");
    }
  }
};

}  // namespace

namespace {

// Where the window finds the board: the API it starts itself, or the one a
// running board serves (none when either failed to come up).
struct BoardAddress {
  // Its api pointer is null when attached; run_desktop uses that to decide whether there is a
  // server to stop and a listen file to delete.
  LocalApiStart local;
  std::string url;      // with the access key, for the first load
  std::string address;  // without it, for the log
  int port = 0;
};

// The server is started without waiting, so that the splash can appear while it comes up. The port
// in the result is the one chosen, which may differ from the one asked for.
std::optional<BoardAddress> reach_board(const std::string& bind_host, int port, bool start_api,
                                        const std::shared_ptr<Desktop>& desk) {
  BoardAddress b;
  b.port = port;
  try {
    if (start_api) {
      b.local = start_local_api(bind_host, port, std::nullopt, false,
                                {[desk] { desk->show_window(); }, [desk] { desk->quit(); },
                                 [desk](const std::string& id) { desk->open_card(id); }});
      b.port = b.local.port;
      b.address = listen::base_url(config::PUBLIC_HOST, b.port);
      b.url = listen::keyed_url(b.address, b.local.access_key);
      return b;
    }
    b.address = listen::wait_for_board_api(bind_host, port);
  } catch (const listen::StopError&) {
    return std::nullopt;
  }
  // The page trades the key of its first address for the board's cookie.
  std::optional<std::string> key = listen::attach_access_key();
  b.url = key ? listen::keyed_url(b.address, *key) : b.address;
  return b;
}

platform::WindowEvents window_events(const std::shared_ptr<Desktop>& desk, int board_port,
                                     const std::string& origin) {
  platform::WindowEvents events;
  events.loaded = [desk, board_port, origin](platform::Window& w, const std::string& url) {
    log().info("webview loaded " + without_access_key(url));
    // Counts before the redirect below, so any finished load, the splash included, releases the
    // wait in open_board_after_splash.
    ++desk->loads;
    // Return here because the new address raises its own loaded event, which does the remaining
    // steps.
    if (auto moved = rewrite_loopback_url(url, config::PUBLIC_HOST, board_port)) {
      w.load_url(*moved);
      return;
    }
    // Page globals vanish with each navigation, so the flag is sent again after every load that is
    // not redirected.
    ping_background_flag(&w, desk->parked);
    // The popup's helper page holds the signed-in user: move it to the board.
    if (auth::is_firebase_auth_helper(url)) {
      platform::Window* win = &w;
      std::string script = auth::harvest_script(origin);
      run_off_ui([win, script] {
        auto t0 = std::chrono::steady_clock::now();
        log().info("harvest evaluate_js starting");
        win->evaluate_js(script);
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0);
        char buf[64];
        std::snprintf(buf, sizeof buf, "harvest evaluate_js finished in %.0fms", ms.count());
        log().info(buf);
      });
    }
  };
  events.closing = [desk](platform::Window& w) { return desk->closing(w); };
  events.new_window = [](const std::string& url) { log().info("webview new-window " + url); };
  // Ending the session (or a termination signal) quits like the tray's Quit.
  events.terminate = [desk] { desk->quit(); };
  return events;
}

// The tray icon beside the window; without one the window runs alone.
void start_desk_tray(const std::shared_ptr<Desktop>& desk) {
  TrayController tray = start_tray([desk] { desk->show_window(); }, [desk] { desk->quit(); });
  if (!tray.running()) {
    log().warning("tray icon failed to start; window-only mode");
    return;
  }
  // The board's server may already be running, and its hooks can reach Desktop from other threads,
  // so the list is locked even during startup.
  std::lock_guard lock(desk->trays_mu);
  desk->trays.push_back(tray);
}

// Once the API it started answers, the window leaves its splash for the
// board (a thread of its own: the UI thread runs the window).
std::thread open_board_after_splash(const std::shared_ptr<Desktop>& desk,
                                    std::shared_ptr<LocalApi> api, const std::string& bind_host,
                                    const BoardAddress& board) {
  // Captures are copies because the thread outlives this call and its reference parameters. The
  // shared api keeps the server object alive while it is polled.
  return std::thread([desk, api, bind_host, board_port = board.port, board_url = board.url,
                      board_address = board.address] {
    try {
      wait_local_api(*api, bind_host, board_port);
      // Let the splash finish drawing first (a fast server would
      // otherwise cut its load short and the window would stay blank).
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // The wait gives up after 2 s, so a splash that never reports a load does not keep the board
      // from opening.
      while (desk->loads == 0 && !desk->quitting && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (desk->quitting) return;
      if (platform::Window* win = desk->window.load()) win->load_url(board_url);
      log().info("desktop navigated to " + board_address);
    } catch (const listen::StopError&) {
      // The user has already been alerted, so this only records the failure and closes the window.
      // The flag counts even if a quit is already under way.
      desk->failed = true;
      desk->quit();
    } catch (...) {
      log().exception("failed to open board after splash");
      desk->failed = true;
      desk->quit();
    }
  });
}

}  // namespace

// Returns 1 when the configuration, the window component or the board is missing, when the window
// fails to start, or when the board never opened after the splash.
int run_desktop(const std::string& bind_host, int port, bool start_api, bool hidden) {
  const config::Config& cfg = config::current();
  listen::pin_frozen_stdio(cfg.FROZEN);
  _log_to_data_dir();
  if (cfg.FROZEN && config::cloud_url().empty()) {
    listen::_alert(config::MISSING_CLOUD_MESSAGE);
    return 1;
  }
  std::string why;
  if (!platform::window_facility_available(&why)) {
    listen::_alert("The board window component is missing.\n\n" + why);
    return 1;
  }

  auto desk = std::make_shared<Desktop>();
  desk->attached = !start_api;
  // Stored directly because there is no window to ping yet; the first loaded event passes it to
  // the page.
  desk->parked = hidden;
  std::optional<BoardAddress> board = reach_board(bind_host, port, start_api, desk);
  if (!board) return 1;
  // The address goes to the log without its key.
  log().info("desktop attaching to " + board->address +
             " splash=" + (start_api ? "True" : "False"));
  // Uses the port actually reached, so it stays right when the requested one was busy.
  const std::string origin = "http://localhost:" + std::to_string(board->port);

  platform::WindowSpec spec = window_spec(hidden, cfg.DATA_DIR);
  std::error_code ec;
  platform::make_private_dirs(spec.storage_dir, ec);
  if (start_api) spec.html = splash_html();
  else spec.url = board->url;
  platform::WindowEvents events = window_events(desk, board->port, origin);
  start_desk_tray(desk);
  std::unique_ptr<LockWatcher> watcher;
  // Lock watching is optional: if it cannot start, the failure is logged and the window opens
  // without it.
  try {
    watcher = std::make_unique<LockWatcher>(nullptr, [desk] { ping_session_lock(desk->window.load()); });
  } catch (...) {
    log().exception("session lock watcher failed to start");
  }

  std::thread after_start;
  int status = 0;
  // Has to precede run_window, which blocks until the window is gone; with the gate closed,
  // scripts for the page would be dropped.
  open_off_ui();
  try {
    platform::run_window(spec, std::move(events), [&](platform::Window& w) {
      // Stored before the splash thread starts, so that thread finds a window to navigate.
      desk->window = &w;
      if (start_api) after_start = open_board_after_splash(desk, board->local.api, bind_host, *board);
    });
  } catch (const std::exception& e) {
    listen::_alert(std::string("The board window failed to start.\n\n") + e.what());
    status = 1;
  }
  // Order matters from here. The gate closes before the pointer is cleared, quitting releases the
  // splash thread's wait, and that thread is joined before the server it polls is stopped. These
  // steps also run after a failed window start.
  close_off_ui();
  desk->window = nullptr;
  desk->quitting = true;
  desk->stop_trays("tray stop on shutdown failed");
  watcher.reset();
  if (after_start.joinable()) after_start.join();
  if (board->local.api) {
    stop_local_api(*board->local.api);
    listen::delete_listen_file();
  }
  // Read after the join, so a failure recorded by the splash thread is not missed.
  if (desk->failed) status = 1;
  return status;
}

}  // namespace vexmoor::app
