/*
 * Runs a piece of work under the metering that the ports call for, and ensures the billing
 * customer beforehand. `run_billed_void` picks the route: plain work, cloud, unmetered, or a hold
 * that is taken before the work and settled after it by what the model did. `Hold` carries the id
 * and turn key through that last route, and `run_held` fixes its order. Backend calls block, so
 * they go through `on_worker`, and the coroutine resumes with their answer.
 */
#include "vexmoor/billing/meter.hpp"

#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/billing/cloud.hpp"
#include "vexmoor/billing/errors.hpp"

namespace vexmoor::billing {

namespace {

// Clears the turn key however the metered part ends.
struct TurnKeyGuard {
  // A reference, so the ports must outlive the guard, which sits in the coroutine frame of
  // `run_billed_void`.
  const MeterPorts& ports;
  // Runs on a normal return and on an exception alike. Destructors are noexcept by default, so a
  // throw from `set_turn_key` here would end the process.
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

// A string id is returned as it is and a number is serialized, so 42 becomes "42". A missing or
// null id gives "", which `run_held` takes to mean that there is no hold to settle.
std::string id_of(const json::object& o) {
  auto it = o.find("id");
  if (it == o.end()) return {};
  const json::value& v = it->value();
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return {};
  return json::serialize(v);
}

}  // namespace

namespace {

asio::awaitable<void> ensure_customer_of(const MeterPorts& ports) {
  if (!ports.ensure_customer) throw BillingDown("Billing is not configured");
  // The awaitable gets a name before it is awaited, here and in the rest of the file, for the
  // compiler reason given in `run_billed`; don't fold the two lines into one.
  asio::awaitable<void> e = ports.ensure_customer();
  co_await std::move(e);
}

// One credit's hold and how it ends: a run the model did ends it as a debit,
// one it failed fails it, one that never reached the model releases it.
struct Hold {
  const MeterPorts& ports;
  std::string uid;
  std::string turn_key;
  std::string source;
  std::string id;

  asio::awaitable<void> take() {
    std::shared_ptr<BillingPort> port = ports.billing;
    // The lambda copies the port and the strings, so the worker thread never reaches into this
    // Hold and the backend stays alive during the call.
    auto hold = [port, uid = uid, turn_key = turn_key, source = source] {
      // The bare turn key is the idempotency key of the hold, and each way of ending it adds its
      // own suffix. Turn "t7" holds with "t7" and ends with "t7:fin", "t7:fail" or "t7:rel", so
      // the calls can't be mistaken for each other.
      return port->debit(uid, std::string(config::LLM_SKU), "hold", turn_key,
                         json::object{{"source", source}});
    };
    asio::awaitable<json::object> held = on_worker(ports.workers, hold);
    id = id_of(co_await std::move(held));
    log_step("hold", uid, turn_key, id, source);
  }

  asio::awaitable<void> fail() {
    auto failed = [port = ports.billing, id = id, turn_key = turn_key] {
      return port->finalize_debit(id, turn_key + ":fail", 0, 0, true);
    };
    asio::awaitable<json::object> f = on_worker(ports.workers, failed);
    co_await std::move(f);
    log_step("debit_failed", uid, turn_key, id, source);
  }

