/*
 * Checks what run_billed does around the work it is given. With a model it resets the model flags,
 * requires a signed-in uid, writes the turn key, takes a hold once the customer is ensured, runs
 * the work, settles by what happened and clears the key; without a model the work simply runs.
 * Fixture supplies ports with no billing service behind them. Metered adds a FakeBillingServer, a
 * worker pool and a log sink, so service calls and logged events can be compared in order.
 */
#include "vexmoor/billing/meter.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <chrono>
#include <set>

#include "support/fake_billing_server.hpp"
#include "support/loopback_server.hpp"
#include "vexmoor/agent/investigator.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/billing/cloud.hpp"
#include "vexmoor/billing/errors.hpp"
#include "vexmoor/billing/zorbel.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor::billing {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;

// Drives one coroutine to its end on a private io_context. run() returns once no work is left, so
// get() finds the result ready, and it rethrows whatever the coroutine threw, which is what lets
// EXPECT_THROW see it.
template <class T>
T run_sync(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

// The investigator needs a host; this one has no sample, settings or incident to offer and drops
// every trace.
class NoHost : public agent::InvestigatorHost {
 public:
  std::optional<Sample> latest_sample() const override { return std::nullopt; }
  std::optional<Settings> current_settings() const override { return std::nullopt; }
  std::optional<Incident> find_incident(const std::string&) const override { return std::nullopt; }
  json::object try_execute(const ProposedAction&, const std::optional<std::string>&,
                           std::string_view, bool, bool) override {
    return {};
  }
  void note_trace(const AgentTrace&) override {}
};

// Its mere presence makes the investigator want a model. It does get called once, in
// ResetsTheModelFlagsFirst, where a run is needed to set the flags.
class NeverCalled : public agent::ModelAgent {
 public:
  asio::awaitable<AgentOutput> investigate(const agent::RunRequest&,
                                           const std::optional<Sample>&) override {
    co_return AgentOutput{};
  }
  asio::awaitable<AgentOutput> converse(const agent::ConverseRequest&, const Incident&,
                                        const std::optional<Sample>&) override {
    co_return AgentOutput{};
  }
};

// The service, the workers and ensure_customer are left unset, so a signed-in call with a model
// ends in BillingDown.
struct Fixture {
  NoHost host;
  std::string uid;
  std::vector<std::string> keys;  // every turn key written, in order
  // The callbacks refer to inv and to this fixture, so both must outlive the returned ports.
  MeterPorts ports(agent::Investigator& inv) {
    MeterPorts p;
    p.wants_llm = [&inv] { return inv.wants_llm(); };
    p.reset_llm_flags = [&inv] { inv.reset_llm_flags(); };
    p.current_uid = [this] { return uid; };
    p.set_turn_key = [this](const std::string& k) { keys.push_back(k); };
    return p;
  }
};

// uid stays empty and the call still goes through: signing in is required only when a model is
// present.
TEST(Meter, WithoutAModelTheWorkRunsUnbilledWithNobodySignedIn) {
  Fixture f;
  agent::Investigator inv(f.host, nullptr, std::string("OPENROUTER_API_KEY is not set"));
  int runs = 0;
  int got = run_sync(
      run_billed<int>(f.ports(inv), "chat", "chat:desk:abc", [&]() -> asio::awaitable<int> {
        ++runs;
        co_return 7;
      }));
  EXPECT_EQ(got, 7);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(f.keys.empty());  // no turn key: nothing was metered
}

TEST(Meter, WorkFailuresPassThroughUnchanged) {
  Fixture f;
  agent::Investigator inv(f.host, nullptr, std::nullopt);
  EXPECT_THROW(run_sync(run_billed<int>(f.ports(inv), "trigger", "k",
                                        []() -> asio::awaitable<int> {
                                          throw std::out_of_range("boom");
                                          // Never reached, but the co_return is what makes this
                                          // lambda a coroutine. Without it the exception would
                                          // leave the lambda when it is called, not when its
                                          // awaitable is awaited.
                                          co_return 0;
                                        })),
               std::out_of_range);
}

TEST(Meter, ResetsTheModelFlagsFirst) {
  Fixture f;
  auto agent = std::make_shared<NeverCalled>();
  agent::Investigator inv(f.host, agent, std::nullopt);
  // A model run leaves the flags set...
  (void)run_sync(inv.run(agent::RunRequest{}));
  ASSERT_TRUE(inv.llm_attempted());
  // ...and the next metered call starts from clean flags.
  f.uid = "u1";
  // The call fails for lack of a service, yet the flags are clean afterwards, so the reset must
  // come before that failure.
  EXPECT_THROW(run_sync(run_billed<int>(f.ports(inv), "chat", "k",
                                        []() -> asio::awaitable<int> { co_return 1; })),
               BillingDown);
  EXPECT_FALSE(inv.llm_attempted());
}

TEST(Meter, WithAModelNobodySignedInIsRefusedBeforeTheWork) {
  Fixture f;
  agent::Investigator inv(f.host, std::make_shared<NeverCalled>(), std::nullopt);
  bool ran = false;
  EXPECT_THROW(run_sync(run_billed<int>(f.ports(inv), "trigger", "trigger:x:1",
                                        [&]() -> asio::awaitable<int> {
                                          ran = true;
                                          co_return 1;
                                        })),
               BillingDown);
  EXPECT_FALSE(ran);
  // The sign-in check comes before the turn key is written, so there is nothing to clear.
  EXPECT_TRUE(f.keys.empty());
}

TEST(Meter, WithAModelAndNoBackendTheTurnKeyIsClearedAgain) {
  Fixture f;
  f.uid = "u1";
  agent::Investigator inv(f.host, std::make_shared<NeverCalled>(), std::nullopt);
  bool ran = false;
  EXPECT_THROW(run_sync(run_billed<int>(f.ports(inv), "chat", "chat:desk:1",
                                        [&]() -> asio::awaitable<int> {
                                          ran = true;
                                          co_return 1;
                                        })),
               BillingDown);
  EXPECT_FALSE(ran);
  // One write on entry and an empty one on the way out: a failed call must not leave its key
  // behind for whatever runs next.
  ASSERT_EQ(f.keys.size(), 2u);
  EXPECT_EQ(f.keys[0], "chat:desk:1");
  EXPECT_EQ(f.keys[1], "");
}


// ---------------------------------------------------------------- metered runs

// A model that answers after `delay_ms` (so billed calls overlap), or fails.
class TimedAgent : public agent::ModelAgent {
 public:
  explicit TimedAgent(int delay_ms, bool fail = false) : delay_ms_(delay_ms), fail_(fail) {}
  asio::awaitable<AgentOutput> investigate(const agent::RunRequest&,
                                           const std::optional<Sample>&) override {
    // The timer waits on the coroutine's own executor without blocking the thread, so another
    // billed call can run in the meantime.
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(delay_ms_));
    co_await t.async_wait(asio::use_awaitable);
    // Thrown after the wait, so that the model counts as started when it breaks.
    if (fail_) throw std::runtime_error("model broke");
    AgentOutput out;
    // Four characters long, which is where the result 4 in the tests below comes from.
    out.reply = "fine";
    co_return out;
  }
  asio::awaitable<AgentOutput> converse(const agent::ConverseRequest&, const Incident&,
                                        const std::optional<Sample>&) override {
    co_return AgentOutput{};
  }

 private:
  int delay_ms_;
  bool fail_;
};

