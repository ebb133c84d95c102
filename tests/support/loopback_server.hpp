// A small HTTP server on 127.0.0.1 for tests, standing in for outside
// services (key server, model service, billing, cloud).
//
// It binds port 0, runs its own io_context on its own thread, answers every
// request (any method, any path) through a handler callback and records the
// requests it saw. Answers can carry any status, headers and body, be delayed
// (without blocking other connections), be streamed in chunks (chunked
// transfer encoding, each chunk after its own delay, e.g. server-sent
// events), or drop the connection without an answer. The destructor stops
// the server and joins its thread.
//
//   LoopbackServer server([](const LoopbackRequest& r) {
//     return LoopbackResponse::json(R"({"ok":true})");
//   });
//   http::get(server.url("/v1/thing"));
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "vexmoor/base/text.hpp"

namespace vexmoor::testing {

struct LoopbackRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target up to "?"
  std::string query;   // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (case-insensitive name).
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (text::iequals_ascii(k, name)) return v;
    return std::nullopt;
  }

  // Value of a query parameter (raw, not percent-decoded).
  std::optional<std::string> query_param(std::string_view name) const {
    std::string_view q = query;
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view item = q.substr(0, amp);
      auto eq = item.find('=');
      if (item.substr(0, eq) == name)
        return std::string(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
    return std::nullopt;
  }
};

struct LoopbackResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::chrono::milliseconds delay{0};               // before the answer starts
  // When non-empty, the body is ignored and these are sent one by one with
  // chunked transfer encoding, each after `chunk_delay`.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  bool drop = false;  // close the connection without answering (after `delay`)

  static LoopbackResponse json(std::string body, int status = 200) {
    LoopbackResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static LoopbackResponse text(std::string body, int status = 200) {
    LoopbackResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "text/plain; charset=utf-8";
    return r;
  }
  LoopbackResponse& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

class LoopbackServer {
 public:
  using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;

  explicit LoopbackServer(Handler handler = {})
      : handler_(std::move(handler)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        work_(boost::asio::make_work_guard(io_)) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~LoopbackServer() { stop(); }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Stops accepting, closes open connections and joins the thread.
  void stop() {
    if (stopped_.exchange(true)) return;
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path_and_query) const {
    return base_url() + std::string(path_and_query);
  }

  void set_handler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  std::vector<LoopbackRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Requests whose path equals `path`.
  std::size_t request_count(std::string_view path) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        requests_.begin(), requests_.end(), [&](const LoopbackRequest& r) { return r.path == path; }));
  }
  void clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  // Waits until at least `n` requests were seen; false on time-out.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  // In loopback_server.cpp, compiled once for every program that uses it.
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LoopbackRequest> requests_;
};

}  // namespace vexmoor::testing
