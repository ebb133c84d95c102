// The investigator against a scripted OpenAI-compatible model server on
// loopback: tool rounds with the exact payloads, budgets, cloud-proxy
// headers and credit failures, and the streamed desk reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/agent_host.hpp"
#include "support/fake_model_server.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/agent/diagnosis.hpp"
#include "vexmoor/agent/investigator.hpp"
#include "vexmoor/agent/prompts.hpp"
#include "vexmoor/agent/screening.hpp"
#include "vexmoor/agent/tools.hpp"
#include "vexmoor/billing/errors.hpp"
#include "vexmoor/platform/words.hpp"

namespace vexmoor::agent {
namespace {

using testing::AgentTestHost;
using testing::FakeModelServer;
using testing::ModelReply;

using Env = testing::EnvVars;

template <class T>
T run_sync(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

Sample busy_sample() {
  Sample s;
  s.ts = 1700000000.0;
  s.cpu = 97.4;
  s.ram_percent = 61.0;
  s.disk_percent = 48.0;
  ProcessSnap p;
  p.pid = 4242;
  p.name = "chrome";
  p.cpu = 91.0;
  p.rss = 734003200;
  p.status = "running";
  s.processes = {p};
  return s;
}

const char* DIAGNOSIS_OUTPUT = R"j({"reply":"Chrome is hogging the CPU.","diagnosis":{"summary":"Chrome pegs the CPU","severity":"red","root_cause":"chrome at 91%","proposed_actions":[{"action_id":"set_priority","args":{"pid":4242,"name":"chrome"},"reason":"hog","risk":"soft"}],"primary_process":"chrome","primary_pid":4242}})j";

struct ModelRun : ::testing::Test {
  vexmoor::testing::TempDir dir{"vx-model"};
  AgentTestHost host{dir.path() / "board.db"};
  FakeModelServer model;
  Env env;
  Incident card;

  void SetUp() override {
    Incident c;
    c.id = "card-7";
    c.summary = "Looking into it…";
    card = host.db->create_incident(c);
    host.samples.push_back(busy_sample());
  }
  void direct() {
    env.set("VEXMOOR_CLOUD_URL", "");
    env.set("OPENROUTER_API_KEY", "sk-direct");
    env.set("OPENROUTER_BASE_URL", model.base_url() + "/");
  }
  void cloud(const std::string& token) {
    std::string base = model.base_url();
    base.resize(base.size() - 3);  // the proxy lives under "{cloud}/v1"
    env.set("VEXMOOR_CLOUD_URL", base);
    env.set("OPENROUTER_API_KEY", "");
    host.id_token = token;
  }
  RunRequest request(billing::BilledCallPtr call = nullptr) {
    RunRequest r;
    r.source = "trigger";
    r.trigger_kind = "cpu_spike";
    r.trigger_detail = "chrome";
    r.incident_id = card.id;
    r.billed = std::move(call);
    return r;
  }
  static billing::BilledCallPtr call(const std::string& key) {
    auto c = std::make_shared<billing::BilledCall>();
    c->turn_key = key;
    return c;
  }
  // The tool messages of request `i`, by call id.
  std::map<std::string, std::string> tool_results(std::size_t i) {
    std::map<std::string, std::string> out;
    const json::object body = model.request_body(i);
    for (const auto& m : body.at("messages").as_array())
      if (m.at("role") == "tool")
        out[std::string(m.at("tool_call_id").as_string())] = std::string(m.at("content").as_string());
    return out;
  }
};

TEST_F(ModelRun, ToolsReadTheMachineAndTheOutputBecomesTheDiagnosis) {
  direct();
  model.push(ModelReply::calls({{"get_snapshot", "{}", "c1"},
                                {"list_actions", "{}", "c2"},
                                {"get_settings_tool", "{}", "c3"}})
                 .usage(100, 20));
  model.push(ModelReply::calls(
      {{"propose_action",
        R"({"action_id":"set_priority","reason":"hog","pid":4242,"name":"chrome"})", "c4"}}));
  model.push(ModelReply::output(DIAGNOSIS_OUTPUT));
  Investigator inv(host);
  ASSERT_TRUE(inv.model_ready()) << inv.init_error().value_or("");
  auto billed = call("trigger:cpu_spike:chrome:abc123");
  AgentOutput out = run_sync(inv.run(request(billed)));

  EXPECT_EQ(out.reply, "Chrome is hogging the CPU.");
  ASSERT_TRUE(out.diagnosis);
  EXPECT_EQ(out.diagnosis->summary, "Chrome pegs the CPU");
  EXPECT_EQ(out.diagnosis->severity, Color::red);
  ASSERT_EQ(out.diagnosis->proposed_actions.size(), 1u);
  EXPECT_TRUE(inv.llm_attempted() && inv.llm_ok());
  EXPECT_TRUE(billed->tracked && billed->llm_attempted && billed->llm_ok);

  ASSERT_EQ(model.request_count(), 3u);
  const auto first = model.requests()[0];
  EXPECT_EQ(first.header("Authorization"), "Bearer sk-direct");
  EXPECT_EQ(first.header("Idempotency-Key"), "trigger:cpu_spike:chrome:abc123");
  EXPECT_EQ(first.header("X-Turn-Id"), "trigger:cpu_spike:chrome:abc123");
  json::object body = model.request_body(0);
  EXPECT_EQ(body.at("model"), "anthropic/claude-sonnet-4");
  const json::array& msgs = body.at("messages").as_array();
  ASSERT_GE(msgs.size(), 2u);
  const std::string system(msgs[0].at("content").as_string());
  EXPECT_TRUE(system.starts_with(instructions()));
  EXPECT_NE(system.find(std::string(MEMORY_INSTRUCTIONS)), std::string::npos);
  const Sample s = busy_sample();
  EXPECT_EQ(msgs[1].at("content").as_string(),
            _prompt("trigger", "cpu_spike", "chrome", std::nullopt, &s,
                    collector::load_trend(host.samples)));
  std::vector<std::string> tool_names;
  for (const auto& t : body.at("tools").as_array())
    tool_names.emplace_back(t.at("function").at("name").as_string());
  EXPECT_EQ(tool_names.size(), 15u);  // fourteen tools and the output tool
  EXPECT_EQ(tool_names.front(), "get_snapshot");
  EXPECT_EQ(tool_names.back(), "final_result");

  // The next request carries each tool's exact payload.
  auto results = tool_results(1);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results["c1"], snapshot_json(&s, true));
  EXPECT_EQ(results["c2"], actions_json());
  EXPECT_EQ(results["c3"], settings_json(host.db->get_settings()));
  // The proposal passed screening unchanged and is on the card.
  auto proposed = tool_results(2);
  json::object p = json::parse(proposed["c4"]).as_object();
  EXPECT_EQ(p.at("status"), "proposed");
  EXPECT_EQ(p.at("action").at("risk"), "soft");
  EXPECT_EQ(host.db->get_incident(card.id)->proposed_actions.size(), 1u);
}

TEST_F(ModelRun, SpentBudgetsEndInTheLocalGuess) {
  struct Case {
    const char* name;
    std::vector<ModelReply> script;
    std::string retry_text;  // what the model was told on the second request
  };
  std::vector<Case> cases;
  cases.push_back({"output budget: no reply and no summary",
                   {ModelReply::output(R"({"reply":""})"), ModelReply::output(R"({"reply":" "})"),
                    ModelReply::output(R"({"reply":""})")},
                   std::string(GIVE_UP_NO_SUMMARY)});
  std::vector<ModelReply> unknown;
  for (int i = 0; i < 5; ++i)
    unknown.push_back(ModelReply::calls({{"execute_action", R"({"action_id":"format_disk"})"}}));
  cases.push_back({"tool budget: an id that is not allowlisted", unknown,
                   std::string(RETRY_UNKNOWN_ACTION)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer server;
    env.set("VEXMOOR_CLOUD_URL", "");
    env.set("OPENROUTER_API_KEY", "sk");
    env.set("OPENROUTER_BASE_URL", server.base_url());
    for (auto& r : c.script) server.push(r);
    Investigator inv(host);
    AgentOutput out = run_sync(inv.run(request()));
    const Sample s = busy_sample();
    const Diagnosis local = local_diagnosis(&s, "cpu_spike", "chrome");
    EXPECT_TRUE(out.reply.starts_with("Investigator failed (")) << out.reply;
    EXPECT_TRUE(out.reply.ends_with("). Local guess: " + local.summary)) << out.reply;
    ASSERT_TRUE(out.diagnosis);
    EXPECT_EQ(out.diagnosis->summary, local.summary);
    EXPECT_TRUE(out.execute_now.empty());
    EXPECT_FALSE(out.user_imperative_clear);
    EXPECT_TRUE(inv.llm_attempted());
    EXPECT_FALSE(inv.llm_ok());
    ASSERT_GE(server.request_count(), 2u);
    const std::string second = json::serialize(server.request_body(1).at("messages"));
    EXPECT_NE(second.find(c.retry_text.substr(0, 30)), std::string::npos) << second;
  }
  EXPECT_TRUE(host.actions.empty());  // the unknown id never reached the action path
}

TEST_F(ModelRun, CloudProxyHeadersAndCreditFailures) {
  struct Case {
    std::string token;
    ModelReply reply;
    enum { ok, out_of_credits, billing_down, fallback } expect;
  };
  std::vector<Case> cases = {
      {"tok-1", ModelReply::output(R"({"reply":"fine"})"), Case::ok},
      {"", ModelReply::output(R"({"reply":"fine"})"), Case::ok},
      {"tok-1", ModelReply::status(402, R"({"error":{"message":"no credits"}})"), Case::out_of_credits},
      {"tok-1", ModelReply::status(503, "{}"), Case::billing_down},
      {"tok-1", ModelReply::status(500, "{}"), Case::billing_down},
      {"tok-1", ModelReply::status(504, "{}"), Case::billing_down},
      {"tok-1", ModelReply::status(404, R"({"error":"no such model"})"), Case::fallback},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.token + " " + std::to_string(c.reply.code));
    FakeModelServer server;
    std::string base = server.base_url();
    base.resize(base.size() - 3);
    env.set("VEXMOOR_CLOUD_URL", base);
    env.set("OPENROUTER_API_KEY", "");
    host.id_token = c.token;
    server.push(c.reply);
    Investigator inv(host);
    ASSERT_TRUE(inv.model_ready());
    auto billed = call("chat:desk:0123456789ab");
    switch (c.expect) {
      case Case::ok:
        EXPECT_EQ(run_sync(inv.run(request(billed))).reply, "fine");
        break;
      case Case::out_of_credits:
        EXPECT_THROW(run_sync(inv.run(request(billed))), billing::OutOfCredits);
        break;
      case Case::billing_down:
        EXPECT_THROW(run_sync(inv.run(request(billed))), billing::BillingDown);
        break;
      case Case::fallback:
        EXPECT_TRUE(run_sync(inv.run(request(billed))).reply.starts_with("Investigator failed ("));
        break;
    }
    ASSERT_EQ(server.request_count(), 1u);
    const auto r = server.requests()[0];
    // "Bearer " and the current token; HTTP drops the trailing blank of an
    // empty one.
    EXPECT_EQ(r.header("Authorization"), c.token.empty() ? "Bearer" : "Bearer " + c.token);
    EXPECT_EQ(r.header("Idempotency-Key"), "chat:desk:0123456789ab");
    EXPECT_EQ(r.header("X-Turn-Id"), "chat:desk:0123456789ab");
  }
  // Outside a billed call the requests carry no turn key.
  FakeModelServer server;
  std::string base = server.base_url();
  base.resize(base.size() - 3);
  env.set("VEXMOOR_CLOUD_URL", base);
  server.push(ModelReply::output(R"({"reply":"fine"})"));
  Investigator inv(host);
  run_sync(inv.run(request()));
  EXPECT_FALSE(server.requests().at(0).header("Idempotency-Key").has_value());
  EXPECT_FALSE(server.requests().at(0).header("X-Turn-Id").has_value());
}

TEST_F(ModelRun, PlainTextAnswerGetsTheLocalDiagnosis) {
  direct();
  model.push(ModelReply::text("Chrome is busy but fine."));
  Investigator inv(host);
  AgentOutput out = run_sync(inv.run(request()));
  EXPECT_EQ(out.reply, "Chrome is busy but fine.");
  const Sample s = busy_sample();
  ASSERT_TRUE(out.diagnosis);
  EXPECT_EQ(out.diagnosis->summary, local_diagnosis(&s, "cpu_spike", "chrome").summary);
  EXPECT_TRUE(inv.llm_ok());
}

TEST_F(ModelRun, DeskTurnStreamsTheReplyAndTracesItsTools) {
  direct();
  model.push(ModelReply::calls({{"get_top_processes", "{}"}}).streamed(3));
  model.push(
      ModelReply::output(R"({"reply":"Chrome is the busy one. I can lower its priority.","user_imperative_clear":false})")
          .streamed(4)
          .chunk_delay(std::chrono::milliseconds(15)));
  Investigator inv(host);
  ConverseRequest req;
  req.incident_id = card.id;
  ChatMessage m;
  m.role = Role::user;
  m.content = "what is using the cpu?";
  req.messages = {m};
  req.user_message = m.content;
  std::vector<std::pair<std::string, std::string>> pieces;
  req.on_partial = [&](std::string_view piece, std::string_view full) {
    pieces.emplace_back(piece, full);
  };
  AgentOutput out = run_sync(inv.converse(req));
  EXPECT_EQ(out.reply, "Chrome is the busy one. I can lower its priority.");
  ASSERT_GE(pieces.size(), 2u);  // streamed in more than one piece
  std::string joined;
  for (const auto& [piece, full] : pieces) {
    EXPECT_FALSE(piece.empty());
    joined += piece;
    EXPECT_EQ(full, joined);  // each piece extends what was sent
  }
  EXPECT_EQ(joined, out.reply);
  // The desk prompt leads with the desk instructions.
  const std::string prompt(model.request_body(0).at("messages").as_array()[1].at("content").as_string());
  EXPECT_TRUE(prompt.starts_with(desk_instructions() + "\n\nPlatform: " +
                                std::string(platform::words().name) + "\nSource: chat\n"));
  EXPECT_TRUE(model.request_body(0).at("stream").as_bool());
  ASSERT_FALSE(host.traces.empty());
  EXPECT_EQ(host.traces[0].title, "Looking at processes");

  // A desk turn whose model fails lets the failure through for the retry rounds.
  model.push(ModelReply::status(404, R"({"error":"gone"})"));
  ConverseRequest again = req;
  again.on_partial = nullptr;
  EXPECT_THROW(run_sync(inv.converse(again)), ModelHttpError);
  // A missing card.
  again.incident_id = "nope";
  try {
    run_sync(inv.converse(again));
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "desk incident missing");
  }
}

TEST(PartialOutput, ConversionsOfStreamedAndFinalValues) {
  AgentOutput o;
  o.reply = "x";
  EXPECT_EQ(_partial_agent_output(llm::Output{o})->reply, "x");
  EXPECT_EQ(_partial_agent_output(llm::Output{std::string("hi")})->reply, "hi");
  EXPECT_FALSE(_partial_agent_output(llm::Output{std::string("  \n")}));
  EXPECT_THROW(_as_agent_output(std::nullopt, std::nullopt, "desk", ""), std::runtime_error);
  try {
    _as_agent_output(std::nullopt, std::nullopt, "desk", "");
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("unexpected desk output"));
  }
  AgentOutput text = _as_agent_output(llm::Output{std::string("plain")}, std::nullopt, "desk", "q");
  EXPECT_EQ(text.reply, "plain");
  EXPECT_TRUE(text.diagnosis.has_value());
  EXPECT_EQ(_turn_headers(""), http::Headers{});
  EXPECT_EQ(_turn_headers("k"), (http::Headers{{"Idempotency-Key", "k"}, {"X-Turn-Id", "k"}}));
}

}  // namespace
}  // namespace vexmoor::agent
