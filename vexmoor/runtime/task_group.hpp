// The coroutines the runtime starts, owned as one group: `cancel` asks every
// one of them to stop (a terminal cancellation) and `wait` suspends until
// the last has ended, so the runtime can be let go without a task resuming
// into it later.
//
// Threads: `spawn` and `post` may be called from any thread (the task runs
// on the loop); `cancel` and `wait` on the loop only.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio.hpp>

namespace vexmoor {

namespace asio = boost::asio;

// The failure is the operation_aborted a cancelled wait ends with.
bool is_cancellation(std::exception_ptr failure);

class TaskGroup {
 public:
  explicit TaskGroup(asio::io_context& loop);
  // Closes the group: a task or handler that has not started yet never runs.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on the loop. A failure other than the group's own
  // cancellation is logged under `name`. `record` adds the name to
  // `started()`.
  void spawn(std::string name, asio::awaitable<void> task, bool record = true);
  // Runs `fn` on the loop, unless the group has closed by then.
  void post(std::function<void()> fn);
  // Every running task is cancelled; new ones are still accepted.
  void cancel();
  // Suspends until no task of the group is left.
  asio::awaitable<void> wait();

  // Expires when the group goes: a task that outlived `wait` (started after
  // it) checks this before touching its owner again.
  std::weak_ptr<const void> lifetime() const { return life_; }

  std::size_t size() const;
  // The recorded names (the most recent 64), oldest first.
  std::vector<std::string> started() const;

 private:
  struct State {
    mutable std::mutex mu;
    bool closed = false;
    std::list<asio::cancellation_signal> signals;
    std::size_t count = 0;
    std::vector<std::string> names;
  };
  asio::io_context& loop_;
  std::shared_ptr<State> st_;
  asio::steady_timer idle_;  // cancelled when the count falls to zero
  std::shared_ptr<const int> life_ = std::make_shared<const int>(0);
};

}  // namespace vexmoor
