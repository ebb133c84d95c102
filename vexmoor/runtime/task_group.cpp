/*
 * Runs coroutines on one io_context and tracks them until they end. `spawn` gives each task a
 * cancellation signal and a place in the count; its completion handler takes both back and wakes
 * `wait` when the count reaches zero. The mutex, signals and count sit in a State held by shared
 * pointer, so a handler that fires after the group is gone still finds valid memory and sees
 * `closed`.
 */
#include "vexmoor/runtime/task_group.hpp"

#include <exception>

#include "vexmoor/base/observability.hpp"

namespace vexmoor {

namespace {

constexpr std::size_t NAMES_KEPT = 64;

const observability::Logger& log() {
  static const observability::Logger l = observability::get_logger("runtime");
  return l;
}

}  // namespace

bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;  // any other kind
  }
}

TaskGroup::TaskGroup(asio::io_context& loop)
    : loop_(loop), st_(std::make_shared<State>()), idle_(loop) {}

TaskGroup::~TaskGroup() {
  std::lock_guard lk(st_->mu);
  st_->closed = true;
}

void TaskGroup::spawn(std::string name, asio::awaitable<void> task, bool record) {
  std::shared_ptr<State> st = st_;
  std::list<asio::cancellation_signal>::iterator sig;
  {
    std::lock_guard lk(st->mu);
    if (st->closed) return;
    if (record) {
      st->names.push_back(name);
      // The 65th name pushes out the oldest.
      if (st->names.size() > NAMES_KEPT) st->names.erase(st->names.begin());
    }
    // List nodes never move, so the bound slot, the handler's iterator and the pointers `cancel`
    // collects stay valid while other tasks come and go.
    sig = st->signals.emplace(st->signals.end());
    // Counted before the coroutine is launched, so a `wait` begun right after `spawn` does not
    // miss it.
    ++st->count;
  }
  // A task that has not begun when the group closes never begins.
  auto body = [](std::shared_ptr<State> st, asio::awaitable<void> t) -> asio::awaitable<void> {
    {
      std::lock_guard lk(st->mu);
      if (st->closed) co_return;
    }
    co_await std::move(t);
  };
  asio::co_spawn(loop_, body(st, std::move(task)),
                 asio::bind_cancellation_slot(
                     sig->slot(), [this, st, sig, name = std::move(name)](std::exception_ptr e) {
                       bool idle = false, closed = false;
                       {
                         std::lock_guard lk(st->mu);
                         st->signals.erase(sig);
                         idle = --st->count == 0;
                         closed = st->closed;
                       }
                       if (e && !is_cancellation(e)) log().exception("task " + name + " failed", e);
                       // `idle_` belongs to the group, so it is left alone once the group has
                       // closed.
                       if (idle && !closed) idle_.cancel();
                     }));
}

void TaskGroup::post(std::function<void()> fn) {
  std::shared_ptr<State> st = st_;
  asio::post(loop_, [st, fn = std::move(fn)] {
    {
      std::lock_guard lk(st->mu);
      if (st->closed) return;
    }
    fn();
  });
}

void TaskGroup::cancel() {
  // Emitted outside the lock: a cancelled task may end, and erase its
  // signal, before emit returns.
  std::vector<asio::cancellation_signal*> sigs;
  {
    std::lock_guard lk(st_->mu);
    for (auto& s : st_->signals) sigs.push_back(&s);
  }
  for (auto* s : sigs) s->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TaskGroup::wait() {
  while (size() > 0) {
    // The timer does not run out by itself: a cancel wakes it, and the loop checks the count again
    // because a task may have been added meanwhile.
    idle_.expires_at(asio::steady_timer::time_point::max());
    co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::size_t TaskGroup::size() const {
  std::lock_guard lk(st_->mu);
  return st_->count;
}

std::vector<std::string> TaskGroup::started() const {
  std::lock_guard lk(st_->mu);
  return st_->names;
}

}  // namespace vexmoor
