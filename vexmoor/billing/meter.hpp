// Metering of model runs: every investigation and desk turn that could use a
// language model runs through `run_billed`.
//
// Without a configured model nothing is metered: the work runs as it is, with
// or without a signed-in user. With a model a signed-in user is required.
// In cloud mode the customer is ensured and the cloud's model proxy meters
// the run (it sees the turn key in the request headers). In direct mode one
// credit is held first and then finalised, failed or released by what the
// model did; without a billing service the run is refused, or runs
// unmetered when metering was switched off (VEXMOOR_BILLING=off).
//
// Each billed call has its own `BilledCall` (turn key and model flags), so
// an unattended investigation that overlaps a chat turn meters each on its
// own. Threads: on the event loop; backend calls run on the worker pool.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>

#include "vexmoor/base/on_worker.hpp"
#include "vexmoor/billing/port.hpp"

namespace vexmoor::billing {

namespace asio = boost::asio;

// One billed call: its turn key and what the model did inside it. The
// investigator marks `tracked` when it reports into the call; otherwise the
// meter reads the investigator-wide flags of MeterPorts.
struct BilledCall {
  std::string source;
  std::string turn_key;
  std::atomic<bool> tracked{false};
  std::atomic<bool> llm_attempted{false};
  std::atomic<bool> llm_ok{false};
};
using BilledCallPtr = std::shared_ptr<BilledCall>;

// What the meter reads and writes of the runtime.
struct MeterPorts {
  // Whether a model would run, and clearing the investigator-wide flags.
  // Unset: no model.
  std::function<bool()> wants_llm;
  std::function<void()> reset_llm_flags;
  // The investigator-wide flags, read for a call the work did not report into.
  std::function<bool()> llm_attempted;
  std::function<bool()> llm_ok;
  // The signed-in user's id ("" when nobody is signed in).
  std::function<std::string()> current_uid;
  // Sets the runtime's current turn key ("" clears it).
  std::function<void(const std::string&)> set_turn_key;
  // The backend, or none; cloud mode; unmetered direct mode.
  std::shared_ptr<BillingPort> billing;
  bool cloud = false;
  bool unmetered = false;
  // The runtime's ensure_customer (unset: BillingDown).
  std::function<asio::awaitable<void>()> ensure_customer;
  // Where the backend's blocking calls run; none: on the calling thread.
  asio::any_io_executor workers;
};

// Runs `work` under metering (type-erased form); `work` receives the call.
asio::awaitable<void> run_billed_void(const MeterPorts& ports, std::string source,
                                      std::string turn_key,
                                      std::function<asio::awaitable<void>(BilledCallPtr)> work);

// Runs `work` under metering and returns its result; failures of `work` pass
// through unchanged (after a held credit was failed).
template <class T>
asio::awaitable<T> run_billed(const MeterPorts& ports, std::string source, std::string turn_key,
                              std::function<asio::awaitable<T>(BilledCallPtr)> work) {
  std::optional<T> out;
  // Named first: GCC 12 destroys by-value temporaries of a co_await
  // expression twice.
  std::function<asio::awaitable<void>(BilledCallPtr)> erased =
      [&out, w = std::move(work)](BilledCallPtr call) -> asio::awaitable<void> {
    asio::awaitable<T> run = w(std::move(call));
    out.emplace(co_await std::move(run));
  };
  asio::awaitable<void> billed =
      run_billed_void(ports, std::move(source), std::move(turn_key), std::move(erased));
  co_await std::move(billed);
  co_return std::move(*out);
}

// The same for work that does not take its call (the investigator-wide
// flags are read then).
template <class T>
asio::awaitable<T> run_billed(const MeterPorts& ports, std::string source, std::string turn_key,
                              std::function<asio::awaitable<T>()> work) {
  std::function<asio::awaitable<T>(BilledCallPtr)> with_call =
      [w = std::move(work)](BilledCallPtr) { return w(); };
  asio::awaitable<T> billed =
      run_billed<T>(ports, std::move(source), std::move(turn_key), std::move(with_call));
  co_return co_await std::move(billed);
}

// The runtime's ensure_customer: once per user id per process, the
// customer and then the sign-up grant ("signup", key "signup-{uid}"), both
// on the workers; the user counts as ensured only after both succeeded.
// Nobody signed in or no backend: BillingDown.
struct CustomerIdentity {
  std::string uid, email, name;
  std::string token;  // the user's ID token for the cloud backend; empty: the current one
};
asio::awaitable<void> ensure_customer_once(std::shared_ptr<BillingPort> port,
                                           CustomerIdentity who, asio::any_io_executor workers,
                                           std::function<bool(const std::string&)> is_ensured,
                                           std::function<void(const std::string&)> mark_ensured);

}  // namespace vexmoor::billing
