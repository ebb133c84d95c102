#include "vexmoor/billing/meter.hpp"

#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/billing/cloud.hpp"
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

void log_step(std::string_view event, const std::string& uid, const std::string& turn_key,
              const std::string& debit_id, const std::string& source) {
  observability::log_event({.event = event,
                            .uid = uid,
                            .turn_id = turn_key,
                            .debit_id = debit_id,
                            .source = source});
}

std::string id_of(const json::object& o) {
  auto it = o.find("id");
  if (it == o.end()) return {};
  const json::value& v = it->value();
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return {};
  return json::serialize(v);
}

}  // namespace

asio::awaitable<void> run_billed_void(const MeterPorts& ports, std::string source,
                                      std::string turn_key,
                                      std::function<asio::awaitable<void>(BilledCallPtr)> work) {
  auto call = std::make_shared<BilledCall>();
  call->source = source;
  call->turn_key = turn_key;

  // 1. No model: nothing to meter, no sign-in needed.
  if (ports.reset_llm_flags) ports.reset_llm_flags();
  if (!ports.wants_llm || !ports.wants_llm()) {
    asio::awaitable<void> run = work(call);
    co_await std::move(run);
    co_return;
  }
  // 2. A model run needs a signed-in user.
  const std::string uid = ports.current_uid ? ports.current_uid() : std::string();
  if (uid.empty()) throw BillingDown("Nobody is signed in");
  // 3. The turn key lives exactly as long as the billed part.
  if (ports.set_turn_key) ports.set_turn_key(turn_key);
  TurnKeyGuard guard{ports};

  auto ensure = [&ports]() -> asio::awaitable<void> {
    if (!ports.ensure_customer) throw BillingDown("Billing is not configured");
    asio::awaitable<void> e = ports.ensure_customer();
    co_await std::move(e);
  };

  // 4. Cloud: the model proxy meters the run.
  if (ports.cloud) {
    asio::awaitable<void> e = ensure();
    co_await std::move(e);
    asio::awaitable<void> run = work(call);
    co_await std::move(run);
    co_return;
  }
  // 5. Direct without a billing service.
  if (!ports.billing) {
    if (!ports.unmetered) throw BillingDown("Billing is not configured");
    asio::awaitable<void> run = work(call);
    co_await std::move(run);
    co_return;
  }
  {
    asio::awaitable<void> e = ensure();
    co_await std::move(e);
  }

  // 6. Hold one credit.
  std::shared_ptr<BillingPort> port = ports.billing;
  auto hold = [port, uid, turn_key, source] {
    return port->debit(uid, std::string(config::LLM_SKU), "hold", turn_key,
                       json::object{{"source", source}});
  };
  asio::awaitable<json::object> held = on_worker(ports.workers, hold);
  const std::string hold_id = id_of(co_await std::move(held));
  log_step("hold", uid, turn_key, hold_id, source);

  auto settle_failed = [port, hold_id, turn_key] {
    return port->finalize_debit(hold_id, turn_key + ":fail", 0, 0, true);
  };

  // 7. The work; a failure fails the hold and passes on.
  std::exception_ptr failure;
  try {
    asio::awaitable<void> run = work(call);
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!hold_id.empty()) {
      asio::awaitable<json::object> f = on_worker(ports.workers, settle_failed);
      co_await std::move(f);
      log_step("debit_failed", uid, turn_key, hold_id, source);
    }
    std::rethrow_exception(failure);
  }

  // 8. Settle by what the model did.
  if (hold_id.empty()) co_return;
  const bool tracked = call->tracked.load();
  const bool attempted = tracked ? call->llm_attempted.load()
                                 : (ports.llm_attempted && ports.llm_attempted());
  const bool ok = tracked ? call->llm_ok.load() : (ports.llm_ok && ports.llm_ok());
  if (attempted && ok) {
    auto fin = [port, hold_id, turn_key] {
      return port->finalize_debit(hold_id, turn_key + ":fin", 0, 0, false);
    };
    asio::awaitable<json::object> f = on_worker(ports.workers, fin);
    co_await std::move(f);
    log_step("debit_finalized", uid, turn_key, hold_id, source);
  } else if (attempted) {
    asio::awaitable<json::object> f = on_worker(ports.workers, settle_failed);
    co_await std::move(f);
    log_step("debit_failed", uid, turn_key, hold_id, source);
  } else {
    auto rel = [port, hold_id, turn_key] { return port->release_debit(hold_id, turn_key + ":rel"); };
    asio::awaitable<json::object> f = on_worker(ports.workers, rel);
    co_await std::move(f);
    log_step("debit_released", uid, turn_key, hold_id, source);
  }
}

asio::awaitable<void> ensure_customer_once(std::shared_ptr<BillingPort> port,
                                           CustomerIdentity who, asio::any_io_executor workers,
                                           std::function<bool(const std::string&)> is_ensured,
                                           std::function<void(const std::string&)> mark_ensured) {
  if (who.uid.empty()) throw BillingDown("Nobody is signed in");
  if (is_ensured && is_ensured(who.uid)) co_return;
  if (!port) throw BillingDown("Billing is not configured");
  auto customer = [port, who] {
    CallerToken as(who.token);
    return port->ensure_customer(who.uid, who.email, who.name);
  };
  asio::awaitable<json::object> c = on_worker(workers, customer);
  co_await std::move(c);
  auto signup = [port, uid = who.uid, token = who.token] {
    CallerToken as(token);
    return port->grant(uid, "signup", "signup-" + uid);
  };
  asio::awaitable<json::object> g = on_worker(workers, signup);
  co_await std::move(g);
  if (mark_ensured) mark_ensured(who.uid);
}

}  // namespace vexmoor::billing
