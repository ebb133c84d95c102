// The model investigator over the real board: the assembled application on a
// loopback port, a signed-in user (tokens from a loopback key server), a
// scripted OpenAI-compatible model server reached through
// OPENROUTER_BASE_URL, and the loopback billing service.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/fake_billing_server.hpp"
#include "support/fake_model_server.hpp"
#include "support/http_test_client.hpp"
#include "support/jwt_signer.hpp"
#include "support/loopback_server.hpp"
#include "support/signed_in.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/agent/tools.hpp"
#include "vexmoor/app/app.hpp"
#include "vexmoor/app/board_assembly.hpp"
#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/runtime/runtime.hpp"

namespace vexmoor {
namespace {

using namespace std::chrono_literals;
using testing::FakeBillingServer;
using testing::FakeModelServer;
using testing::ModelReply;

constexpr const char* PROJECT = "vexmoor-model-test";

using Env = testing::EnvVars;

// Tokens for this file's own project and key.
class Keys : public testing::SigningKeys {
 public:
  Keys() : SigningKeys("model-test-key", PROJECT) {}
};

// The machine as the board sees it: one busy process, our own child.
class OneBusyProcess : public collector::Collector {
 public:
  explicit OneBusyProcess(std::int64_t pid) : pid_(pid) {}
  // Holds fixed numbers and leaves the time unset, so a test can rebuild the very sample the board
  // took and needs to fill in only ts. It is static because the check on tool payloads has no
  // collector object at hand.
  static Sample reading(std::int64_t pid) {
    Sample s;
    s.cpu = 96.0;
    s.ram_percent = 40.0;
    // The ll suffix matters: 4 shifted left by 30 is 4294967296, which does not fit a 32-bit int.
    s.ram_used_bytes = 4ll << 30;
    s.ram_total_bytes = 16ll << 30;
    s.disk_percent = 55.0;
    ProcessSnap p;
    p.pid = pid;
    p.name = "sleep";
    p.cpu = 95.5;
    p.rss = 2 << 20;
    p.status = "running";
    s.processes = {p};
    return s;
  }
  Sample take() override {
    Sample s = reading(pid_);
    s.ts = unix_now();
    return s;
  }