// Member order matters: port takes its URL from service, so service has to be built first and
// destroyed last.
struct Metered {
  testing::FakeBillingServer service{"meter-key"};
  std::shared_ptr<BillingPort> port = std::make_shared<ZorbelBilling>(
      std::make_shared<BillingClient>(service.base_url(), "meter-key"));
  // The port's calls return plain values and block until the answer is in; ports() hands over this
  // pool as the workers for them.
  asio::thread_pool pool{2};
  NoHost host;
  std::string uid = "u1";
  std::vector<std::string> keys;
  // Uids already set up. ensure_customer_once reads and extends this set through callbacks;
  // inserting a uid beforehand skips both the customer call and the sign-up grant.
  std::set<std::string> ensured;
  std::vector<std::string> lines;  // log lines

  Metered() {
    service.set_balance("u1", 3);
    observability::setup_logging();
    observability::set_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Metered() {
    // The sink points at this object, so it has to be removed before the log lines are destroyed.
    observability::set_sink({});
    // Waits for work still on the pool while the service and the port are alive.
    pool.join();
  }

  MeterPorts ports(agent::Investigator& inv) {
    MeterPorts p;
    p.wants_llm = [&inv] { return inv.wants_llm(); };
    p.reset_llm_flags = [&inv] { inv.reset_llm_flags(); };
    p.llm_attempted = [&inv] { return inv.llm_attempted(); };
    p.llm_ok = [&inv] { return inv.llm_ok(); };
    // Read at the time of the call, so a test can sign the user out after the ports were made, as
    // the "t:3" case does.
    p.current_uid = [this] { return uid; };
    p.set_turn_key = [this](const std::string& k) { keys.push_back(k); };
    // Copied at this point: a test that wants another backend must replace port before it calls
    // ports().
    p.billing = port;
    p.workers = pool.get_executor();
    p.ensure_customer = [this]() -> asio::awaitable<void> {
      asio::awaitable<void> e = ensure_customer_once(
          port, CustomerIdentity{uid, "u@x", "U"}, pool.get_executor(),
          [this](const std::string& u) { return ensured.count(u) > 0; },
          [this](const std::string& u) { ensured.insert(u); });
      co_await std::move(e);
    };
    return p;
  }

  // Events logged, in order, as "event debit_id".
  std::vector<std::string> events() const {
    // Only the event name is collected, not the debit id. Lines must be JSON objects, or the parse
    // throws.
    std::vector<std::string> out;
    for (const auto& l : lines) {
      json::value v = json::parse(l);
      const json::object& o = v.as_object();
      if (!o.contains("event")) continue;
      std::string e(o.at("event").as_string());
      // Left out so that the comparison covers the metering events alone.
      if (e == "model_run") continue;
      out.push_back(e);
    }
    return out;
  }
};

// A billed investigation through the investigator, as the runtime runs it.
std::function<asio::awaitable<int>(BilledCallPtr)> investigation(agent::Investigator& inv) {
  return [&inv](BilledCallPtr call) -> asio::awaitable<int> {
    agent::RunRequest req;
    req.source = "trigger";
    // Ties the model run to this billed call, so that its outcome can be told apart from that of
    // another call using the same investigator.
    req.billed = call;
    asio::awaitable<AgentOutput> run = inv.run(std::move(req));
    // A failing model does not throw here: the investigator falls back to a local answer.
    // run_billed therefore sees work that succeeded and has to learn of the failure from what the
    // model run recorded.
    AgentOutput out = co_await std::move(run);
    co_return static_cast<int>(out.reply.size());
  };
}

// What the model did picks the settlement: success finalizes the hold, a model failure finalizes
// it with failed set, and a model that never started releases it.
TEST(MeterDirect, HoldThenSettleByWhatTheModelDid) {
  struct Case {
    const char* name;
    bool model_fails;
    bool skip_model;
    const char* settle_op;
    // Added to the turn key to form the settlement's own key, so "trigger:cpu:abc" is released
    // under "trigger:cpu:abc:rel".
    const char* suffix;
    // Compared for finalize_debit only; in the release row the value is not used.
    bool failed;
    const char* event;
  };
  const std::vector<Case> cases = {
      {"model ok", false, false, "finalize_debit", ":fin", false, "debit_finalized"},
      {"model failed, local fallback", true, false, "finalize_debit", ":fail", true, "debit_failed"},
      {"model never started", false, true, "release_debit", ":rel", false, "debit_released"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so the call log, the event lines and the set of known customers
    // start empty.
    Metered m;
    agent::Investigator inv(m.host, std::make_shared<TimedAgent>(1, c.model_fails), std::nullopt);
    std::function<asio::awaitable<int>(BilledCallPtr)> work =
        c.skip_model ? std::function<asio::awaitable<int>(BilledCallPtr)>(
                           [](BilledCallPtr) -> asio::awaitable<int> { co_return 0; })
                     : investigation(inv);
    run_sync(run_billed<int>(m.ports(inv), "trigger", "trigger:cpu:abc", work));

    const auto debit = m.service.calls("debit");
    ASSERT_EQ(debit.size(), 1u);
    EXPECT_EQ(debit[0].args.at("idempotency_key"), "trigger:cpu:abc");
    EXPECT_EQ(debit[0].args.at("sku"), "llm_run");
    EXPECT_EQ(debit[0].args.at("mode"), "hold");
    EXPECT_EQ(debit[0].args.at("metadata"), (json::object{{"source", "trigger"}}));
    const auto settle = m.service.calls(c.settle_op);
    ASSERT_EQ(settle.size(), 1u);
    EXPECT_EQ(settle[0].args.at("idempotency_key").as_string(), std::string("trigger:cpu:abc") + c.suffix);
    if (std::string(c.settle_op) == "finalize_debit")
      EXPECT_EQ(settle[0].args.at("failed"), c.failed);
    const std::string hold_id(debit.size() ? settle[0].args.at("debit_id").as_string() : "");
    EXPECT_NE(m.service.hold(hold_id)->status, "held");
    // Customer first (once), then hold, then exactly one settlement.
    EXPECT_EQ(m.service.ops(),
              (std::vector<std::string>{"ensure_customer", "grant", "debit", c.settle_op}));
    EXPECT_EQ(m.events(), (std::vector<std::string>{"hold", c.event}));
    // Every metering line names the user, the turn, the hold and the source.
    for (const auto& l : m.lines) {
      json::object o = json::parse(l).as_object();
      if (o.at("event") == "model_run") continue;
      EXPECT_EQ(o.at("uid"), "u1");
      EXPECT_EQ(o.at("turn_id"), "trigger:cpu:abc");
      // This covers the "hold" line too, so that line can only be written after the service has
      // answered with the id.
      EXPECT_EQ(o.at("debit_id").as_string(), hold_id);
      EXPECT_EQ(o.at("source"), "trigger");
    }
    EXPECT_EQ(m.keys, (std::vector<std::string>{"trigger:cpu:abc", ""}));
  }
}

// The model never started, which would normally release the hold. An exception from the work takes
// precedence: the hold is finalized as failed, and the caller gets the original exception.
TEST(MeterDirect, FailedWorkFailsTheHoldAndPassesOn) {
  Metered m;
  agent::Investigator inv(m.host, std::make_shared<TimedAgent>(1), std::nullopt);
  EXPECT_THROW(run_sync(run_billed<int>(m.ports(inv), "chat", "chat:desk:1",
                                        [](BilledCallPtr) -> asio::awaitable<int> {
                                          throw std::logic_error("turn broke");
                                          co_return 0;
                                        })),
               std::logic_error);
  const auto fin = m.service.calls("finalize_debit");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].args.at("idempotency_key"), "chat:desk:1:fail");
  EXPECT_EQ(fin[0].args.at("failed"), true);
  EXPECT_EQ(m.events(), (std::vector<std::string>{"hold", "debit_failed"}));
}

