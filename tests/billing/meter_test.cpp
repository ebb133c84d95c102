#include "vexmoor/billing/meter.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "vexmoor/agent/investigator.hpp"
#include "vexmoor/billing/errors.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor::billing {
namespace {

namespace fs = std::filesystem;

template <class T>
T run_sync(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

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

struct Fixture {
  NoHost host;
  std::string uid;
  std::vector<std::string> keys;  // every turn key written, in order
  MeterPorts ports(agent::Investigator& inv) {
    MeterPorts p;
    p.wants_llm = [&inv] { return inv.wants_llm(); };
    p.reset_llm_flags = [&inv] { inv.reset_llm_flags(); };
    p.current_uid = [this] { return uid; };
    p.set_turn_key = [this](const std::string& k) { keys.push_back(k); };
    return p;
  }
};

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
  ASSERT_EQ(f.keys.size(), 2u);
  EXPECT_EQ(f.keys[0], "chat:desk:1");
  EXPECT_EQ(f.keys[1], "");
}

}  // namespace
}  // namespace vexmoor::billing
