// One WebSocket connection as handlers use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vexmoor/net/request.hpp"

namespace vexmoor::server {

namespace asio = boost::asio;

// All calls on the loop except `post`. Sends are queued per connection and
// written one after another, so several senders keep their order; `send`
// resumes once its message is written. Each message goes out as one frame.
class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  struct Impl;  // the stream and the send queue, in the server's sources
  explicit WebSocket(std::unique_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  const Request& request() const;
  Request& request();

  // Completes the upgrade; throws on failure. A second call does nothing.
  asio::awaitable<void> accept();
  bool accepted() const;
  // Closes with the code; a socket not yet accepted is accepted first, so
  // the client sees the code (e.g. 4401) rather than a failed upgrade.
  asio::awaitable<void> close(std::uint16_t code = 1000, std::string reason = {});
  // Queues a text message and waits until it is written; false when the
  // connection failed or is closing.
  asio::awaitable<bool> send(std::string text);
  // Queues a text message without waiting; callable from any thread.
  void post(std::string text);
  // The next text message; nullopt when the peer closed, a read failed, a
  // frame that is not text arrived or the message passed the size limit
  // (the socket is then closed with 1009).
  asio::awaitable<std::optional<std::string>> receive();
  // Breaks the connection now: pending reads and sends fail.
  void abort();
  bool is_open() const;

 private:
  struct Item;
  void enqueue(std::shared_ptr<Item> item);
  asio::awaitable<void> drain();

  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmoor::server