  // Called only after the work returned without throwing. Attempted and ok finalizes the debit,
  // attempted but not ok fails it, and not attempted releases it whatever ok says.
  asio::awaitable<void> settle(const BilledCall& call) {
    // Read once, so both flags come from the same source: the call's own when it was tracked, else
    // the investigator-wide ones. An unset port function counts as false, which leads to a
    // release.
    const bool tracked = call.tracked.load();
    const bool attempted = tracked ? call.llm_attempted.load()
                                   : (ports.llm_attempted && ports.llm_attempted());
    const bool ok = tracked ? call.llm_ok.load() : (ports.llm_ok && ports.llm_ok());
    if (attempted && !ok) {
      asio::awaitable<void> failed = fail();
      co_await std::move(failed);
      co_return;
    }
    std::shared_ptr<BillingPort> port = ports.billing;
    if (attempted) {
      auto fin = [port, id = id, turn_key = turn_key] {
        return port->finalize_debit(id, turn_key + ":fin", 0, 0, false);
      };
      asio::awaitable<json::object> f = on_worker(ports.workers, fin);
      co_await std::move(f);
      log_step("debit_finalized", uid, turn_key, id, source);
      co_return;
    }
    auto rel = [port, id = id, turn_key = turn_key] {
      return port->release_debit(id, turn_key + ":rel");
    };
    asio::awaitable<json::object> f = on_worker(ports.workers, rel);
    co_await std::move(f);
    log_step("debit_released", uid, turn_key, id, source);
  }
};

// The work under a held credit; a failure fails the hold and passes on.
asio::awaitable<void> run_held(Hold& hold, BilledCallPtr call,
                               std::function<asio::awaitable<void>(BilledCallPtr)>& work) {
  // Outside the try block: if taking the hold throws, the work never starts and there is nothing
  // to fail.
  asio::awaitable<void> taken = hold.take();
  co_await std::move(taken);
  // co_await is not allowed inside a catch handler, so the exception is stored and the hold is
  // failed after the handler has ended.
  std::exception_ptr failure;
  try {
    asio::awaitable<void> run = work(call);
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!hold.id.empty()) {
      asio::awaitable<void> failed = hold.fail();
      co_await std::move(failed);
    }
    std::rethrow_exception(failure);
  }
  // The backend answered without an id, so neither finalize nor release has anything to name.
  if (hold.id.empty()) co_return;
  asio::awaitable<void> settled = hold.settle(*call);
  co_await std::move(settled);
}

}  // namespace

asio::awaitable<void> run_billed_void(const MeterPorts& ports, std::string source,
                                      std::string turn_key,
                                      std::function<asio::awaitable<void>(BilledCallPtr)> work) {
  auto call = std::make_shared<BilledCall>();
  call->source = source;
  call->turn_key = turn_key;

  // No model: nothing to meter, no sign-in needed.
  if (ports.reset_llm_flags) ports.reset_llm_flags();
  // An unset `wants_llm` means no model, and the work then runs before any check of user or
  // backend.
  if (!ports.wants_llm || !ports.wants_llm()) {
    asio::awaitable<void> run = work(call);
    co_await std::move(run);
    co_return;
  }
  // A model run needs a signed-in user.
  const std::string uid = ports.current_uid ? ports.current_uid() : std::string();
  // Thrown before the turn key is set, so this path leaves nothing to clear.
  if (uid.empty()) throw BillingDown("Nobody is signed in");
  // The turn key lives exactly as long as the billed part.
  if (ports.set_turn_key) ports.set_turn_key(turn_key);
  // Declared right after the key is set and destroyed when the coroutine ends, so the key is still
  // in force while the hold is being settled.
  TurnKeyGuard guard{ports};

  // Through the cloud, the model proxy meters the run; direct without a
  // billing service, nothing does (where that is allowed).
  if (ports.cloud) {
    asio::awaitable<void> e = ensure_customer_of(ports);
    co_await std::move(e);
    asio::awaitable<void> run = work(call);
    co_await std::move(run);
    co_return;
  }
  if (!ports.billing) {
    // Refuses before the work starts, so a run without a backend never reaches the model unless
    // unmetered mode is on.
    if (!ports.unmetered) throw BillingDown("Billing is not configured");
    asio::awaitable<void> run = work(call);
    co_await std::move(run);
    co_return;
  }
  {
    asio::awaitable<void> e = ensure_customer_of(ports);
    co_await std::move(e);
  }
  // `hold` and `work` are passed on by reference; that holds because this frame waits for
  // `run_held` to finish.
  Hold hold{ports, uid, turn_key, source, {}};
  asio::awaitable<void> held = run_held(hold, call, work);
  co_await std::move(held);
}

// Parameters are taken by value because the coroutine frame must own them across its suspensions.
asio::awaitable<void> ensure_customer_once(std::shared_ptr<BillingPort> port,
                                           CustomerIdentity who, asio::any_io_executor workers,
                                           std::function<bool(const std::string&)> is_ensured,
                                           std::function<void(const std::string&)> mark_ensured) {
  if (who.uid.empty()) throw BillingDown("Nobody is signed in");
  // Comes before the port check, so a user already ensured passes even without a backend.
  if (is_ensured && is_ensured(who.uid)) co_return;
  if (!port) throw BillingDown("Billing is not configured");
  auto customer = [port, who] {
    // CallerToken works per thread, so it is built inside the lambda, on the thread that makes the
    // call. The grant below needs its own, as it may run on another worker.
    CallerToken as(who.token);
    return port->ensure_customer(who.uid, who.email, who.name);
  };
  asio::awaitable<json::object> c = on_worker(workers, customer);
  co_await std::move(c);
  auto signup = [port, uid = who.uid, token = who.token] {
    CallerToken as(token);
    // The key depends only on the user: "u1" always sends "signup-u1". A retry after a failure, or
    // a second call that got past `is_ensured` meanwhile, repeats the same key.
    return port->grant(uid, "signup", "signup-" + uid);
  };
  asio::awaitable<json::object> g = on_worker(workers, signup);
  co_await std::move(g);
  if (mark_ensured) mark_ensured(who.uid);
}

}  // namespace vexmoor::billing
