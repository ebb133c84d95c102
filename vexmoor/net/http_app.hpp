// The application a server serves: routers in matching order, the
// cross-origin and Host policies, exception handlers and lifespan hooks.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vexmoor/net/cors.hpp"
#include "vexmoor/net/router.hpp"

namespace vexmoor::server {

// Turns a failure into a response, or declines with nullopt.
using ExceptionHandler = std::function<std::optional<Response>(std::exception_ptr)>;
class Server;
// A lifespan step; it gets the server for its loop and worker pool.
using Hook = std::function<asio::awaitable<void>(Server&)>;

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Routers in matching order.
  Router& add_router(bool guarded);
  const std::deque<Router>& routers() const { return routers_; }

  CorsPolicy cors;
  // With `hosts.enabled`, requests naming another Host are refused, and so
  // are WebSocket upgrades from an Origin the cross-origin policy refuses.
  HostPolicy hosts;
  // With `access.enabled`, the requests it covers (WebSocket upgrades
  // included) need its key; checked before the body is read.
  AccessPolicy access;
  // Tried in order after HttpError and request validation.
  void add_exception_handler(ExceptionHandler h) { exception_handlers_.push_back(std::move(h)); }
  const std::vector<ExceptionHandler>& exception_handlers() const { return exception_handlers_; }

  // Lifespan: start hooks run on the loop, in order, before the first
  // request is accepted; stop hooks run in order after the server stopped
  // taking requests and the connections ended.
  void on_start(Hook h) { start_hooks_.push_back(std::move(h)); }
  void on_stop(Hook h) { stop_hooks_.push_back(std::move(h)); }
  // Steps that need nothing from the server.
  void on_start(std::function<asio::awaitable<void>()> h) {
    on_start(Hook([f = std::move(h)](Server&) { return f(); }));
  }
  void on_stop(std::function<asio::awaitable<void>()> h) {
    on_stop(Hook([f = std::move(h)](Server&) { return f(); }));
  }
  const std::vector<Hook>& start_hooks() const { return start_hooks_; }
  const std::vector<Hook>& stop_hooks() const { return stop_hooks_; }

 private:
  std::deque<Router> routers_;
  std::vector<ExceptionHandler> exception_handlers_;
  std::vector<Hook> start_hooks_, stop_hooks_;
};

// The response for a failure: HttpError, RequestValidationError, the App's
// handlers, else a logged 500.
Response response_for_exception(const App& app, std::exception_ptr e, const Request* req);

// The route for a request: the first full match, else whether some route
// matched the path with another method (405, with the methods for Allow).
struct RouteMatch {
  const Route* route = nullptr;
  const Router* router = nullptr;
  PathParams params;
  bool method_mismatch = false;
  std::string allow;
};
RouteMatch match_route(const App& app, std::string_view path, http::verb method, bool upgrade);

}  // namespace vexmoor::server
