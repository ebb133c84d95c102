// Routes and routers: path patterns, handler kinds, typed JSON bodies.
//
// Routing: routers are matched in the order they were added to the App, and
// the routes of a router in registration order. A route whose path matches
// but whose method does not gives 405 unless a later route matches fully;
// no path match gives 404. A fallback route that matches the path but not
// the method ends the search: 404, or 405 when an earlier route took the
// path with another method. GET routes also answer HEAD.
//
// Patterns: "/api/incidents/{incident_id}/fine" ({name} is one non-empty
// segment), "/assets/{path:path}" ({name:path} is the rest, possibly empty,
// slashes included). Paths are matched percent-decoded.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vexmoor/base/record_json.hpp"
#include "vexmoor/net/request.hpp"
#include "vexmoor/net/response.hpp"

namespace vexmoor::server {

namespace asio = boost::asio;

class WebSocket;

inline constexpr std::size_t DEFAULT_MAX_BODY = 1u << 20;

using AsyncHandler = std::function<asio::awaitable<Response>(Request&)>;
using BlockingHandler = std::function<Response(Request&)>;
using WebSocketHandler = std::function<asio::awaitable<void>(std::shared_ptr<WebSocket>)>;
// Runs on a worker thread before the handler; throws HttpError to refuse.
using Guard = std::function<void(Request&)>;
// Runs on the event loop before the Guard and must not block: true lets the
// request pass without the Guard, false leaves the decision to the Guard;
// throws HttpError to refuse.
using LoopGuard = std::function<bool(Request&)>;

class PathPattern {
 public:
  explicit PathPattern(std::string pattern);
  // Fills `params` and returns true when `path` matches.
  bool match(std::string_view path, PathParams& params) const;
  const std::string& text() const { return text_; }

 private:
  struct Segment {
    std::string literal;
    std::string param;
    bool rest = false;
  };
  std::string text_;
  std::vector<Segment> segments_;
};

struct Route {
  std::optional<http::verb> method;  // none: any method
  PathPattern pattern;
  AsyncHandler async;
  BlockingHandler blocking;
  WebSocketHandler ws;
  bool reads_json = false;
  std::function<void(Request&)> validate;  // builds body_record; throws RequestValidationError
  std::size_t max_body = DEFAULT_MAX_BODY;
  bool fallback = false;  // a catch-all: another method is "Not Found" (see above)

  Route& set_max_body(std::size_t bytes) {
    max_body = bytes;
    return *this;
  }
  Route& set_fallback(bool on = true) {
    fallback = on;
    return *this;
  }
};

template <class F>
concept AsyncFn = std::is_same_v<std::invoke_result_t<F, Request&>, asio::awaitable<Response>>;
template <class F>
concept BlockingFn = std::is_same_v<std::invoke_result_t<F, Request&>, Response>;

class Router {
 public:
  explicit Router(bool guarded) : guarded_(guarded) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  bool guarded() const { return guarded_; }
  // The guard of a guarded router; empty means open. May be set at any time.
  void set_guard(Guard guard);
  Guard guard() const;
  void set_loop_guard(LoopGuard guard);
  LoopGuard loop_guard() const;

  // Handlers without a body: F(Request&) returning Response (blocking) or
  // asio::awaitable<Response> (asynchronous). `method` none: any method.
  template <class F>
  Route& add(std::optional<http::verb> method, std::string path, F f);
  // Handlers with a JSON body validated into `Body`: F(Request&, Body).
  template <class Body, class F>
  Route& add_json(std::optional<http::verb> method, std::string path, F f);

  template <class F>
  Route& get(std::string p, F f) { return add(http::verb::get, std::move(p), std::move(f)); }
  template <class F>
  Route& post(std::string p, F f) { return add(http::verb::post, std::move(p), std::move(f)); }
  template <class F>
  Route& put(std::string p, F f) { return add(http::verb::put, std::move(p), std::move(f)); }
  template <class F>
  Route& del(std::string p, F f) { return add(http::verb::delete_, std::move(p), std::move(f)); }
  template <class Body, class F>
  Route& post(std::string p, F f) { return add_json<Body>(http::verb::post, std::move(p), std::move(f)); }
  template <class Body, class F>
  Route& put(std::string p, F f) { return add_json<Body>(http::verb::put, std::move(p), std::move(f)); }
  // A JSON body that stays raw (any JSON value; `Request::body_json`).
  template <class F>
  Route& post_json(std::string p, F f);

  // A WebSocket route (never guarded: it authenticates itself).
  Route& websocket(std::string path, WebSocketHandler h);

  const std::deque<Route>& routes() const { return routes_; }

 private:
  Route& push(Route r);
  bool guarded_;
  mutable std::mutex guard_mu_;
  Guard guard_;
  LoopGuard loop_guard_;
  std::deque<Route> routes_;  // stable references
};

template <class F>
Route& Router::add(std::optional<http::verb> method, std::string path, F f) {
  Route r{method, PathPattern(std::move(path))};
  if constexpr (AsyncFn<F>) {
    r.async = std::move(f);
  } else {
    static_assert(BlockingFn<F>, "a handler returns Response or asio::awaitable<Response>");
    r.blocking = std::move(f);
  }
  return push(std::move(r));
}

template <class Body, class F>
Route& Router::add_json(std::optional<http::verb> method, std::string path, F f) {
  Route r{method, PathPattern(std::move(path))};
  r.reads_json = true;
  r.validate = [](Request& req) {
    if (!req.body_json) throw RequestValidationError(detail::missing_body_detail());
    try {
      req.body_record = from_json<Body>(*req.body_json);
    } catch (const ValidationError& e) {
      throw RequestValidationError(e.detail("body"));
    }
  };
  using R = std::invoke_result_t<F, Request&, Body&>;
  if constexpr (std::is_same_v<R, asio::awaitable<Response>>) {
    r.async = [fn = std::move(f)](Request& req) -> asio::awaitable<Response> {
      return fn(req, std::any_cast<Body&>(req.body_record));
    };
  } else {
    static_assert(std::is_same_v<R, Response>, "a handler returns Response or asio::awaitable<Response>");
    r.blocking = [fn = std::move(f)](Request& req) -> Response {
      return fn(req, std::any_cast<Body&>(req.body_record));
    };
  }
  return push(std::move(r));
}

template <class F>
Route& Router::post_json(std::string p, F f) {
  Route& r = add(http::verb::post, std::move(p), std::move(f));
  r.reads_json = true;
  r.validate = [](Request& req) {
    if (!req.body_json) throw RequestValidationError(detail::missing_body_detail());
  };
  return r;
}

}  // namespace vexmoor::server
