// The board's HTTP application: cross-origin policy, the guarded API router
// and the open live router, the billing failure answers, the sign-in helper
// proxy mount and the web interface, plus the lifespan that opens and closes
// the board.
//
// The local access key: every /api route and the live socket need it, in
// the header X-Vexmoor-Key or the HttpOnly cookie that POST /api/access
// sets (the page trades the key of its address for it); the page's files,
// /web-config.json and the sign-in pages stay open. The hand-off post from
// the system browser has the hand-off's own secret instead.
//
// Matching order: `router` (guarded; every /api route not listed as open),
// `live_router` (open), `auth_proxy` ("/__/auth/...", "/__/firebase/..."),
// then `web` (the built web interface, last, so every route above wins).
//
// Lifespan. Start, on the server's loop, before the first request:
//   1. setup_logging();
//   2.-5. `Lifespan::start_board`: open the boot database at BOOT_DB_PATH,
//      create the Runtime on it with DATA_DIR, publish both in AppState
//      (`store`, `runtime`), start the runtime.
// Shutdown, after the server stopped taking requests:
//   1. delete the listen file;
//   2.-4. `Lifespan::stop_board`: stop the runtime and wait for its sampling
//      loop; close its current database, ignoring errors; close the boot
//      database too when the current one is a user's.
// The board steps are supplied by whoever assembles the runtime (see
// `Lifespan`); without them the server runs with the steps 1 only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vexmoor/auth/google_handoff.hpp"
#include "vexmoor/net/cors.hpp"
#include "vexmoor/net/http_app.hpp"
#include "vexmoor/net/response.hpp"
#include "vexmoor/net/router.hpp"

namespace vexmoor {
class Store;
class Runtime;
}  // namespace vexmoor

namespace vexmoor::app {

class CardNotices;

namespace fs = std::filesystem;
namespace asio = boost::asio;

// What every route reaches. Filled by the lifespan on the loop.
struct AppState {
  std::shared_ptr<Store> store;      // the boot database
  std::shared_ptr<Runtime> runtime;  // the one Runtime
  server::Server* server = nullptr;  // set when the server starts
  fs::path data_dir;                 // where the listen file lives
  // The focus token this server accepts (none in serve-only runs) and the
  // window callback of a desktop process (none without a window).
  std::string expected_focus_token;
  std::function<void()> show_window;
  std::function<void()> quit_window;
  // Shows the window on the card with this id (none without a window).
  std::function<void(const std::string& card_id)> open_card;
  // The cards' desktop notifications (made with the runtime).
  std::shared_ptr<CardNotices> card_notices;
  // The local access key of this server.
  std::string access_key;
  // The desktop Google sign-in slot (memory only: a restart empties it).
  std::shared_ptr<auth::GoogleHandoff> google_handoff = std::make_shared<auth::GoogleHandoff>();
};

// The board's own lifespan steps (2 to 5 at start, 2 to 4 at shutdown).
struct Lifespan {
  std::function<asio::awaitable<void>(server::Server&, AppState&)> start_board;
  std::function<asio::awaitable<void>(server::Server&, AppState&)> stop_board;
};

struct AppOptions {
  std::optional<fs::path> web_dist;          // default: config WEB_DIST
  std::optional<fs::path> data_dir;          // default: config DATA_DIR
  std::optional<std::string> auth_domain;    // default: VITE_FIREBASE_AUTH_DOMAIN
  std::optional<std::string> access_key;     // default: listen::resolve_access_key()
  Lifespan lifespan;
};

inline constexpr std::string_view ACCESS_REFUSED =
    "This board needs its access key: open the address the board printed.";
inline constexpr std::string_view ACCESS_COOKIE_PREFIX = "vexmoor_key_";

// One-line hints of the page routes when the interface is not built.
inline constexpr std::string_view UI_MISSING_DIST =
    "web/dist is missing: build the web interface first (npm run build in web/).";
inline constexpr std::string_view UI_MISSING_INDEX =
    "web/dist/index.html is missing: build the web interface first (npm run build in web/).";

class BoardApp {
 public:
  explicit BoardApp(AppOptions options = {});
  BoardApp(const BoardApp&) = delete;
  BoardApp& operator=(const BoardApp&) = delete;

  server::App http;
  server::Router& router;       // guarded; its guard is set by the sign-in code
  server::Router& live_router;  // open
  server::Router& auth_proxy;   // the sign-in helper proxy mount
  server::Router& web;          // the web interface
  AppState state;
  Lifespan lifespan;
};

std::unique_ptr<BoardApp> create_app(AppOptions options = {});

// Origins allowed to call the API from a browser: the web interface's
// development server, the Firebase auth domain (https) when set, and any
// http(s) origin on localhost or 127.0.0.1 with an optional port.
server::CorsPolicy cors_policy(std::string_view auth_domain);
bool loopback_origin(std::string_view origin);
// The Host names the board answers to (its loopback names, with its port or
// none), so that a page on another name resolving here cannot reach it.
server::HostPolicy host_policy();

// The requests that need the access key: every path under /api/ and /ws/
// but the hand-off post (which carries the hand-off's secret).
bool needs_access_key(server::http::verb method, std::string_view path);
server::AccessPolicy access_policy(std::string key);

// Answers for the billing failures (also when wrapped): 402 and 503.
std::optional<server::Response> billing_failure_response(std::exception_ptr e);

// Hosts the server may bind to.
bool loopback_host(std::string_view host);

// Serve-only mode: choose the port (StopError when none is free), make the
// access key and keep it in "board.key", write the listen file with a new
// focus token and the key in packaged runs, log the address with the key,
// serve until SIGINT,
// SIGTERM or Server::stop(), and delete the listen file afterwards in
// packaged runs (also when serving failed). Returns the exit status.
struct ServeOptions {
  std::string host = "127.0.0.1";
  std::optional<int> port;
  bool frozen = false;
  std::optional<fs::path> data_dir;  // default: config DATA_DIR
  AppOptions app;
  bool handle_signals = true;
  // Called on the loop once requests are being served.
  std::function<void(server::Server&)> on_ready;
};
int serve_only(ServeOptions options);

}  // namespace vexmoor::app
