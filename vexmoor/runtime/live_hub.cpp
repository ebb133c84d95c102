#include "vexmoor/runtime/live_hub.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

namespace vexmoor {

// One live client: its transport, its outgoing queue, the sends under way
// and the watchdog that bounds their progress.
struct LiveHub::Client {
  Client(std::shared_ptr<LiveSocket> s, asio::io_context& loop, std::string u)
      : sock(std::move(s)), uid(std::move(u)),
        window(std::max<std::size_t>(1, sock->sends_in_flight())), watchdog(loop) {}
  std::shared_ptr<LiveSocket> sock;
  std::string uid;  // whose data it may be sent; empty: everyone's
  std::size_t window;
  std::deque<std::shared_ptr<const std::string>> queue;  // not started yet
  std::size_t sending = 0;                                // started, not finished
  bool dead = false;
  std::uint64_t send_seq = 0;  // which arming the watchdog is for
  asio::steady_timer watchdog;
};

LiveHub::LiveHub(asio::io_context& loop, TaskGroup& tasks, double send_timeout_s,
                 std::size_t queue_max)
    : loop_(loop), tasks_(tasks), send_timeout_s_(send_timeout_s), queue_max_(queue_max) {}

LiveHub::~LiveHub() {
  for (auto& [_, c] : sockets_) {
    c->dead = true;
    c->watchdog.cancel();
  }
}

void LiveHub::remember_loop() {
  if (loop_.get_executor().running_in_this_thread()) loop_known_ = true;
}

asio::awaitable<void> LiveHub::register_client(std::shared_ptr<LiveSocket> ws,
                                               std::function<std::string()> first,
                                               std::string uid) {
  remember_loop();
  co_await ws->accept();
  auto c = std::make_shared<Client>(ws, loop_, std::move(uid));
  sockets_[ws.get()] = c;
  client_count_ = sockets_.size();
  // Queued before yielding, so it is this client's first message.
  enqueue(c, std::make_shared<const std::string>(first()));
}

void LiveHub::drop(const std::shared_ptr<LiveSocket>& ws) {
  auto it = sockets_.find(ws.get());
  if (it == sockets_.end()) return;
  auto c = it->second;
  drop_client(c, false);
}

void LiveHub::drop_client(const std::shared_ptr<Client>& c, bool abort_socket) {
  auto it = sockets_.find(c->sock.get());
  if (it != sockets_.end() && it->second == c) sockets_.erase(it);
  client_count_ = sockets_.size();
  if (c->dead) return;
  c->dead = true;
  c->queue.clear();
  c->watchdog.cancel();
  if (abort_socket) c->sock->abort();
}

void LiveHub::broadcast(const json::object& payload, const std::string& audience) {
  if (!loop_.get_executor().running_in_this_thread()) {
    schedule_broadcast(payload, audience);
    return;
  }
  if (sockets_.empty()) return;
  std::vector<std::shared_ptr<Client>> snapshot;
  snapshot.reserve(sockets_.size());
  for (auto& [_, c] : sockets_)
    if (audience.empty() || c->uid.empty() || c->uid == audience) snapshot.push_back(c);
  if (snapshot.empty()) return;
  auto text = std::make_shared<const std::string>(dump_json(payload));
  for (auto& c : snapshot) enqueue(c, text);
}

void LiveHub::broadcast_each(const std::function<json::object(const std::string& uid)>& make) {
  std::map<std::string, std::vector<std::shared_ptr<Client>>> by_user;
  for (auto& [_, c] : sockets_) by_user[c->uid].push_back(c);
  for (auto& [uid, clients] : by_user) {
    auto text = std::make_shared<const std::string>(dump_json(make(uid)));
    for (auto& c : clients) enqueue(c, text);
  }
}

bool LiveHub::idle() const {
  for (const auto& [_, c] : sockets_)
    if (c->sending > 0 || !c->queue.empty()) return false;
  return true;
}

void LiveHub::schedule_broadcast(json::object payload, std::string audience) {
  if (!loop_known_) return;
  tasks_.post([this, p = std::move(payload), a = std::move(audience)] { broadcast(p, a); });
}

void LiveHub::enqueue(const std::shared_ptr<Client>& c, std::shared_ptr<const std::string> text) {
  if (c->dead) return;
  // The bound counts what is not yet sent: the queue and all but one of the
  // sends under way (with one send at a time, the queue alone).
  const std::size_t waiting = c->queue.size() + (c->sending > 0 ? c->sending - 1 : 0);
  if (waiting >= queue_max_) {
    // A client this far behind has stopped reading.
    drop_client(c, true);
    return;
  }
  c->queue.push_back(std::move(text));
  start_sends(c);
}

void LiveHub::start_sends(const std::shared_ptr<Client>& c) {
  while (!c->dead && !c->queue.empty() && c->sending < c->window) {
    auto text = std::move(c->queue.front());
    c->queue.pop_front();
    if (c->sending == 0) arm_watchdog(c);
    ++c->sending;
    tasks_.spawn("live-writer", send_one(c, std::move(text)), false);
  }
}

void LiveHub::arm_watchdog(const std::shared_ptr<Client>& c) {
  std::uint64_t seq = ++c->send_seq;
  c->watchdog.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(send_timeout_s_)));
  std::weak_ptr<Client> weak = c;
  std::weak_ptr<const void> life = tasks_.lifetime();
  c->watchdog.async_wait([this, weak, seq, life](boost::system::error_code ec) {
    auto cl = weak.lock();
    if (ec || !cl || life.expired() || cl->dead || cl->send_seq != seq) return;
    // No send finished within the bound: the client is not reading.
    drop_client(cl, true);
  });
}

asio::awaitable<void> LiveHub::send_one(std::shared_ptr<Client> c,
                                        std::shared_ptr<const std::string> text) {
  std::weak_ptr<const void> life = tasks_.lifetime();
  bool failed = false;
  if (!c->dead) {
    try {
      co_await c->sock->send_text(*text);
    } catch (...) {
      failed = true;
    }
  }
  if (life.expired()) co_return;
  --c->sending;
  if (c->dead) co_return;
  if (failed) {
    drop_client(c, true);
    co_return;
  }
  if (c->sending > 0) {
    arm_watchdog(c);  // the next send under way gets the full bound
  } else {
    ++c->send_seq;  // disarms a watchdog that already fired into the queue
    c->watchdog.cancel();
  }
  start_sends(c);
}

}  // namespace vexmoor
