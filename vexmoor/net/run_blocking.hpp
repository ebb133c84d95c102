// Runs a blocking call on a thread pool from a coroutine on the loop.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexmoor::server {

namespace asio = boost::asio;

// Runs `f` on the pool and resumes on the caller's executor with its result
// (or its failure).
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        pool, [fn = std::move(f)]() mutable -> asio::awaitable<void> { fn(); co_return; },
        asio::use_awaitable);
  } else {
    co_return co_await asio::co_spawn(
        pool, [fn = std::move(f)]() mutable -> asio::awaitable<R> { co_return fn(); },
        asio::use_awaitable);
  }
}

}  // namespace vexmoor::server