TEST(MeterDirect, NoCreditsMeansTheWorkNeverRuns) {
  Metered m;
  m.ensured.insert("u1");  // no sign-up grant this time
  m.service.set_balance("u1", 0);
  agent::Investigator inv(m.host, std::make_shared<TimedAgent>(1), std::nullopt);
  bool ran = false;
  // The service refuses the debit, and that refusal arrives as OutOfCredits before the work is
  // started.
  EXPECT_THROW(run_sync(run_billed<int>(m.ports(inv), "chat", "chat:desk:2",
                                        [&](BilledCallPtr) -> asio::awaitable<int> {
                                          ran = true;
                                          co_return 0;
                                        })),
               OutOfCredits);
  EXPECT_FALSE(ran);
  // No hold was taken, so neither kind of settlement may be sent.
  EXPECT_TRUE(m.service.calls("finalize_debit").empty());
  EXPECT_TRUE(m.service.calls("release_debit").empty());
  EXPECT_EQ(m.keys.back(), "");
}

// A settlement has to name the hold it closes. Without an id none is sent, but the work still runs
// and its result is returned.
TEST(MeterDirect, AHoldWithoutIdIsNeverSettled) {
  Metered m;
  m.service.omit_next_hold_id();
  agent::Investigator inv(m.host, std::make_shared<TimedAgent>(1), std::nullopt);
  EXPECT_EQ(run_sync(run_billed<int>(m.ports(inv), "trigger", "t:k:1", investigation(inv))), 4);
  EXPECT_EQ(m.service.ops(), (std::vector<std::string>{"ensure_customer", "grant", "debit"}));
}

