// The runtime's task group: what stop cancels and waits for, and what never
// runs once the group has gone.
#include "vexmoor/runtime/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime_harness.hpp"

namespace vexmoor {
namespace {

using namespace std::chrono_literals;

// Waits on a timer for `d`; records whether it ran to its end.
asio::awaitable<void> sleeper(std::chrono::steady_clock::duration d, std::atomic<int>& ended,
                              std::atomic<int>& finished) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{ended};
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
  ++finished;
}

asio::awaitable<void> failing() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom");
}

TEST(TaskGroup, CancelEndsEveryTaskAndWaitReturnsOnceTheLastHasEnded) {
  asio::io_context loop;
  TaskGroup group(loop);
  std::atomic<int> ended{0}, finished{0};
  group.spawn("long-a", sleeper(1h, ended, finished));
  group.spawn("long-b", sleeper(1h, ended, finished));
  group.spawn("short", sleeper(1ms, ended, finished), false);
  group.spawn("fails", failing());
  testing::run_for(loop, 50ms);
  EXPECT_EQ(finished, 1);  // the short one
  EXPECT_EQ(group.size(), 2u);
  EXPECT_EQ(group.started(), (std::vector<std::string>{"long-a", "long-b", "fails"}));

  auto stop = [&]() -> asio::awaitable<void> {
    group.cancel();
    co_await group.wait();
  };
  testing::run_on(loop, stop(), 5s);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(finished, 1);  // the cancelled ones never got past their wait

  // Waiting on an empty group returns at once; new tasks are still taken.
  testing::run_on(loop, group.wait(), 1s);
  group.spawn("after", sleeper(1ms, ended, finished));
  testing::run_for(loop, 30ms);
  EXPECT_EQ(finished, 2);
}

TEST(TaskGroup, NothingQueuedRunsOnceTheGroupHasGone) {
  asio::io_context loop;
  std::atomic<int> ended{0}, finished{0}, posted{0};
  std::weak_ptr<const void> life;
  {
    TaskGroup group(loop);
    life = group.lifetime();
    EXPECT_FALSE(life.expired());
    group.spawn("queued", sleeper(1ms, ended, finished));
    // From another thread, as sign-ins hand work to the loop.
    std::thread t([&] { group.post([&] { ++posted; }); });
    t.join();
  }
  EXPECT_TRUE(life.expired());
  testing::run_for(loop, 50ms);
  EXPECT_EQ(posted, 0);
  EXPECT_EQ(finished, 0);
}

}  // namespace
}  // namespace vexmoor
