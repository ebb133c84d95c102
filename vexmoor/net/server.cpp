/*
 * Runs the server's life on one event loop: binds the listener, runs the start hooks, turns each
 * accepted socket into a session coroutine, then drains the connections and runs the stop hooks.
 * run() spawns main_task(), which parks on a timer; stop() cancels that timer from the loop, and
 * the same coroutine carries on into shutdown(). Accepting, eviction and shutdown share the set of
 * connections without a lock, because they all run on the loop thread. Serving needs a listen()
 * that has succeeded before the start hooks are done.
 */
#include "vexmoor/net/server.hpp"

#include <algorithm>
#include <csignal>

#include "vexmoor/base/observability.hpp"
#include "vexmoor/net/session_io.hpp"
#include "vexmoor/platform/fd.hpp"
#include "vexmoor/platform/limits.hpp"

namespace vexmoor::server {

namespace {

const observability::Logger& slog() {
  static const observability::Logger l("vexmoor.server");
  return l;
}

// The connection cap that leaves `reserve` descriptors to the rest of the
// process (databases, child pipes, outgoing requests, the listener).
std::size_t connection_cap(std::size_t wanted, std::size_t reserve) {
  std::uint64_t limit = platform::raise_open_file_limit();
  if (limit == 0) return wanted;  // no descriptor limit on this system
  // With a reserve of 128, a limit of 1024 leaves 896; a limit of 200 is not above 256, so half of
  // it, 100, is used instead. The 1 below covers a limit of 1, whose half is 0.
  std::uint64_t room = limit > 2 * reserve ? limit - reserve : limit / 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, room)));
}

}  // namespace

// The timer's expiry is the far end of the clock, so the wait on it ends by cancellation.
Server::Server(App& app, ServerOptions options)
    : app_(app),
      options_(options),
      pool_(std::max<std::size_t>(1, options.worker_threads)),
      acceptor_(loop_),
      stop_timer_(loop_, asio::steady_timer::time_point::max()) {
  options_.max_connections = connection_cap(options_.max_connections, options_.descriptor_reserve);
}

Server::~Server() {
  pool_.stop();
  pool_.join();
}

unsigned short Server::listen(const std::string& host, unsigned short port) {
  // make_address parses numeric addresses only; another host name throws here, before the acceptor
  // is opened.
  asio::ip::address addr = host == "localhost" ? asio::ip::address(asio::ip::address_v4::loopback())
                                               : asio::ip::make_address(host);
  tcp::endpoint ep(addr, port);
  acceptor_.open(ep.protocol());
  try {
    platform::keep_from_children(static_cast<std::uintptr_t>(acceptor_.native_handle()));
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
  } catch (...) {
    // Closed again, so that the caller may try another port.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    throw;
  }
  port_ = acceptor_.local_endpoint().port();
  return port_;
}

void Server::stop() {
  // Posted, since the timer may be touched only on the loop thread; the exchange makes repeated
  // calls harmless.
  asio::post(loop_, [this] {
    if (stopping_.exchange(true)) return;
    stop_timer_.cancel();
  });
}

void Server::stop_on_signals() {
  signals_ = std::make_unique<asio::signal_set>(loop_, SIGINT, SIGTERM);
  signals_->async_wait([this](const beast::error_code& ec, int sig) {
    if (ec) return;
    slog().info("shutting down (signal " + std::to_string(sig) + ")");
    stop();
  });
}

void Server::run() {
  asio::co_spawn(loop_, main_task(), [this](std::exception_ptr e) {
    if (e && !start_failure_) start_failure_ = e;
  });
  loop_.run();
  pool_.join();
  if (start_failure_) std::rethrow_exception(start_failure_);
}

asio::awaitable<void> Server::main_task() {
  // Kept for later: co_await is not allowed in a catch block, and shutdown and stop hooks follow a
  // failed start too.
  std::exception_ptr failure;
  try {
    for (const auto& h : app_.start_hooks()) co_await h(*this);
  } catch (...) {
    failure = std::current_exception();
    slog().exception("application startup failed");
  }
  // Nothing else runs on the loop between this check and the wait below. A stop() handled during
  // the hooks is seen here, and a later one finds a wait to cancel.
  if (!failure && !stopping_) {
    serving_ = true;
    asio::co_spawn(loop_, accept_loop(), asio::detached);
    beast::error_code ec;
    co_await stop_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  serving_ = false;
  co_await shutdown();
  for (const auto& h : app_.stop_hooks()) {
    try {
      co_await h(*this);
    } catch (...) {
      slog().exception("shutdown step failed");
    }
  }
  if (signals_) {
    beast::error_code ec;
    signals_->cancel(ec);
  }
  start_failure_ = failure;
  pool_.stop();
  loop_.stop();
}

asio::awaitable<void> Server::shutdown() {
  beast::error_code ec;
  acceptor_.close(ec);
  // Idle keep-alive connections and live sockets end now; requests in flight
  // may finish within the grace period.
  for (auto& c : *conns_) {
    if (c->ws) {
      // Each close gets its own coroutine: a suspension inside this walk would let sessions erase
      // themselves from the set being iterated.
      asio::co_spawn(loop_, [ws = c->ws]() -> asio::awaitable<void> { co_await ws->close(1001); },
                     asio::detached);
    } else if (!c->busy) {
      c->close_now();
    } else {
      c->closing = true;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + options_.shutdown_grace;
  asio::steady_timer t(loop_);
  while (!conns_->empty() && std::chrono::steady_clock::now() < deadline) {
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // With the default grace of 5 s, leftovers are cut at 5 s and waited for until about 6 s.
  for (auto& c : *conns_) c->close_now();
  // Let the aborted coroutines observe their failures.
  while (!conns_->empty() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(1)) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

bool Server::evict_one() {
  std::shared_ptr<Conn> oldest;
  for (const auto& c : *conns_) {
    // An evicted connection stays in the set until its session unwinds; skipping it keeps one slot
    // from being given away twice.
    if (c->phase != Conn::Phase::waiting || c->closing) continue;
    if (!oldest || c->since < oldest->since) oldest = c;
  }
  if (!oldest) return false;
  oldest->closing = true;
  oldest->close_now();
  return true;
}

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor_.is_open() || stopping_) co_return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of file descriptors: make room, and back off instead of spinning.
        evict_one();
        asio::steady_timer t(loop_, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    platform::keep_from_children(static_cast<std::uintptr_t>(sock.native_handle()));
    // With no connection waiting for its request, the newcomer is the one closed.
    if (stopping_ || (connections_ >= options_.max_connections && !evict_one())) {
      sock.close(ec);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(loop_, session(std::move(sock)), [](std::exception_ptr e) {
      if (e) slog().exception("connection failed", e);
    });
  }
}

}  // namespace vexmoor::server
