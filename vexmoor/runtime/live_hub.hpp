// The live clients: each has its own bounded outgoing queue drained by its
// own writer, so a client that stops reading never holds up the sampling
// loop or the other clients. A client whose sends make no progress for the
// send bound, or whose queue overflows its bound, is dropped.
//
// A socket that keeps its own line of sends gets several at once (its
// `sends_in_flight`): each send then costs the loop no round trip of its
// own, so a "sample" behind a burst of desk updates is not held up by one
// loop turn per message ahead of it.
//
// Threads: the clients and their queues belong to the event loop;
// `broadcast` and `schedule_broadcast` may be called from any thread (they
// hand the message over to the loop).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio.hpp>

#include "vexmoor/base/record_json.hpp"
#include "vexmoor/runtime/task_group.hpp"

namespace vexmoor {

// The transport under one live client (the server's WebSocket, or a test
// double). Used on the event loop only.
class LiveSocket {
 public:
  virtual ~LiveSocket() = default;
  // Completes the upgrade; throws when it fails.
  virtual asio::awaitable<void> accept() = 0;
  // Sends one text message; throws when it fails. `text` stays alive until
  // the send completes.
  virtual asio::awaitable<void> send_text(const std::string& text) = 0;
  // How many sends may be under way at once. Above 1 the socket promises
  // to put the messages on the wire in the order their sends started.
  virtual std::size_t sends_in_flight() const { return 1; }
  // Breaks the connection at once: a pending send or read then fails.
  virtual void abort() = 0;
};

class LiveHub {
 public:
  LiveHub(asio::io_context& loop, TaskGroup& tasks, double send_timeout_s, std::size_t queue_max);
  ~LiveHub();

  // Captures the event loop when called on it; does nothing elsewhere.
  void remember_loop();
  // The loop has been captured (broadcasts from other threads go through).
  void mark_loop_known() { loop_known_ = true; }
  bool loop_known() const { return loop_known_; }

  // Event loop: accepts the connection, adds it and queues `first()` for it
  // before anything else. A client of a user (`uid`) is sent only that
  // user's messages and those for everyone; one without is sent all.
  asio::awaitable<void> register_client(std::shared_ptr<LiveSocket> ws,
                                        std::function<std::string()> first,
                                        std::string uid = {});
  // Removes the client; an absent client is no error.
  void drop(const std::shared_ptr<LiveSocket>& ws);
  // Event loop: queues the payload, as one JSON text, for every client in
  // order (with an `audience`, for that user's clients only); never waits
  // for a client. Elsewhere it hands over like schedule_broadcast.
  void broadcast(const json::object& payload, const std::string& audience = {});
  // Event loop: one message per user among the clients, made by `make(uid)`
  // ("" for the clients of no particular user).
  void broadcast_each(const std::function<json::object(const std::string& uid)>& make);
  // Any thread, never waits: hands the broadcast to the event loop; dropped
  // while the loop has not been captured yet.
  void schedule_broadcast(json::object payload, std::string audience = {});
  // Event loop: every queue is empty and no send is in flight.
  bool idle() const;
  std::size_t client_count() const { return client_count_; }

 private:
  struct Client;
  void enqueue(const std::shared_ptr<Client>& c, std::shared_ptr<const std::string> text);
  // Starts sends from the queue while the socket takes more.
  void start_sends(const std::shared_ptr<Client>& c);
  asio::awaitable<void> send_one(std::shared_ptr<Client> c, std::shared_ptr<const std::string> text);
  // The send bound starts again (something was sent or a send started).
  void arm_watchdog(const std::shared_ptr<Client>& c);
  void drop_client(const std::shared_ptr<Client>& c, bool abort_socket);

  asio::io_context& loop_;
  TaskGroup& tasks_;
  double send_timeout_s_;
  std::size_t queue_max_;
  std::atomic<bool> loop_known_{false};
  std::unordered_map<LiveSocket*, std::shared_ptr<Client>> sockets_;
  std::atomic<std::size_t> client_count_{0};
};

}  // namespace vexmoor
