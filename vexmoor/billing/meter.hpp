// Metering of model runs: every investigation and desk turn that could use a
// language model runs through `run_billed`.
//
// Without a configured model nothing is metered: the work runs as it is, with
// or without a signed-in user. With a model, a signed-in user is required and
// the run is tagged with its turn key for its duration; the billing backend
// that holds and settles credits is not part of this build, so a metered run
// is refused with BillingDown ("billing is not configured").
//
// Threads: on the event loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio.hpp>


namespace vexmoor::billing {

namespace asio = boost::asio;

// What the meter reads and writes of the runtime.
struct MeterPorts {
  // The investigator's flags: whether a model would run, and clearing what
  // the last run recorded. Unset: no model.
  std::function<bool()> wants_llm;
  std::function<void()> reset_llm_flags;
  // The signed-in user's id ("" when nobody is signed in).
  std::function<std::string()> current_uid;
  // Sets the runtime's current turn key ("" clears it).
  std::function<void(const std::string&)> set_turn_key;
};

// Runs `work` under metering (type-erased form).
asio::awaitable<void> run_billed_void(const MeterPorts& ports, std::string source,
                                      std::string turn_key,
                                      std::function<asio::awaitable<void>()> work);

// Runs `work` under metering and returns its result; failures of `work` pass
// through unchanged.
template <class T>
asio::awaitable<T> run_billed(const MeterPorts& ports, std::string source, std::string turn_key,
                              std::function<asio::awaitable<T>()> work) {
  std::optional<T> out;
  // Named first: GCC 12 destroys by-value temporaries of a co_await
  // expression twice.
  std::function<asio::awaitable<void>()> erased = [&out,
                                                   w = std::move(work)]() -> asio::awaitable<void> {
    asio::awaitable<T> run = w();
    out.emplace(co_await std::move(run));
  };
  asio::awaitable<void> billed =
      run_billed_void(ports, std::move(source), std::move(turn_key), std::move(erased));
  co_await std::move(billed);
  co_return std::move(*out);
}

}  // namespace vexmoor::billing
