/*
 * Exercises the Investigator through run and converse, with no model, a working one and a failing
 * one. Host supplies the sample, settings and cards from a real Store in a temporary directory and
 * records the actions asked of it, while ScriptedAgent plays the model. Without a model, local
 * rules answer; when a model fails, run falls back to those rules, but converse passes the failure
 * on. Billing failures leave both methods as exceptions, and the last test checks on its own how
 * _reraise_credits recognises them.
 */
#include "vexmoor/agent/investigator.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "vexmoor/billing/errors.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/net/server.hpp"
#include "vexmoor/platform/words.hpp"
#include "vexmoor/store/store.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "support/temp_dir.hpp"

namespace vexmoor::agent {
namespace {

namespace fs = std::filesystem;

fs::path make_temp_dir() {
  return vexmoor::testing::make_temp_dir("vexmoor-inv");
}

// Runs a coroutine to its end on a private io_context. The future holds either the value or the
// exception, and get rethrows the latter, which lets the tests use EXPECT_THROW on asynchronous
// calls. io.run must come before get: nothing else drives the context, so get would wait forever.
template <class T>
T run_sync(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

// A host over a real database that records what the investigator asks of it.
class Host : public InvestigatorHost {
 public:
  // dir_ is declared before db_ and so is initialised first. The database path is therefore built
  // from the member, not from the parameter, which has been moved from by then. Swapping the two
  // declarations would break this.
  explicit Host(fs::path dir) : dir_(std::move(dir)), db_(std::make_shared<Store>(dir_ / "b.db")) {}
  std::optional<Sample> latest_sample() const override { return sample; }
  std::optional<Settings> current_settings() const override { return db_->get_settings(); }
  std::optional<Incident> find_incident(const std::string& id) const override {
    return db_->get_incident(id);
  }
  // Records the request and reports success for whatever action it is given; nothing is carried
  // out on the machine. A missing incident id is stored as an empty string.
  json::object try_execute(const ProposedAction& item,
                           const std::optional<std::string>& incident_id, std::string_view source,
                           bool chat_imperative, bool deep_confirmed) override {
    calls.push_back({item.action_id, incident_id.value_or(""), std::string(source), chat_imperative,
                     deep_confirmed});
    return json::object{{"status", "ok"}, {"detail", "done " + item.action_id}};
  }
  void note_trace(const AgentTrace& trace) override { traces.push_back(trace); }

  // Filled by position in try_execute, so the order of the fields matters: swapping two of the
  // strings would still compile and mix up the records.
  struct Call {
    std::string action_id, incident_id, source;
    bool chat_imperative, deep_confirmed;
  };
  // Empty until a test sets it, which is how the case without a sample arises.
  std::optional<Sample> sample;
  std::vector<Call> calls;
  std::vector<AgentTrace> traces;
  std::shared_ptr<Store> db() { return db_; }

 private:
  fs::path dir_;
  std::shared_ptr<Store> db_;
};

// Scripted stand-in for a model: answers or fails as told.
class ScriptedAgent : public ModelAgent {
 public:
  // Must be set before the agent is used, since calling an empty std::function throws
  // bad_function_call. A function that throws acts as a failing model: the exception arises inside
  // the coroutine and reaches the Investigator through co_await.
  std::function<AgentOutput()> answer;
  asio::awaitable<AgentOutput> investigate(const RunRequest&,
                                           const std::optional<Sample>&) override {
    co_return answer();
  }
  asio::awaitable<AgentOutput> converse(const ConverseRequest&, const Incident&,
                                        const std::optional<Sample>&) override {
    co_return answer();
  }
};

// Only the CPU stands out: 95% in total, with RAM and disk both at 40%. The single process is the
// one culprit the local rules can name, so tests look for its pid 4242, its name and its own 99%.
// Memory is 16 GiB in total, of which the process holds 1 MiB.
Sample hog_sample() {
  Sample s;
  s.ts = 1'800'000'000.0;
  s.cpu = 95;
  s.ram_percent = 40;
  s.ram_total_bytes = 16LL << 30;
  s.disk_percent = 40;
  s.processes.push_back(ProcessSnap{.pid = 4242, .name = "hogger", .cpu = 99.0, .rss = 1 << 20});
  return s;
}

class InvestigatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    host = std::make_unique<Host>(dir);
  }
  // The host goes first so that its Store lets go of the database file, because Windows does not
  // delete files that are open. The error_code overload keeps a failed cleanup from throwing.
  void TearDown() override {
    host.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::unique_ptr<Host> host;
};

// Environment variables set for one test and restored after it.
class EnvGuard {
 public:
  // A null value removes the variable, which is not the same as setting it to an empty string. The
  // old value is read before either change.
  EnvGuard(const char* name, const char* value) : name_(name) {
    old_ = vexmoor::platform::get_env(name);
    if (value)
      vexmoor::platform::set_env(name, value);
    else
      vexmoor::platform::unset_env(name);
  }
  // A variable that was not set before is removed again, so later tests do not find it present but
  // empty.
  ~EnvGuard() {
    if (old_)
      vexmoor::platform::set_env(name_, old_->c_str());
    else
      vexmoor::platform::unset_env(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(InvestigatorTest, WithoutKeyOrCloudThereIsNoModel) {
  EnvGuard key("OPENROUTER_API_KEY", nullptr);
  EnvGuard cloud("VEXMOOR_CLOUD_URL", "");
  // Built after the guards, because this constructor takes its model settings from the
  // environment. The tests that pass an agent or null themselves set no variables.
  Investigator inv(*host);
  EXPECT_FALSE(inv.wants_llm());
  EXPECT_FALSE(inv.model_ready());
  // Having no model is no error.
  EXPECT_FALSE(inv.init_error().has_value());
}

TEST_F(InvestigatorTest, AKeyBuildsADirectModel) {
  // The blanks around the key must not keep the model from being built. The test stops at
  // construction and makes no call to run.
  EnvGuard key("OPENROUTER_API_KEY", "  sk-test  ");
  EnvGuard cloud("VEXMOOR_CLOUD_URL", "");
  Investigator inv(*host);
  EXPECT_TRUE(inv.model_ready());
  EXPECT_TRUE(inv.wants_llm());
  EXPECT_FALSE(inv.init_error().has_value());
}

TEST_F(InvestigatorTest, ChatOrderWithoutModelAnswersLocally) {
  EnvGuard key("OPENROUTER_API_KEY", nullptr);
  EnvGuard cloud("VEXMOOR_CLOUD_URL", "");
  Investigator inv(*host);
  // chat_imperative marks the message as an order. That is why the action lands in execute_now;
  // the trigger test below gets its action only as a proposal.
  RunRequest req{.source = "chat",
                 .trigger_kind = "chat",
                 .trigger_detail = "empty the bin",
                 .incident_id = "c1",
                 .user_message = "empty the bin",
                 .chat_imperative = true};
  AgentOutput out = run_sync(inv.run(req));
  // The name of the bin differs between platforms, so the expected sentence is put together from
  // the same word list.
  const std::string emptied = "Empty " + std::string(platform::words().trash) + " as asked.";
  EXPECT_EQ(out.reply, emptied);
  ASSERT_EQ(out.execute_now.size(), 1u);
  EXPECT_EQ(out.execute_now[0].action_id, "empty_recycle_bin");
  EXPECT_TRUE(out.user_imperative_clear);
  ASSERT_TRUE(out.diagnosis);
  EXPECT_EQ(out.diagnosis->summary, emptied);
  EXPECT_FALSE(inv.llm_attempted());
  EXPECT_FALSE(inv.llm_ok());
}

TEST_F(InvestigatorTest, TriggerWithoutModelUsesTheLocalDiagnosis) {
  host->sample = hog_sample();
  Investigator inv(*host, nullptr, std::nullopt);
  AgentOutput out = run_sync(inv.run(RunRequest{.source = "trigger",
                                                .trigger_kind = "cpu_spike",
                                                .trigger_detail = "CPU jumped",
                                                .incident_id = "c1"}));
  ASSERT_TRUE(out.diagnosis);
  // The 99% is the process's own figure, not the sample's total of 95.
  EXPECT_EQ(out.reply, "hogger is using 99% CPU.");  // no init error, no suffix
  EXPECT_EQ(out.diagnosis->primary_pid.value_or(0), 4242);
  ASSERT_EQ(out.diagnosis->proposed_actions.size(), 1u);
  EXPECT_EQ(out.diagnosis->proposed_actions[0].action_id, "set_priority");
  EXPECT_TRUE(out.execute_now.empty());  // not an order
  EXPECT_FALSE(out.user_imperative_clear);
}

TEST_F(InvestigatorTest, NoSampleGivesTheGreenNoSampleVerdict) {
  // A model that could not be built says so after the rule's reply.
  Investigator inv(*host, nullptr, std::string(NO_MODEL_ERROR));
  // host->sample is left unset. Having no data counts as green, not as an alarm, and the init
  // error passed above is appended in brackets.
  AgentOutput out =
      run_sync(inv.run(RunRequest{.source = "whats_wrong", .trigger_kind = "manual"}));
  ASSERT_TRUE(out.diagnosis);
  EXPECT_EQ(out.diagnosis->severity, Color::green);
  EXPECT_EQ(out.reply, "No sample yet. (local fallback: Could not construct a model)");
}

TEST_F(InvestigatorTest, ConverseWithoutModelRunsTheLocalDeskTurnThroughTheHost) {
  host->sample = hog_sample();
  // The card has to be in the store before converse runs, as converse looks it up by id through
  // the host and fails without it.
  Incident card;
  card.id = "desk1";
  card.fingerprint = "agent:desk";
  card.trigger_kind = "desk";
  card.status = IncidentStatus::open;
  host->db()->create_incident(card);
  Investigator inv(*host, nullptr, std::nullopt);
  ConverseRequest req;
  req.incident_id = "desk1";
  // The order names the process in the sample, and the local rules turn it into quit_process.
  req.user_message = "kill hogger";
  req.looks_imperative = true;
  AgentOutput out = run_sync(inv.converse(req));
  EXPECT_FALSE(out.reply.empty());
  ASSERT_FALSE(host->calls.empty());
  EXPECT_EQ(host->calls[0].action_id, "quit_process");
  EXPECT_EQ(host->calls[0].incident_id, "desk1");
  EXPECT_EQ(host->calls[0].source, "chat");
  // looks_imperative on the request arrives at the host as chat_imperative, while deep_confirmed
  // stays false: a typed order does not stand in for the second confirmation.
  EXPECT_TRUE(host->calls[0].chat_imperative);
  EXPECT_FALSE(host->calls[0].deep_confirmed);
  // Each result is noted as an agent step.
  EXPECT_EQ(host->traces.size(), host->calls.size());
  EXPECT_FALSE(inv.llm_attempted());
}

TEST_F(InvestigatorTest, ConverseOnAMissingCardFails) {
  Investigator inv(*host, nullptr, std::nullopt);
  ConverseRequest req;
  req.incident_id = "gone";
  req.user_message = "hello";
  // Caught by hand because EXPECT_THROW checks only the type, and the message matters here too.
  try {
    run_sync(inv.converse(req));
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "desk incident missing");
  }
}

TEST_F(InvestigatorTest, ModelFailureFallsBackAndFlagsTellTheMeter) {
  host->sample = hog_sample();
  auto agent = std::make_shared<ScriptedAgent>();
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit std::function<AgentOutput()>.
  agent->answer = []() -> AgentOutput { throw std::runtime_error("rate limited"); };
  Investigator inv(*host, agent, std::nullopt);
  EXPECT_TRUE(inv.wants_llm());
  AgentOutput out = run_sync(inv.run(RunRequest{.source = "trigger", .trigger_kind = "cpu_spike"}));
  EXPECT_EQ(out.reply, "Investigator failed (rate limited). Local guess: hogger is using 99% CPU.");
  // Attempted without ok is the mark of a failed model call, even though the user still got a
  // local answer.
  EXPECT_TRUE(inv.llm_attempted());
  EXPECT_FALSE(inv.llm_ok());
  EXPECT_TRUE(out.execute_now.empty());

  // The Investigator shares this agent, so the new answer applies to its next run. The flags are
  // cleared first; otherwise llm_attempted would still be true from the failed run and prove
  // nothing about the second one.
  agent->answer = [] { return AgentOutput{.reply = "fine"}; };
  inv.reset_llm_flags();
  EXPECT_FALSE(inv.llm_attempted());
  out = run_sync(inv.run(RunRequest{.source = "trigger"}));
  EXPECT_EQ(out.reply, "fine");
  EXPECT_TRUE(inv.llm_attempted());
  EXPECT_TRUE(inv.llm_ok());
}

TEST_F(InvestigatorTest, CreditFailuresOfTheModelPropagate) {
  auto agent = std::make_shared<ScriptedAgent>();
  Investigator inv(*host, agent, std::nullopt);
  // The cloud's proxy answered 402: the status is the billing's.
  agent->answer = []() -> AgentOutput { throw ModelHttpError(402, "Payment Required"); };
  // The HTTP error comes out as the billing type, and there is no local fallback to hide it.
  EXPECT_THROW(run_sync(inv.run(RunRequest{.source = "trigger"})), billing::OutOfCredits);
  // A server called directly answered 402: its own account, no billing.
  agent->answer = []() -> AgentOutput { throw ModelServerError(402, "Payment Required"); };
  EXPECT_NO_THROW(run_sync(inv.run(RunRequest{.source = "trigger"})));

  Incident card;
  card.id = "desk1";
  host->db()->create_incident(card);
  ConverseRequest req;
  req.incident_id = "desk1";
  req.user_message = "hi";
  agent->answer = []() -> AgentOutput { throw billing::BillingDown(); };
  EXPECT_THROW(run_sync(inv.converse(req)), billing::BillingDown);
  // Any other failure reaches the desk turn unchanged, for its retry rounds.
  agent->answer = []() -> AgentOutput { throw std::logic_error("bad tool call"); };
  // Here converse differs from run, which turned an ordinary runtime_error into a local guess
  // above.
  EXPECT_THROW(run_sync(inv.converse(req)), std::logic_error);
}

// An expected value of none means that _reraise_credits must return normally; otherwise it must
// throw something that classifies as that value.
struct CreditCase {
  const char* name;
  std::function<std::exception_ptr()> make;
  billing::BillingFailure expected;
};

// Gives an exception a cause. Rethrowing inner makes it the current exception, which
// throw_with_nested then stores inside the outer one. inner must not be null. The last return is
// never reached, since the inner block always throws.
std::exception_ptr nested(std::exception_ptr inner, const std::string& outer) {
  try {
    try {
      std::rethrow_exception(inner);
    } catch (...) {
      std::throw_with_nested(std::runtime_error(outer));
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ReraiseCredits, FindsCreditFailuresByKindCauseAndGroupNeverByText) {
  using BF = billing::BillingFailure;
  // The same status means different things by type: in a ModelHttpError, 402 is out of credits and
  // 503 is billing down, while in a ModelServerError neither concerns billing. A 404 is none.
  std::vector<CreditCase> cases{
      {"plain", [] { return std::make_exception_ptr(std::runtime_error("timeout")); }, BF::none},
      {"typed out", [] { return std::make_exception_ptr(billing::OutOfCredits()); },
       BF::out_of_credits},
      // Text is never read: only a failure's kind says it is billing's.
      {"text 402",
       [] { return std::make_exception_ptr(std::runtime_error("status 402 from proxy")); },
       BF::none},
      {"402 inside a port or a longer number",
       [] {
         // The digits 402 occur three times, in 54021, after "host:" and in 14020, although the
         // reported status is 404.
         return std::make_exception_ptr(std::runtime_error(
             "HTTP 404 from http://127.0.0.1:54021/v1/chat/completions (host:402, 14020 ms)"));
       },
       BF::none},
      {"text out of credits",
       [] { return std::make_exception_ptr(std::runtime_error("You are OUT OF CREDITS")); },
       BF::none},
      {"text billing down",
       [] { return std::make_exception_ptr(std::runtime_error("Billing is unavailable now")); },
       BF::none},
      {"cause",
       [] { return nested(std::make_exception_ptr(billing::BillingDown()), "model run failed"); },
       BF::billing_down},
      {"group",
       [] {
         // The billing failure comes second, so a search that stops at the first member would miss
         // it.
         std::vector<std::exception_ptr> members{
             std::make_exception_ptr(std::runtime_error("a")),
             std::make_exception_ptr(billing::BillingDown("upstream"))};
         return std::make_exception_ptr(billing::ExceptionGroup("two failed", members));
       },
       BF::billing_down},
      {"status 402",
       [] { return std::make_exception_ptr(agent::ModelHttpError(402, "Payment Required")); },
       BF::out_of_credits},
      {"group with a 503",
       [] {
         std::vector<std::exception_ptr> members{
             std::make_exception_ptr(std::runtime_error("a")),
             std::make_exception_ptr(agent::ModelHttpError(503, "Service Unavailable"))};
         return std::make_exception_ptr(billing::ExceptionGroup("two failed", members));
       },
       BF::billing_down},
      {"status 404",
       [] { return std::make_exception_ptr(agent::ModelHttpError(404, "Not Found")); }, BF::none},
      // A server called directly: its 402 and 5xx are its own, also as a cause.
      {"direct 402",
       [] { return std::make_exception_ptr(agent::ModelServerError(402, "Payment Required")); },
       BF::none},
      {"direct 503 as a cause",
       [] {
         return nested(std::make_exception_ptr(agent::ModelServerError(503, "down")), "run failed");
       },
       BF::none},
  };
  for (const auto& c : cases) {
    // All cases share the same assertions, so without the name a failure would not show which one
    // it was.
    SCOPED_TRACE(c.name);
    std::exception_ptr raised;
    try {
      _reraise_credits(c.make());
    } catch (...) {
      raised = std::current_exception();
    }
    if (c.expected == BF::none) {
      EXPECT_FALSE(raised);
    } else {
      // Stops before a null pointer reaches find_billing_failure. Being fatal, it also ends the
      // loop, so the cases after it do not run.
      ASSERT_TRUE(raised);
      EXPECT_EQ(billing::find_billing_failure(raised), c.expected);
    }
  }
}

}  // namespace
}  // namespace vexmoor::agent
