// Runs a blocking call on a worker thread and resumes the awaiting coroutine
// on its own executor with the result (or the exception): the one way the
// loop hands work to the pool.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>

namespace vexmoor {

// Not a coroutine itself: the work and its result travel in handlers, posted
// to the pool and back to the awaiting coroutine's executor. Without workers
// the call runs in place (and still resumes through the executor). Pass a
// named function object where it owns anything: GCC 12 destroys a lambda
// temporary inside a co_await expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> on_worker(boost::asio::any_io_executor workers,
                                                          F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [workers](auto handler, F fn) {
          auto ex = asio::get_associated_executor(handler);
          auto work = [handler = std::move(handler), fn = std::move(fn), ex]() mutable {
            std::exception_ptr e;
            try {
              fn();
            } catch (...) {
              e = std::current_exception();
            }
            // The failure moves to the loop: the last reference, and with it
            // the failure's destruction, stays on the thread that reads it.
            // Until the post has returned it counts as the loop's work: the
            // post wakes the loop after unlocking, and a loop that ran out of
            // work could end and destroy its context under this thread.
            auto busy = asio::make_work_guard(ex);
            asio::post(ex, [handler = std::move(handler), e = std::move(e)]() mutable {
              std::move(handler)(e);
            });
          };
          if (workers) asio::post(workers, std::move(work));
          else work();
        },
        asio::use_awaitable, std::move(f));
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        [workers](auto handler, F fn) {
          auto ex = asio::get_associated_executor(handler);
          auto work = [handler = std::move(handler), fn = std::move(fn), ex]() mutable {
            std::exception_ptr e;
            std::optional<R> r;
            try {
              r.emplace(fn());
            } catch (...) {
              e = std::current_exception();
            }
            auto busy = asio::make_work_guard(ex);  // as above
            asio::post(ex, [handler = std::move(handler), e = std::move(e),
                            r = std::move(r)]() mutable {
              std::move(handler)(e, r ? std::move(*r) : R{});
            });
          };
          if (workers) asio::post(workers, std::move(work));
          else work();
        },
        asio::use_awaitable, std::move(f));
  }
}

}  // namespace vexmoor
