// The local HTTP and WebSocket server on Beast and Asio coroutines, and the
// one header that brings in every part of it (router, request, response,
// streaming, WebSocket, cross-origin and Host policies, static files). A
// file that only declares routes can include "vexmoor/net/http_app.hpp"
// instead, which needs neither the loop nor Beast.
//
// Threads: one thread runs the io_context (the event loop): it accepts,
// parses, routes, runs asynchronous handlers and writes every byte. A
// thread pool carries the blocking work: blocking handlers and the guard.
// A connection is a coroutine, not a thread, so hundreds of idle or slow
// clients cost memory only.
//
// A request to a route, step by step:
//   0. with the App's Host policy on: a Host that is not served gets 421
//      (400 when missing), and a WebSocket upgrade from a refused Origin 403;
//   1. header read (header time-out, and a minimum rate once it started),
//      route matched, body limit checked (413 past the route's limit, 1 MiB
//      unless the route says otherwise);
//   2. body read (body time-out and the same minimum rate);
//   3. routes that take a JSON body: a non-empty body that is not JSON gives
//      422 here, before the guard;
//   4. the router's loop guard on the loop, and unless it let the request
//      pass, the guard on a worker thread (either throws HttpError to refuse
//      and may record the user on the Request);
//   5. record validation: a missing body or invalid fields give 422 with
//      `detail` a list of {loc, msg, type};
//   6. the handler: an asynchronous one (returns asio::awaitable<Response>)
//      on the loop, a blocking one (returns Response) on a worker thread,
//      where steps 4 and 5 then also run.
// Failures: HttpError -> its status and {"detail": ...}; then the App's
// exception handlers in order (billing failures, for instance); anything else
// is logged and answers 500 {"detail": "Internal Server Error"}.
//
// Connections: at most `max_connections`, kept below the process's file
// descriptor limit (raised to its hard limit when the server is made). When
// the cap is reached, a new connection takes the place of the one that has
// waited longest for its request, so a client trickling bytes cannot lock
// others out.
//
// Examples (routes are usually added before `Server::listen`):
//   auto& api = app.add_router(/*guarded=*/true);
//   api.set_guard([](Request& r) { if (r.header("authorization").empty())
//                                    throw HttpError(401, "Sign in"); });
//   api.get("/api/health", [](Request&) { return Response::json({{"ok", true}}); });
//   api.post<ChatIn>("/api/chat", [](Request& r, ChatIn in) -> asio::awaitable<Response> {
//     co_return Response::json({{"echo", in.message}}); });
//   api.post("/api/stream", [](Request& r) -> asio::awaitable<Response> {
//     auto& s = r.stream();
//     co_await s.begin(200, {{"Content-Type", "text/event-stream"}});
//     co_await s.write("data: {}\n\n");
//     co_return Response::streamed_marker(); });
//   live.websocket("/ws/live", [](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
//     if (ws->request().query("token").value_or("").empty()) {
//       co_await ws->close(4401); co_return; }
//     co_await ws->accept();
//     co_await ws->send("hello");
//     while (auto m = co_await ws->receive()) {} });
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vexmoor/base/on_worker.hpp"
#include "vexmoor/net/cors.hpp"
#include "vexmoor/net/http_app.hpp"
#include "vexmoor/net/http_error.hpp"
#include "vexmoor/net/request.hpp"
#include "vexmoor/net/response.hpp"
#include "vexmoor/net/response_stream.hpp"
#include "vexmoor/net/router.hpp"
#include "vexmoor/net/static_files.hpp"
#include "vexmoor/net/websocket.hpp"

namespace vexmoor::server {

using tcp = asio::ip::tcp;

struct ServerOptions {
  std::size_t max_header_bytes = 32u << 10;
  std::chrono::seconds header_timeout{10};      // first request's header
  std::chrono::seconds keep_alive_timeout{30};  // idle wait plus next header
  std::chrono::seconds body_timeout{30};
  std::chrono::seconds write_timeout{30};
  std::chrono::seconds shutdown_grace{5};  // in-flight requests at shutdown
  // Once a header or a body has begun, it must keep arriving at this rate
  // after the grace time, or the connection is dropped.
  std::size_t min_receive_rate = 1024;  // bytes per second
  std::chrono::milliseconds receive_grace{3000};
  std::size_t max_connections = 4096;  // capped below the descriptor limit
  std::size_t descriptor_reserve = 128;  // descriptors left for everything else
  std::size_t max_websocket_message = 64u << 10;  // incoming, bytes
  std::size_t worker_threads = 8;
};

class Server {
 public:
  explicit Server(App& app, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  asio::io_context& loop() { return loop_; }
  asio::thread_pool& workers() { return pool_; }
  App& app() { return app_; }
  const ServerOptions& options() const { return options_; }

  // Binds and listens ("localhost" means 127.0.0.1); port 0 picks a free
  // one. Returns the bound port. Throws on failure.
  unsigned short listen(const std::string& host, unsigned short port);
  unsigned short port() const { return port_; }

  // Runs the loop on this thread: start hooks, serving until stop(), then
  // the shutdown (connections drained, stop hooks). Throws when a start
  // hook fails (after running the stop hooks).
  void run();
  // Any thread: stop taking requests and shut down.
  void stop();
  // SIGINT and SIGTERM call stop().
  void stop_on_signals();
  // True once the start hooks finished and requests are being accepted.
  bool serving() const { return serving_; }
  std::size_t connection_count() const { return connections_; }

  // Internal, used by connections.
  struct Conn;

 private:
  asio::awaitable<void> main_task();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<void> shutdown();
  // At the cap: closes the connection that has waited longest for its
  // request; false when every connection is busy.
  bool evict_one();

  App& app_;
  ServerOptions options_;
  asio::io_context loop_{1};
  asio::thread_pool pool_;
  tcp::acceptor acceptor_;
  asio::steady_timer stop_timer_;
  std::unique_ptr<asio::signal_set> signals_;
  unsigned short port_ = 0;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::shared_ptr<std::set<std::shared_ptr<Conn>>> conns_ =
      std::make_shared<std::set<std::shared_ptr<Conn>>>();  // loop only
  std::exception_ptr start_failure_;
};

}  // namespace vexmoor::server
