// A small blocking WebSocket client for tests: every call runs the client's own
// io_context in the test thread for at most the given time, so a test never
// hangs on a silent server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "support/http_test_client.hpp"

namespace vexmoor::testing {

class LiveWsClient {
 public:
  enum class Kind { text, binary, closed, timeout, error };

  struct Frame {
    Kind kind = Kind::timeout;
    std::string text;
    int close_code = 0;  // set when kind == closed
    std::string error;   // set when kind == error
  };

  LiveWsClient() = default;
  LiveWsClient(const LiveWsClient&) = delete;
  LiveWsClient& operator=(const LiveWsClient&) = delete;

  // Sets the kernel receive buffer before connecting (a small one makes a
  // client that stops reading push back on the server quickly).
  void set_receive_buffer(int bytes) { rcvbuf_ = bytes; }

  // The access key the upgrade carries (default: the test key; empty: none).
  void set_access_key(std::string key) { key_ = std::move(key); }

  // Opens the connection and performs the upgrade handshake. Returns false with
  // `error()` set when the upgrade is refused or the connection fails.
  bool connect(std::uint16_t port, const std::string& target,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    bool done = false;
    beast::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.open(asio::ip::tcp::v4(), ec);
    if (!ec && rcvbuf_ > 0) sock.set_option(asio::socket_base::receive_buffer_size(rcvbuf_), ec);
    if (ec) {
      error_ = ec.message();
      return false;
    }
    beast::get_lowest_layer(ws_).expires_after(timeout);
    beast::get_lowest_layer(ws_).async_connect(ep, [&](beast::error_code e) {
      if (e) {
        ec = e;
        done = true;
        return;
      }
      std::string key = key_ ? *key_ : test_access_key();
      ws_.set_option(beast::websocket::stream_base::decorator(
          [key](beast::websocket::request_type& req) {
            if (!key.empty()) req.set(ACCESS_HEADER, key);
          }));
      ws_.async_handshake("127.0.0.1:" + std::to_string(port), target,
                          [&](beast::error_code e2) {
                            ec = e2;
                            done = true;
                          });
    });
    run_until(done, timeout + std::chrono::seconds(1));
    beast::get_lowest_layer(ws_).expires_never();
    if (!done) {
      error_ = "timeout";
      return false;
    }
    if (ec) {
      error_ = ec.message();
      return false;
    }
    ws_.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::client));
    open_ = true;
    return true;
  }

  // Reads the next message, or reports the close, an error or a timeout. A read
  // that timed out stays pending and is picked up by the next call.
  Frame read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    namespace beast = boost::beast;
    if (!open_ && !reading_) {
      Frame f;
      f.kind = closed_code_ ? Kind::closed : Kind::error;
      f.close_code = closed_code_;
      f.error = "not open";
      return f;
    }
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      buf_.clear();
      ws_.async_read(buf_, [this](beast::error_code e, std::size_t) {
        read_ec_ = e;
        read_done_ = true;
      });
    }
    run_until(read_done_, timeout);
    Frame f;
    if (!read_done_) {
      f.kind = Kind::timeout;
      return f;
    }
    reading_ = false;
    if (read_ec_ == beast::websocket::error::closed) {
      open_ = false;
      closed_code_ = ws_.reason().code;
      f.kind = Kind::closed;
      f.close_code = closed_code_;
      return f;
    }
    if (read_ec_) {
      open_ = false;
      f.kind = Kind::error;
      f.error = read_ec_.message();
      return f;
    }
    f.text = beast::buffers_to_string(buf_.data());
    f.kind = ws_.got_text() ? Kind::text : Kind::binary;
    return f;
  }

  // Sends one text message; false when it failed or did not finish in time.
  bool send_text(const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    namespace beast = boost::beast;
    bool done = false;
    beast::error_code ec;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(text), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    run_until(done, timeout);
    return done && !ec;
  }

  void close(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    namespace beast = boost::beast;
    if (!open_) return;
    bool done = false;
    ws_.async_close(beast::websocket::close_code::normal, [&](beast::error_code) { done = true; });
    run_until(done, timeout);
    open_ = false;
  }

  // Drops the TCP connection without a close handshake.
  void abort() {
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws_).socket().close(ec);
    open_ = false;
  }

  bool is_open() const { return open_; }
  const std::string& error() const { return error_; }

 private:
  void run_until(bool& flag, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!flag) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      ioc_.restart();
      ioc_.run_one_for(deadline - now);
    }
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{ioc_};
  boost::beast::flat_buffer buf_;
  boost::beast::error_code read_ec_;
  bool reading_ = false;
  bool read_done_ = false;
  bool open_ = false;
  int closed_code_ = 0;
  int rcvbuf_ = 0;
  std::optional<std::string> key_;
  std::string error_;
};

}  // namespace vexmoor::testing