TEST(MeterDirect, SettlementFailureEndsTheCall) {
  Metered m;
  m.service.fail_next("finalize_debit", 503);
  agent::Investigator inv(m.host, std::make_shared<TimedAgent>(1), std::nullopt);
  // The work has already finished when the settlement gets its 503. The caller receives
  // BillingDown in place of the result, and the turn key is cleared all the same.
  EXPECT_THROW(run_sync(run_billed<int>(m.ports(inv), "trigger", "t:k:2", investigation(inv))),
               BillingDown);
  EXPECT_EQ(m.keys.back(), "");
}

TEST(MeterDirect, OverlappingCallsAreMeteredEachOnItsOwn) {
  // A long investigation is running when a short billed call that never
  // starts the model begins and ends: the first is finalised, the second
  // released, although both reset and read the one investigator.
  Metered m;
  // 150 ms keeps the model busy long enough for the short call to start and finish inside that
  // time.
  agent::Investigator inv(m.host, std::make_shared<TimedAgent>(150), std::nullopt);
  asio::io_context io;
  // Lives outside both coroutines because the short call takes it by reference and uses it until
  // io.run() returns.
  MeterPorts ports = m.ports(inv);
  auto long_call = asio::co_spawn(
      io, run_billed<int>(ports, "trigger", "trigger:long:1", investigation(inv)),
      asio::use_future);
  // The coroutine takes what it uses as a parameter: a capturing lambda
  // would be gone (and its captures with it) once co_spawn has the frame.
  auto short_call = asio::co_spawn(
      io,
      [](MeterPorts& ports) -> asio::awaitable<int> {
        // Begins once the long call's model is running (a fixed delay would
        // race the long call's hold on a loaded machine).
        asio::steady_timer t(co_await asio::this_coro::executor);
        // Polls every 5 ms for at most 1000 rounds, about five seconds, and then carries on
        // regardless, so a long call that never starts its model cannot hang the test.
        for (int i = 0; i < 1000 && !ports.llm_attempted(); ++i) {
          t.expires_after(std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
        std::function<asio::awaitable<int>(BilledCallPtr)> nothing =
            [](BilledCallPtr) -> asio::awaitable<int> { co_return 0; };
        asio::awaitable<int> billed = run_billed<int>(ports, "chat", "chat:short:1", nothing);
        co_return co_await std::move(billed);
      }(ports),
      asio::use_future);
  // Nothing has run up to here; both calls are only queued until this line, and they take turns at
  // their co_await points.
  io.run();
  // get() rethrows, so a failure in either call shows up here and not as a puzzling count below.
  long_call.get();
  short_call.get();
  const auto fin = m.service.calls("finalize_debit");
  const auto rel = m.service.calls("release_debit");
  ASSERT_EQ(fin.size(), 1u);
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(fin[0].args.at("idempotency_key"), "trigger:long:1:fin");
  EXPECT_EQ(fin[0].args.at("failed"), false);
  EXPECT_EQ(rel[0].args.at("idempotency_key"), "chat:short:1:rel");
}

TEST(MeterCloud, EnsuresTheCustomerAndTakesNoHold) {
  LoopbackServer cloud_server([](const testing::LoopbackRequest&) {
    return testing::LoopbackResponse::json(R"({"uid":"u1"})");
  });
  Metered m;
  // Replaced before ports() is called, since the ports keep a copy of the pointer.
  m.port = std::make_shared<CloudBilling>(cloud_server.base_url(), [] { return "id-tok"; });
  agent::Investigator inv(m.host, std::make_shared<TimedAgent>(1), std::nullopt);
  MeterPorts p = m.ports(inv);
  p.cloud = true;
  std::string key_during;
  std::function<asio::awaitable<int>(BilledCallPtr)> work =
      [&](BilledCallPtr call) -> asio::awaitable<int> {
    // Even without a hold the work receives a call object, and it carries the turn key.
    key_during = call->turn_key;
    co_return 1;
  };
  EXPECT_EQ(run_sync(run_billed<int>(p, "chat", "chat:desk:9", work)), 1);
  EXPECT_EQ(key_during, "chat:desk:9");
  EXPECT_EQ(m.keys, (std::vector<std::string>{"chat:desk:9", ""}));
  ASSERT_EQ(cloud_server.request_count(), 1u);  // GET /v1/me, no debit
  EXPECT_EQ(cloud_server.requests()[0].path, "/v1/me");
  // No hold and no settlement took place, so no metering event is logged.
  EXPECT_TRUE(m.events().empty());
}

TEST(MeterDirect, UnmeteredWhenSwitchedOffWithoutAService) {
  Metered m;
  agent::Investigator inv(m.host, std::make_shared<TimedAgent>(1), std::nullopt);
  MeterPorts p = m.ports(inv);
  p.billing = nullptr;
  p.ensure_customer = nullptr;
  // A missing service is not enough to run for free: the call is refused until unmetered is set as
  // well, which the next two lines show.
  EXPECT_THROW(run_sync(run_billed<int>(p, "trigger", "t:1", investigation(inv))), BillingDown);
  p.unmetered = true;
  EXPECT_EQ(run_sync(run_billed<int>(p, "trigger", "t:2", investigation(inv))), 4);
  EXPECT_TRUE(m.service.calls().empty());
  // A signed-in user is still required.
  m.uid = "";
  EXPECT_THROW(run_sync(run_billed<int>(p, "trigger", "t:3", investigation(inv))), BillingDown);
}

TEST(EnsureCustomer, OncePerUserAndRetriedAfterAFailure) {
  Metered m;
  // Each call repeats the whole procedure; the only memory between calls is m.ensured.
  auto once = [&](const std::string& uid) {
    run_sync(ensure_customer_once(
        m.port, CustomerIdentity{uid, uid + "@x", "N"}, m.pool.get_executor(),
        [&](const std::string& u) { return m.ensured.count(u) > 0; },
        [&](const std::string& u) { m.ensured.insert(u); }));
  };
  once("a");
  once("a");
  EXPECT_EQ(m.service.ops(), (std::vector<std::string>{"ensure_customer", "grant"}));
  const auto grant = m.service.calls("grant").at(0).args;
  EXPECT_EQ(grant.at("reason"), "signup");
  // The key is built from the uid, so a repeated sign-up grant for the same user can be recognised
  // as a replay.
  EXPECT_EQ(grant.at("idempotency_key"), "signup-a");
  // The request names the reason but no amount.
  EXPECT_EQ(grant.at("credits"), nullptr);
  EXPECT_EQ(m.service.calls("ensure_customer").at(0).args.at("email"), "a@x");

  m.service.clear_calls();
  // ensure_customer succeeds and only the grant fails. The uid must stay unmarked, or the user
  // would never get the sign-up credits; the second try then repeats both steps.
  m.service.fail_next("grant", 503);
  EXPECT_THROW(once("b"), BillingDown);
  EXPECT_EQ(m.ensured.count("b"), 0u);
  once("b");  // tried again
  EXPECT_EQ(m.service.ops(),
            (std::vector<std::string>{"ensure_customer", "grant", "ensure_customer", "grant"}));
  EXPECT_EQ(m.service.balance("b"), 5);

  EXPECT_THROW(once(""), BillingDown);
  // The missing port is noticed before either callback is needed, so the null callbacks do no
  // harm.
  EXPECT_THROW(run_sync(ensure_customer_once(nullptr, CustomerIdentity{"c"}, {}, nullptr, nullptr)),
               BillingDown);
}

}  // namespace
}  // namespace vexmoor::billing
