/*
 * Assembles the board's HTTP application and runs it in serve-only mode. The BoardApp constructor
 * sets the origin, host and access-key policies, mounts the open routes, the sign-in proxy and the
 * web interface, and registers the start and stop hooks. The guarded API routes are added
 * afterwards by `mount_board`. `serve_only` settles the key, creates and mounts the board, binds a
 * port and then runs until stopped. Hooks and handlers refer to the AppState inside the BoardApp,
 * so that object must outlive the server.
 */
#include "vexmoor/app/app.hpp"

#include <cctype>
#include <cstdio>

#include "vexmoor/app/board_assembly.hpp"
#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/auth/helper_proxy.hpp"
#include "vexmoor/auth/signin_routes.hpp"
#include "vexmoor/billing/errors.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/net/http_errors.hpp"
#include "vexmoor/app/listen.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/net/server.hpp"

namespace vexmoor::app {

using server::Request;
using server::Response;

bool loopback_host(std::string_view host) {
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

bool loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.rfind("http://", 0) == 0) rest = origin.substr(7);
  else if (origin.rfind("https://", 0) == 0) rest = origin.substr(8);
  else return false;
  for (std::string_view name : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    if (rest.rfind(name, 0) != 0) continue;
    std::string_view port = rest.substr(name.size());
    if (port.empty()) return true;
    // A port is 1 to 65535; longer digit runs would wrap or overflow.
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
    unsigned value = 0;
    for (char c : port.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Five digits give at most 99999, so `:70000` is read whole and refused here, as is `:0`.
    return value >= 1 && value <= 65535;
  }
  return false;
}

server::CorsPolicy cors_policy(std::string_view auth_domain) {
  server::CorsPolicy p;
  p.enabled = true;
  p.allow_origins = {"http://localhost:5173", "http://127.0.0.1:5173"};
  std::string domain = config::trim(auth_domain);
  if (!domain.empty()) p.allow_origins.push_back("https://" + domain);
  p.allow_origin_if = loopback_origin;
  // Browsers reject a wildcard origin on requests with credentials, so the allowed origins have to
  // stay explicit.
  p.allow_credentials = true;
  return p;
}

server::HostPolicy host_policy() {
  server::HostPolicy p;
  p.enabled = true;
  // A Host header writes an IPv6 address in brackets, unlike the bare `::1` that `loopback_host`
  // compares.
  p.names = {"localhost", "127.0.0.1", "[::1]"};
  return p;
}

bool needs_access_key(server::http::verb method, std::string_view path) {
  // Method and path must both match: a GET on the same path still needs the key.
  if (method == server::http::verb::post && path == "/api/auth/desktop-google") return false;
  return path.rfind("/api/", 0) == 0 || path.rfind("/ws/", 0) == 0;
}

server::AccessPolicy access_policy(std::string key) {
  server::AccessPolicy p;
  p.enabled = true;
  p.key = std::move(key);
  p.header = std::string(listen::ACCESS_HEADER);
  p.cookie_prefix = std::string(ACCESS_COOKIE_PREFIX);
  p.covers = needs_access_key;
  p.refusal = std::string(ACCESS_REFUSED);
  return p;
}

std::optional<Response> billing_failure_response(std::exception_ptr e) {
  switch (billing::find_billing_failure(e)) {
    case billing::BillingFailure::out_of_credits:
      return Response::error(402, http_errors::OUT_OF_CREDITS);
    case billing::BillingFailure::billing_down:
      return Response::error(503, http_errors::BILLING_DOWN);
    case billing::BillingFailure::none:
      break;
  }
  // An empty result means the exception is no billing failure and has no answer here.
  return std::nullopt;
}

namespace {

// Written without the leading slash because the page route compares them with its captured path,
// which has none; the fallback routes put the slash back.
const std::string_view REFUSED_PREFIXES[] = {"api/", "ws/", "auth/", "__/"};

void mount_web(server::Router& web, const fs::path& web_dist) {
  auto dist = std::make_shared<server::StaticDir>(web_dist);
  // Checked once, at mounting: an interface built later is served only after the board is created
  // again.
  if (!dist->exists()) {
    // Nothing built: only the root answers, with a hint.
    web.get("/", [](Request&) {
      return Response::json({{"ok", true}, {"bind", "localhost:8765"}, {"ui", UI_MISSING_DIST}});
    });
    return;
  }
  auto assets = std::make_shared<server::StaticDir>(web_dist / "assets");
  // A missing asset is a 404 and does not fall through to the page route, which would answer a
  // script request with HTML.
  web.get("/assets/{path:path}", [assets](Request& r) -> asio::awaitable<Response> {
    if (auto f = assets->resolve(r.param("path"))) co_return Response::file_response(*f);
    co_return Response::error(404, "Not Found");
  });
  // Unknown paths under the refused prefixes are "Not Found" for every
  // method, not 405 because the page route below takes GET.
  for (auto prefix : REFUSED_PREFIXES)
    web.get("/" + std::string(prefix) + "{rest:path}", [](Request&) {
         return Response::error(404, "Not Found");
       }).set_fallback();
  // The page's public Firebase settings, read at start so one build of the
  // page serves a real project and the local Auth emulator alike.
  web.get("/web-config.json", [](Request&) {
    const config::Config& c = config::current();
    std::string project = c.VITE_FIREBASE_PROJECT_ID.empty() ? auth::resolve_project_id()
                                                             : c.VITE_FIREBASE_PROJECT_ID;
    std::string emulator = config::env(auth::EMULATOR_HOST_SETTING);
    // A refusal clears the emulator host, so the page is not pointed at an emulator that the
    // server's own check turned down.
    if (!auth::emulator_startup_refusal().empty()) emulator.clear();
    return Response::json({{"apiKey", c.VITE_FIREBASE_API_KEY},
                           {"authDomain", c.VITE_FIREBASE_AUTH_DOMAIN},
                           {"projectId", project},
                           {"appId", c.VITE_FIREBASE_APP_ID},
                           {"authEmulatorHost", emulator}});
  });
  // A built file wins; any other path, such as `/settings`, gets index.html, so reloading a page
  // address still loads the interface.
  web.get("/{full_path:path}", [dist](Request& r) -> asio::awaitable<Response> {
    const std::string& full_path = r.param("full_path");
    // This route matches the refused prefixes too and would otherwise answer an unknown API path
    // with the index page.
    for (auto prefix : REFUSED_PREFIXES)
      if (full_path.rfind(prefix, 0) == 0) co_return Response::error(404, "Not Found");
    if (!full_path.empty())
      if (auto f = dist->resolve(full_path)) co_return Response::file_response(*f);
    if (auto index = dist->resolve("index.html")) co_return Response::file_response(*index);
    co_return Response::json({{"ok", true}, {"ui", UI_MISSING_INDEX}});
  });
}

// POST /api/access: behind the key itself, so reaching it proves the key;
// the answer sets it as this board's cookie, which the page's own requests
// (its socket included) then carry without script access to it.
void mount_access(server::Router& live, AppState& state) {
  live.post("/api/access", [&state](Request&) {
    Response r = Response::json({{"ok", true}});
    // Browsers share cookies between the ports of one host, so the port is part of the name: on
    // 8765 it is `vexmoor_key_8765`, and two boards do not overwrite each other's key. The start
    // hook sets `state.server`.
    const unsigned short port = state.server ? state.server->port() : 0;
    r.set_header("Set-Cookie", std::string(ACCESS_COOKIE_PREFIX) + std::to_string(port) + "=" +
                                   state.access_key + "; Path=/; HttpOnly; SameSite=Strict");
    // The answer carries the key in its cookie, so no cache may keep it.
    r.set_header("Cache-Control", "no-store");
    return r;
  });
}

void mount_auth_proxy(server::Router& proxy, std::optional<std::string> auth_domain) {
  // A domain given in the options is fixed here; without one, the configuration is read each time
  // the proxy calls this function.
  auth::install_firebase_auth_proxy(proxy, [auth_domain] {
    return auth_domain ? *auth_domain : config::current().VITE_FIREBASE_AUTH_DOMAIN;
  });
}

}  // namespace

// Members are initialised in the order they are declared, so `http` exists before its routers are
// added. `web` must stay the last router, or its catch-all page route would take paths meant for
// the others.
BoardApp::BoardApp(AppOptions options)
    : router(http.add_router(true)),
      live_router(http.add_router(false)),
      auth_proxy(http.add_router(false)),
      web(http.add_router(false)),
      lifespan(std::move(options.lifespan)) {
  const config::Config& cfg = config::current();
  state.data_dir = options.data_dir.value_or(cfg.DATA_DIR);
  http.cors = cors_policy(options.auth_domain.value_or(cfg.VITE_FIREBASE_AUTH_DOMAIN));
  http.hosts = host_policy();
  // Settled once: the policy gets a copy and the cookie route reads the state, so both use the
  // same key.
  state.access_key = options.access_key ? *options.access_key : listen::resolve_access_key();
  http.access = access_policy(state.access_key);
  http.add_exception_handler(billing_failure_response);
  mount_access(live_router, state);
  auth::add_signin_routes(live_router, *state.google_handoff);
  mount_auth_proxy(auth_proxy, options.auth_domain);
  mount_web(web, options.web_dist.value_or(cfg.WEB_DIST));

  http.on_start([this](server::Server& s) -> asio::awaitable<void> {
    observability::setup_logging();
    // Set before `start_board` is awaited, so the board's own steps already find the server on the
    // state.
    state.server = &s;
    if (lifespan.start_board) co_await lifespan.start_board(s, state);
  });
  http.on_stop([this](server::Server& s) -> asio::awaitable<void> {
    // Goes first, so the file no longer announces this address while the board is closing.
    listen::delete_listen_file(state.data_dir);
    if (lifespan.stop_board) co_await lifespan.stop_board(s, state);
  });
}

std::unique_ptr<BoardApp> create_app(AppOptions options) {
  return std::make_unique<BoardApp>(std::move(options));
}

int serve_only(ServeOptions o) {
  fs::path data_dir = o.data_dir.value_or(config::current().DATA_DIR);
  // Outside the try block: a failure to find a port reaches the caller as an exception, while
  // later failures are reported and become status 1.
  int port = listen::resolve_serve_port(o.host, o.port, o.frozen);
  // A port chosen from the free ones (not the system's pick) may be taken by
  // another program between the choice and the bind.
  const bool chosen = !o.frozen && (!o.port || *o.port > 0);

  auto log = observability::get_logger("vexmoor.app");
  int status = 0;
  try {
    if (!o.app.data_dir) o.app.data_dir = data_dir;
    // Resolved here and put back into the options, so the key file, the board and the logged
    // address carry the same key.
    const std::string key = o.app.access_key ? *o.app.access_key : listen::resolve_access_key();
    o.app.access_key = key;
    listen::write_key_file(key, data_dir);
    // The board itself: the runtime's lifespan and the API's routes.
    if (!o.app.lifespan.start_board && !o.app.lifespan.stop_board)
      o.app.lifespan = board_lifespan();
    // `o.app` is moved from here; `key` and `data_dir` are separate copies because they are still
    // needed below.
    auto board = create_app(std::move(o.app));
    mount_board(*board);
    server::Server srv(board->http);
    // One attempt and up to 20 retries. When 8765 is taken, `choose_port` is asked again with
    // 8766. Another error, a packaged run or a requested port 0 ends the loop at the first
    // failure.
    for (int retries = 20;; --retries) {
      try {
        port = srv.listen(o.host, static_cast<unsigned short>(port));
        break;
      } catch (const boost::system::system_error& e) {
        if (!chosen || retries == 0 || e.code() != boost::asio::error::address_in_use) throw;
        port = listen::choose_port(o.host, port + 1);
      }
    }
    // A packaged serve-only run publishes where it listens. It does not hold
    // the token itself, so focus requests to it are refused.
    if (o.frozen)
      listen::write_listen_file(o.host, port, listen::new_focus_token(), data_dir, key);
    if (o.handle_signals) srv.stop_on_signals();
    observability::setup_logging();
    if (o.on_ready) {
      // Capturing `o` by reference holds because `srv.run()` blocks below while this function's
      // parameter is alive.
      board->http.on_start([&o](server::Server& s) -> asio::awaitable<void> {
        o.on_ready(s);
        co_return;
      });
    }
    // The one place the key is shown: the owner opens this address.
    log.info("Vexmoor serving on " + listen::keyed_url(listen::base_url(o.host, srv.port()), key));
    srv.run();
    log.info("Vexmoor stopped");
  } catch (const std::exception& e) {
    observability::report_unhandled("serve", std::current_exception());
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    status = 1;
  }
  // The stop hook deletes this file too, but a failure before the server runs never reaches that
  // hook.
  if (o.frozen) listen::delete_listen_file(data_dir);
  return status;
}

}  // namespace vexmoor::app
