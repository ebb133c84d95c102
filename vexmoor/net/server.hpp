// The local HTTP and WebSocket server: routing, handlers, errors, streaming,
// static files and cross-origin headers, on Beast and Asio coroutines.
//
// Threads: one thread runs the io_context (the event loop): it accepts,
// parses, routes, runs asynchronous handlers and writes every byte. A
// thread pool carries the blocking work: blocking handlers and the guard.
// A connection is a coroutine, not a thread, so hundreds of idle or slow
// clients cost memory only.
//
// Routing: routers are matched in the order they were added to the App, and
// the routes of a router in registration order. A route whose path matches
// but whose method does not gives 405 unless a later route matches fully;
// no path match gives 404. GET routes also answer HEAD.
//
// Patterns: "/api/incidents/{incident_id}/fine" ({name} is one non-empty
// segment), "/assets/{path:path}" ({name:path} is the rest, possibly empty,
// slashes included). Paths are matched percent-decoded.
//
// A request to a route, step by step:
//   1. header read (header time-out), route matched, body limit checked
//      (413 past the route's limit, 1 MiB unless the route says otherwise);
//   2. body read (body time-out);
//   3. routes that take a JSON body: a non-empty body that is not JSON gives
//      422 here, before the guard;
//   4. the router's guard, on a worker thread (it throws HttpError to refuse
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
//     co_return Response::streamed(); });
//   live.websocket("/ws/live", [](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
//     if (ws->request().query("token").value_or("").empty()) {
//       co_await ws->close(4401); co_return; }
//     co_await ws->accept();
//     co_await ws->send("hello");
//     while (auto m = co_await ws->receive()) {} });
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "vexmoor/base/models.hpp"

namespace vexmoor::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

using Headers = std::vector<std::pair<std::string, std::string>>;
using PathParams = std::map<std::string, std::string, std::less<>>;

inline constexpr std::size_t DEFAULT_MAX_BODY = 1u << 20;

// ------------------------------------------------------------------ errors

// A refusal a handler (or the guard) throws: the status and {"detail": detail}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, json::value detail, Headers headers = {});
  HttpError(int status, std::string_view detail, Headers headers = {})
      : HttpError(status, json::value(json::string(detail)), std::move(headers)) {}
  HttpError(int status, const char* detail, Headers headers = {})
      : HttpError(status, std::string_view(detail), std::move(headers)) {}
  int status() const { return status_; }
  const json::value& detail() const { return detail_; }
  const Headers& headers() const { return headers_; }

 private:
  int status_;
  json::value detail_;
  Headers headers_;
};

// 422: `detail` is the list of field errors ({loc, msg, type}).
class RequestValidationError : public std::runtime_error {
 public:
  explicit RequestValidationError(json::array detail)
      : std::runtime_error("request validation failed"), detail_(std::move(detail)) {}
  const json::array& detail() const { return detail_; }

 private:
  json::array detail_;
};

// ------------------------------------------------------------------ response

struct Response {
  int status = 200;
  Headers headers;  // Content-Type among them
  std::string body;
  std::optional<fs::path> file;  // when set, the file's bytes are the body
  bool streamed = false;          // the handler answered through Request::stream()

