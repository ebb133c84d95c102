#include "vexmoor/billing/meter.hpp"

#include "vexmoor/billing/errors.hpp"

namespace vexmoor::billing {

namespace {

// Clears the turn key however the metered part ends.
struct TurnKeyGuard {
  const MeterPorts& ports;
  ~TurnKeyGuard() {
    if (ports.set_turn_key) ports.set_turn_key("");
  }
};

}  // namespace

asio::awaitable<void> run_billed_void(const MeterPorts& ports, std::string source,
                                      std::string turn_key,
                                      std::function<asio::awaitable<void>()> work) {
  if (ports.reset_llm_flags) ports.reset_llm_flags();
  if (!ports.wants_llm || !ports.wants_llm()) {
    asio::awaitable<void> run = work();
    co_await std::move(run);
    co_return;
  }
  const std::string uid = ports.current_uid ? ports.current_uid() : std::string();
  if (uid.empty()) throw BillingDown("Nobody is signed in");
  if (ports.set_turn_key) ports.set_turn_key(turn_key);
  TurnKeyGuard guard{ports};
  // No billing backend is available to ensure the customer or hold a credit.
  throw BillingDown("Billing is not configured");
}

}  // namespace vexmoor::billing
