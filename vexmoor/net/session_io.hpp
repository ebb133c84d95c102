// The server's own sources only: the Beast side of connections, response
// streams and WebSockets.
#pragma once

#include <chrono>
#include <deque>
#include <memory>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "vexmoor/net/message.hpp"
#include "vexmoor/net/server.hpp"

namespace vexmoor::server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct ResponseStream::Impl {
  beast::tcp_stream& stream;
  unsigned version;
  bool keep_alive;
  Headers extra;
  std::chrono::steady_clock::duration write_timeout;
  bool head_only;
  bool started = false, ended = false, failed = false;
};

struct WebSocket::Impl {
  Impl(beast::tcp_stream stream, Request req, std::size_t max)
      : ws(std::move(stream)), request(std::move(req)), exec(ws.get_executor()), max_message(max) {}
  websocket::stream<beast::tcp_stream> ws;
  Request request;
  asio::any_io_executor exec;
  std::size_t max_message;
  bool accepted = false, broken = false, closing = false, writing = false;
  std::deque<std::shared_ptr<Item>> queue;
};

struct Server::Conn {
  // What the connection is doing; only connections waiting for (or
  // receiving) a request may be evicted at the cap.
  enum class Phase { waiting, busy, websocket };
  tcp::socket* socket = nullptr;  // raw socket of the connection (loop only)
  std::shared_ptr<WebSocket> ws;
  Phase phase = Phase::waiting;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  bool busy = false;
  bool closing = false;
  void close_now() {
    beast::error_code ec;
    if (ws) ws->abort();
    if (socket && socket->is_open()) {
      socket->shutdown(tcp::socket::shutdown_both, ec);
      socket->close(ec);
    }
  }
};

}  // namespace vexmoor::server