 private:
  std::int64_t pid_;
};

// Owns one running application with its data directory and server. Members are destroyed in
// reverse order of declaration, so the directory, declared first, outlives the application that
// keeps its data there.
class Board {
 public:
  explicit Board(std::int64_t busy_pid) : dir_("vx-board-model") {
    app::BoardOptions bo;
    bo.collector = std::make_shared<OneBusyProcess>(busy_pid);
    // A fixed answer keeps the tests independent of whether the machine running them is locked.
    bo.session_locked = [] { return false; };
    app::AppOptions ao;
    ao.web_dist = dir_.path() / "no-web-dist";
    ao.data_dir = dir_.path();
    ao.lifespan = app::board_lifespan(bo);
    app_ = app::create_app(std::move(ao));
    app::mount_board(*app_);
    server_ = std::make_unique<testing::TestServer>(app_->http);
  }
  ~Board() {
    // The server was built on the application's http member, so it is stopped and destroyed before
    // the application goes.
    server_->stop();
    server_.reset();
    app_.reset();
  }
  Runtime& rt() { return *app_->state.runtime; }
  testing::HttpResult post(const std::string& target, const std::string& token) {
    return testing::http_request(server_->port(), "POST", target, "",
                                 {{"Authorization", "Bearer " + token}});
  }
  // Polls up to 100 times with 50 ms between tries, so it gives up after about 5 seconds. Tests
  // assert on the result before they post, since the expected tool payloads are built from a
  // sample.
  bool wait_for_sample() {
    for (int i = 0; i < 100; ++i) {
      if (rt().latest()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<app::BoardApp> app_;
  std::unique_ptr<testing::TestServer> server_;
};

// Throws when the text is not JSON or its top level is not an object, which fails the calling
// test.
json::object parse(const std::string& s) { return json::parse(s).as_object(); }

// The final answer the scripted model gives. The pid appears both in the action's arguments and as
// primary_pid, and the name matches the process the collector reports, so the proposed fix points
// at the live child.
std::string diagnosis_output(std::int64_t pid) {
  return dump_json(json::object{
      {"reply", "sleep is pegging the CPU; lowering its priority helps."},
      {"diagnosis",
       json::object{{"summary", "A runaway sleep process is hogging the CPU"},
                    {"severity", "yellow"},
                    {"root_cause", "sleep at 95%"},
                    {"proposed_actions",
                     json::array{json::object{{"action_id", "set_priority"},
                                              {"args", json::object{{"pid", pid}, {"name", "sleep"}}},
                                              {"reason", "hog"},
                                              {"risk", "soft"}}}},
                    {"primary_process", "sleep"},
                    {"primary_pid", pid}}}});
}

struct BoardModel : ::testing::Test {
  Keys keys;
  FakeModelServer model;
  Env env;
  // A real process is needed because running the fix changes its priority. It sleeps and uses next
  // to no CPU; the 95.5 percent is only what the collector claims. It exits by itself after 60
  // seconds, so a test has to finish with it before then.
  testing::ChildProcess busy{"/bin/sleep", {"60"}};

  // Points the board straight at the fake model server, with the cloud address emptied. Call it
  // before constructing the Board, as the tests here do.
  void direct_model() {
    env.set("VEXMOOR_CLOUD_URL", "");
    env.set("OPENROUTER_API_KEY", "sk-board");
    env.set("OPENROUTER_BASE_URL", model.base_url());
  }
  // Queues two replies for one investigation: first a request for two tools, then the diagnosis.
  // The call ids s1 and s2 are the keys by which expect_tool_payloads finds the results. Queue it
  // again for each further investigation.
  void script_investigation() {
    model.push(ModelReply::calls({{"get_snapshot", "{}", "s1"}, {"get_top_processes", "{}", "s2"}}));
    model.push(ModelReply::output(diagnosis_output(busy.pid())));
  }
  // Runs "what's wrong" as the signed-in user; the card it answers.
  json::object whats_wrong(Board& board, const std::string& uid) {
    auto r = board.post("/api/whats-wrong", keys.token(uid));
    EXPECT_EQ(r.status, 200) << r.body;
    // A good investigation takes two model requests, so a third (index 2) means the exchange went
    // on; its messages show what the model was told before the failure.
    if (r.status != 200 && model.request_count() > 2)
      ADD_FAILURE() << json::serialize(model.request_body(2).at("messages"));
    return parse(r.body).at("incident").as_object();
  }
  // The tool results travel in the second model request, at index 1, because the first is what
  // made the model ask for them. A failed ASSERT here returns from this helper only; the calling
  // test carries on.
  void expect_tool_payloads() {
    ASSERT_GE(model.request_count(), 2u);
    const json::object second = model.request_body(1);
    std::map<std::string, std::string> tools;
    for (const auto& m : second.at("messages").as_array())
      if (m.at("role") == "tool")
        tools[std::string(m.at("tool_call_id").as_string())] = std::string(m.at("content").as_string());
    ASSERT_EQ(tools.size(), 2u);
    // The snapshot is the board's newest sample; only its time moves.
    // The time is read from the text exactly (boost::json may round it).
    const std::string& text = tools["s1"];
    // Adding 5 skips the five characters of the quoted key and its colon, so the position is the
    // first digit of the time. The number is then read up to the next comma.
    const auto at = text.find("\"ts\":") + 5;
    Sample expected = OneBusyProcess::reading(busy.pid());
    std::from_chars(text.data() + at, text.data() + text.find(',', at), expected.ts);
    EXPECT_EQ(tools["s1"], agent::snapshot_json(&expected, true));
    EXPECT_EQ(tools["s2"], agent::top_processes_json(&expected));
  }
};

// A higher nice value means a lower priority, so a fix that lowers priority makes this number
// rise.
int nice_of(pid_t pid) {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
}

// Follows one paid investigation from hold to finalised charge, runs the proposed fix on the
// child, then investigates again to see which billing steps repeat.
TEST_F(BoardModel, MeteredInvestigationBecomesTheCardAndItsFixRuns) {
  FakeBillingServer billing("board-billing-key");
  direct_model();
  env.set("ZORBEL_BILLING_API_KEY", "board-billing-key");
  env.set("ZORBEL_BILLING_URL", billing.base_url());
  env.set("VEXMOOR_BILLING", "");
  Board board(busy.pid());
  ASSERT_TRUE(board.rt().cards().model_ready());
  ASSERT_TRUE(board.wait_for_sample());
  script_investigation();

  json::object card = whats_wrong(board, "ann");
  EXPECT_EQ(card.at("summary"), "A runaway sleep process is hogging the CPU");
  EXPECT_EQ(card.at("status"), "open");
  ASSERT_EQ(card.at("proposed_actions").as_array().size(), 1u);
  expect_tool_payloads();
  const auto first = model.requests().at(0);
  EXPECT_EQ(first.header("Authorization"), "Bearer sk-board");
  // This one key links the model request to the billing calls: the debit reuses it as it is, and
  // the finalise call adds ":fin".
  const std::string turn = first.header("X-Turn-Id").value_or("");
  EXPECT_TRUE(turn.starts_with("whats_wrong:manual:")) << turn;
  EXPECT_EQ(first.header("Idempotency-Key"), turn);

  // Customer, sign-up grant, one hold under the turn key, finalised once
  // (the activity mirror's own calls to the same service aside).
  std::vector<std::string> metering;
  for (const auto& op : billing.ops())
    if (!op.ends_with("_activity")) metering.push_back(op);
  EXPECT_EQ(metering,
            (std::vector<std::string>{"ensure_customer", "grant", "debit", "finalize_debit"}));
  const auto debit = billing.calls("debit").at(0).args;
  EXPECT_EQ(debit.at("customer_id"), "ann");
  EXPECT_EQ(debit.at("idempotency_key").as_string(), turn);
  EXPECT_EQ(debit.at("metadata"), (json::object{{"source", "whats_wrong"}}));
  const auto fin = billing.calls("finalize_debit").at(0).args;
  EXPECT_EQ(fin.at("idempotency_key").as_string(), turn + ":fin");
  EXPECT_EQ(fin.at("failed"), false);
  EXPECT_EQ(billing.calls("grant").at(0).args.at("idempotency_key"), "signup-ann");
  EXPECT_EQ(billing.balance("ann"), 4);  // five granted, one spent
  EXPECT_EQ(board.rt().identity_state().turn_key(), "");  // only while the call ran

  // The fix the model proposed runs from the card.
  const int before = nice_of(busy.pid());
  auto fixed = board.post("/api/incidents/" + std::string(card.at("id").as_string()) + "/run-fix",
                          keys.token("ann"));
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  EXPECT_NE(fixed.body.find("\"ok\""), std::string::npos) << fixed.body;
  EXPECT_GT(nice_of(busy.pid()), before);

  // A second investigation: the customer is not ensured again.
  script_investigation();
  // The card is not needed here. What counts is that the debit total rises to 2 while
  // ensure_customer stays at 1.
  whats_wrong(board, "ann");
  EXPECT_EQ(billing.calls("ensure_customer").size(), 1u);
  EXPECT_EQ(billing.calls("debit").size(), 2u);
}

// When the model's replies cannot be used, the user still gets a 200 with a card whose last
// message holds the failure and a local guess. The hold is finalised once as failed, so the
// balance stays at the five granted.
TEST_F(BoardModel, ModelFailuresFailTheHoldAndTheCardKeepsTheLocalGuess) {
  FakeBillingServer billing("k");
  direct_model();
  env.set("ZORBEL_BILLING_API_KEY", "k");
  env.set("ZORBEL_BILLING_URL", billing.base_url());
  Board board(busy.pid());
  ASSERT_TRUE(board.wait_for_sample());
  for (int i = 0; i < 3; ++i) model.push(ModelReply::raw("not json at all"));
  json::object card = whats_wrong(board, "bob");
  const std::string last(card.at("messages").as_array().back().at("content").as_string());
  EXPECT_TRUE(last.starts_with("Investigator failed (")) << last;
  EXPECT_NE(last.find("). Local guess: "), std::string::npos) << last;
  const auto fin = billing.calls("finalize_debit");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_TRUE(std::string(fin[0].args.at("idempotency_key").as_string()).ends_with(":fail"));
  EXPECT_EQ(fin[0].args.at("failed"), true);
  EXPECT_EQ(billing.balance("bob"), 5);  // nothing kept
}

// With billing set to "off" and no billing key, the investigation runs in full. The next test
// differs in leaving that variable empty, and there the run is refused.
TEST_F(BoardModel, UnmeteredDirectModeTouchesNoBilling) {
  direct_model();
  env.set("ZORBEL_BILLING_API_KEY", "");
  env.set("VEXMOOR_BILLING", "off");
  Board board(busy.pid());
  ASSERT_TRUE(board.wait_for_sample());
  script_investigation();
  json::object card = whats_wrong(board, "cy");
  EXPECT_EQ(card.at("summary"), "A runaway sleep process is hogging the CPU");
  expect_tool_payloads();
  // The requests still carry the turn key, for the server's own logs.
  EXPECT_TRUE(model.requests().at(0).header("X-Turn-Id").has_value());
}

TEST_F(BoardModel, DirectModeWithoutBillingRefusesModelRuns) {
  direct_model();
  env.set("ZORBEL_BILLING_API_KEY", "");
  env.set("VEXMOOR_BILLING", "");
  Board board(busy.pid());
  ASSERT_TRUE(board.wait_for_sample());
  auto r = board.post("/api/whats-wrong", keys.token("dee"));
  EXPECT_EQ(r.status, 503) << r.body;
  // The refusal has to come before any model request, so that no unmetered call is made.
  EXPECT_EQ(model.request_count(), 0u);
}


// Here the proxy does the metering: the board first asks /v1/me about the customer, then sends the
// model request with the user's own token, and must not call /v1/debit itself. Each case gets a
// new cloud server and Board.
TEST_F(BoardModel, CloudModeChecksTheCustomerAndTagsTheProxyRequests) {
  struct Case {
    const char* name;
    int me_status;     // GET /v1/me
    int model_status;  // the proxy's answer (200: a final answer)
    int want_status;   // what "what's wrong" answers
    bool model_called;
  };
  // The proxy's 402 reaches the user unchanged, while its 502 becomes a 503, the same answer as a
  // failed customer check.
  const std::vector<Case> cases = {
      {"metered by the proxy", 200, 200, 200, true},
      {"customer check fails", 503, 200, 503, false},
      {"proxy says out of credits", 200, 402, 402, true},
      {"proxy says billing is down", 200, 502, 503, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer holds the final diagnosis with no tool calls, so a single model request completes
    // the investigation. It is declared before the server because the handler captures it by
    // reference.
    const std::string answer = ModelReply::output(diagnosis_output(busy.pid())).json_body();
    testing::LoopbackServer cloud([&](const testing::LoopbackRequest& r) {
      if (r.path == "/v1/me") return testing::LoopbackResponse::json(R"({"uid":"eve"})", c.me_status);
      if (r.path == "/v1/chat/completions") {
        if (c.model_status != 200)
          return testing::LoopbackResponse::json(R"({"error":{"message":"no"}})", c.model_status);
        return testing::LoopbackResponse::json(answer);
      }
      return testing::LoopbackResponse::json("{}", 404);
    });
    Env local;
    local.set("VEXMOOR_CLOUD_URL", cloud.base_url());
    local.set("OPENROUTER_API_KEY", "");
    local.set("ZORBEL_BILLING_API_KEY", "");
    Board board(busy.pid());
    ASSERT_TRUE(board.rt().cards().model_ready());
    ASSERT_TRUE(board.wait_for_sample());
    const std::string token = keys.token("eve");
    auto r = board.post("/api/whats-wrong", token);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    // The activity mirror talks to the same cloud; only metering matters here.
    std::vector<testing::LoopbackRequest> reqs;
    for (const auto& q : cloud.requests())
      if (!q.path.starts_with("/v1/activity")) reqs.push_back(q);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/v1/me");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + token);
    // Compares whether the model was called, not how often, so repeated attempts after an error
    // status do not fail the case.
    EXPECT_EQ(cloud.request_count("/v1/chat/completions") > 0, c.model_called);
    for (const auto& q : reqs) EXPECT_NE(q.path, "/v1/debit");
    // When the customer check fails there is no model request to inspect, and reading the second
    // entry could throw.
    if (!c.model_called) continue;
    const auto& m = reqs.at(1);
    EXPECT_EQ(m.path, "/v1/chat/completions");
    EXPECT_EQ(m.header("Authorization"), "Bearer " + token);
    const std::string turn = m.header("X-Turn-Id").value_or("");
    EXPECT_TRUE(turn.starts_with("whats_wrong:manual:")) << turn;
    EXPECT_EQ(m.header("Idempotency-Key"), turn);
    if (c.want_status == 200)
      EXPECT_EQ(parse(r.body).at("incident").at("summary"), "A runaway sleep process is hogging the CPU");
  }
}

}  // namespace
}  // namespace vexmoor