  static Response json(const json::value& value, int status = 200);
  // {"detail": detail}
  static Response error(int status, json::value detail);
  static Response error(int status, std::string_view detail) {
    return error(status, json::value(json::string(detail)));
  }
  static Response error(int status, const char* detail) { return error(status, std::string_view(detail)); }
  static Response text(std::string body, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response html(std::string body, int status = 200);
  static Response redirect(std::string location, int status = 307);
  // The file with the content type of its extension (or the one given).
  static Response file_response(fs::path path, std::string content_type = {});
  // Returned by a handler that answered through its stream.
  static Response streamed_marker();

  Response& set_header(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

// Content type of a file name's extension ("text/html; charset=utf-8", ...);
// "application/octet-stream" when unknown.
std::string content_type_for(const fs::path& path);

// ------------------------------------------------------------------ streaming

// A chunked response written while the handler runs. Used on the loop.
// Writes go out at once (no buffering, Nagle off). After the client went
// away every call returns false and sends nothing.
class ResponseStream {
 public:
  ResponseStream(beast::tcp_stream& stream, unsigned version, bool keep_alive, Headers extra,
                 std::chrono::steady_clock::duration write_timeout, bool head_only);

  // Status line and headers; once. Cross-origin headers are added.
  asio::awaitable<bool> begin(int status, Headers headers);
  // One piece of the body; begins with 200 first if needed. Empty data is
  // skipped.
  asio::awaitable<bool> write(std::string_view data);
  // The closing chunk; also sent by the server when the handler returns.
  asio::awaitable<void> end();

  bool started() const { return started_; }
  bool ended() const { return ended_; }
  bool failed() const { return failed_; }
  bool keep_alive() const { return keep_alive_ && !failed_; }

 private:
  beast::tcp_stream& stream_;
  unsigned version_;
  bool keep_alive_;
  Headers extra_;
  std::chrono::steady_clock::duration write_timeout_;
  bool head_only_;
  bool started_ = false, ended_ = false, failed_ = false;
};

// ------------------------------------------------------------------ request

class Request {
 public:
  http::request<http::string_body> msg;  // as received
  std::string path;                      // percent-decoded
  std::string raw_query;                 // after "?", still encoded
  PathParams params;                     // from the route pattern
  tcp::endpoint remote;
  std::optional<json::value> body_json;  // parsed body of JSON routes
  std::any body_record;                  // validated record of typed routes
  std::any user;                         // whatever the guard records

  http::verb method() const { return msg.method(); }
  std::string_view method_string() const { return msg.method_string(); }
  std::string_view target() const { return msg.target(); }
  const std::string& body() const { return msg.body(); }
  // A header's value ("" when absent); names are case-insensitive.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // First value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> query(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> query_params() const;
  // Fields of an application/x-www-form-urlencoded body.
  std::vector<std::pair<std::string, std::string>> form() const;
  std::optional<std::string> form_field(std::string_view name) const;
  // A path parameter; throws std::out_of_range when the route has none.
  const std::string& param(std::string_view name) const;

  // The response stream; only inside asynchronous handlers.
  ResponseStream& stream();
  bool has_stream() const { return stream_ != nullptr; }
  void _set_stream(ResponseStream* s) { stream_ = s; }

 private:
  ResponseStream* stream_ = nullptr;
};

// ------------------------------------------------------------------ websocket

// One WebSocket connection. All calls on the loop except `post`.
// Sends are queued per connection and written one after another, so several
// senders keep their order; `send` resumes once its message is written.
class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  using Stream = websocket::stream<beast::tcp_stream>;
  WebSocket(Stream stream, Request request);
  ~WebSocket();

  const Request& request() const { return request_; }
  Request& request() { return request_; }

  // Completes the upgrade; throws on failure. A second call does nothing.
  asio::awaitable<void> accept();
  bool accepted() const { return accepted_; }
  // Closes with the code; a socket not yet accepted is accepted first, so
  // the client sees the code (e.g. 4401) rather than a failed upgrade.
  asio::awaitable<void> close(std::uint16_t code = 1000, std::string reason = {});
  // Queues a text message and waits until it is written; false when the
  // connection failed or is closing.
  asio::awaitable<bool> send(std::string text);
  // Queues a text message without waiting; callable from any thread.
  void post(std::string text);
  // The next text message; nullopt when the peer closed, a read failed or a
  // frame that is not text arrived.
  asio::awaitable<std::optional<std::string>> receive();
  // Breaks the connection now: pending reads and sends fail.
  void abort();
  bool is_open() const { return accepted_ && !broken_ && !closing_; }

 private:
  struct Item;
  void enqueue(std::shared_ptr<Item> item);
  asio::awaitable<void> drain();

  Stream ws_;
  Request request_;
  asio::any_io_executor exec_;
  bool accepted_ = false, broken_ = false, closing_ = false, writing_ = false;
  std::deque<std::shared_ptr<Item>> queue_;
};

// ------------------------------------------------------------------ routes

using AsyncHandler = std::function<asio::awaitable<Response>(Request&)>;
using BlockingHandler = std::function<Response(Request&)>;
using WebSocketHandler = std::function<asio::awaitable<void>(std::shared_ptr<WebSocket>)>;
// Runs on a worker thread before the handler; throws HttpError to refuse.
using Guard = std::function<void(Request&)>;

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

  Route& set_max_body(std::size_t bytes) {
    max_body = bytes;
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
  std::deque<Route> routes_;  // stable references
};

// ------------------------------------------------------------------ CORS

struct CorsPolicy {
  bool enabled = false;
  std::vector<std::string> allow_origins;          // exact origins
  std::function<bool(std::string_view)> allow_origin_if;  // further origins
  bool allow_credentials = true;
  std::string allow_methods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
  int max_age = 600;

  bool allowed(std::string_view origin) const;
};

// ------------------------------------------------------------------ app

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

// ------------------------------------------------------------------ server

struct ServerOptions {
  std::size_t max_header_bytes = 32u << 10;
  std::chrono::seconds header_timeout{10};      // first request's header
  std::chrono::seconds keep_alive_timeout{30};  // idle wait plus next header
  std::chrono::seconds body_timeout{30};
  std::chrono::seconds write_timeout{30};
  std::chrono::seconds shutdown_grace{5};  // in-flight requests at shutdown
  std::size_t max_connections = 4096;      // further ones are closed at once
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
  asio::awaitable<void> serve_websocket(beast::tcp_stream stream,
                                        http::request<http::string_body> req, const Route& route,
                                        PathParams params, std::shared_ptr<Conn> conn);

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

// ------------------------------------------------------------------ helpers

// Runs `f` on the pool and resumes on the caller's executor with its result
// (or its failure).
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        pool, [fn = std::move(f)]() mutable -> asio::awaitable<void> { fn(); co_return; },
        asio::use_awaitable);
  } else {
    co_return co_await asio::co_spawn(
        pool, [fn = std::move(f)]() mutable -> asio::awaitable<R> { co_return fn(); },
        asio::use_awaitable);
  }
}

// A folder of static files. `resolve` gives the regular file that a decoded
// URL path (without the leading "/") names inside the folder after every
// symbolic link is resolved, or nothing (outside the folder, missing, not a
// regular file, NUL bytes).
//
// Answers are remembered for up to a second (a rebuilt interface is seen
// within that time), so that a busy page costs no file system calls.
class StaticDir {
 public:
  explicit StaticDir(fs::path root);
  std::optional<fs::path> resolve(std::string_view relative) const;
  const fs::path& root() const { return root_; }
  bool exists() const { return !root_.empty(); }

 private:
  std::optional<fs::path> resolve_uncached(std::string_view relative) const;
  struct Cache;
  fs::path root_;  // canonical; empty when the folder does not exist
  std::shared_ptr<Cache> cache_;
};

// Percent-decodes `s` ('+' kept as is); nullopt on a malformed escape.
std::optional<std::string> percent_decode(std::string_view s);

// ------------------------------------------------------------------ router templates

namespace detail {
json::array json_invalid_detail();
json::array missing_body_detail();
}  // namespace detail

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
