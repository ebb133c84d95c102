// Pieces for driving a Runtime in tests: a scripted collector, an in-memory
// live socket, and a loop runner that runs the io_context in the test thread.
#pragma once

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "vexmoor/collector/port.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"

#include "temp_dir.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor::testing {

namespace asio = boost::asio;

// Hands out the queued samples in order; an empty queue repeats the last one
// with its time one second later. `fail_next` makes the next calls throw.
class ScriptedCollector : public collector::Collector {
 public:
  Sample take() override {
    std::lock_guard lk(m_);
    ++calls_;
    if (fail_next_ > 0) {
      --fail_next_;
      throw std::runtime_error("collector failed");
    }
    if (!queue_.empty()) {
      last_ = queue_.front();
      queue_.pop_front();
    } else {
      last_.ts += 1.0;
    }
    return last_;
  }
  void push(Sample s) {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(s));
  }
  void fail_next(int n) {
    std::lock_guard lk(m_);
    fail_next_ = n;
  }
  int calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }

 private:
  mutable std::mutex m_;
  std::deque<Sample> queue_;
  Sample last_{};
  int fail_next_ = 0;
  int calls_ = 0;
};

// A live socket that keeps what it is sent. `stall` makes every send hang
// until the socket is aborted; `fail` makes sends throw.
class MemorySocket : public LiveSocket {
 public:
  explicit MemorySocket(asio::io_context& loop) : loop_(loop), gate_(loop) {}

  asio::awaitable<void> accept() override {
    accepted = true;
    co_return;
  }
  asio::awaitable<void> send_text(const std::string& text) override {
    if (aborted) throw std::runtime_error("aborted");
    if (fail) throw std::runtime_error("send failed");
    if (stall) {
      gate_.expires_at(asio::steady_timer::time_point::max());
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
      throw std::runtime_error("aborted while sending");
    }
    sent.push_back(text);
    co_return;
  }
  void abort() override {
    aborted = true;
    gate_.cancel();
  }

  bool accepted = false;
  bool aborted = false;
  bool stall = false;
  bool fail = false;
  std::vector<std::string> sent;

 private:
  asio::io_context& loop_;
  asio::steady_timer gate_;
};

// Runs the loop in this thread until the awaitable finishes (or the time
// runs out, which throws).
template <class T>
T run_on(asio::io_context& loop, asio::awaitable<T> aw,
         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto fut = asio::co_spawn(loop, std::move(aw), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("loop timed out");
    loop.restart();
    loop.run_one_for(std::chrono::milliseconds(20));
  }
  return fut.get();
}

// Runs ready handlers for a while (lets spawned tasks finish).
inline void run_for(asio::io_context& loop, std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    loop.restart();
    loop.run_one_for(std::chrono::milliseconds(5));
  }
}

// Runs `fn` on the loop thread (as a handler) and waits for it.
template <class F>
void on_loop(asio::io_context& loop, F fn) {
  bool done = false;
  asio::post(loop, [&] {
    fn();
    done = true;
  });
  while (!done) {
    loop.restart();
    loop.run_one_for(std::chrono::milliseconds(20));
  }
}

inline void drain(asio::io_context& loop) {
  loop.restart();
  loop.poll();
}

// A runtime on a fresh boot database with a scripted collector, no model and
// one in-memory live client whose earlier messages are cleared.
class RuntimeFixture : public ::testing::Test {
 protected:
  void start_runtime(const std::string& dir_prefix, RuntimeOptions o = {}) {
    vexmoor::platform::unset_env("OPENROUTER_API_KEY");
    vexmoor::platform::set_env("VEXMOOR_CLOUD_URL", "");
    dir = make_temp_dir(dir_prefix);
    boot = std::make_shared<Store>(dir / "boot.db");
    collector = std::make_shared<ScriptedCollector>();
    o.collector = collector;
    o.session_locked = [] { return false; };
    if (!o.clock) o.clock = [this] { return now_s() + clock_skew; };
    rt = std::make_unique<Runtime>(loop, pool.get_executor(), boot, std::move(o));
    sock = std::make_shared<MemorySocket>(loop);
    run_on(loop, rt->register_client(sock));
    drain(loop);
    sock->sent.clear();
  }
  void TearDown() override {
    rt.reset();
    pool.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  asio::io_context loop;
  asio::thread_pool pool{2};
  std::shared_ptr<Store> boot;
  std::shared_ptr<ScriptedCollector> collector;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<MemorySocket> sock;
  // Added to the wall clock the runtime reads.
  double clock_skew = 0.0;
};

}  // namespace vexmoor::testing
