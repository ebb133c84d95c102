// A route as a named handler: `bind_runtime(runtime, handler)` makes the
// router's callable from a function of the runtime, the request and (for a
// route with a JSON body) the body, taking the runtime at the moment of each
// request (503 while the board is starting, as `runtime_of` does).
#pragma once

#include <functional>
#include <utility>

#include <boost/asio.hpp>

#include "vexmoor/net/request.hpp"
#include "vexmoor/net/response.hpp"

namespace vexmoor {

class Runtime;

namespace api {

template <class... Body>
auto bind_runtime(std::function<Runtime&()> runtime,
                  boost::asio::awaitable<server::Response> (*handler)(Runtime&, server::Request&,
                                                                      Body...)) {
  // A coroutine of its own, so the runtime is taken when the request runs.
  return [runtime = std::move(runtime), handler](
             server::Request& r, Body... in) -> boost::asio::awaitable<server::Response> {
    boost::asio::awaitable<server::Response> run = handler(runtime(), r, std::move(in)...);
    co_return co_await std::move(run);
  };
}

template <class... Body>
auto bind_runtime(std::function<Runtime&()> runtime,
                  server::Response (*handler)(Runtime&, server::Request&, Body...)) {
  return [runtime = std::move(runtime), handler](server::Request& r, Body... in) {
    return handler(runtime(), r, std::move(in)...);
  };
}

}  // namespace api
}  // namespace vexmoor
