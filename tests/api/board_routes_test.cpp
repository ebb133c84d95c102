// The board's routes over a real loopback server with a signed-in test user
// (ID tokens signed by the test's own key, served as a key set by a loopback
// key server), and one run from a real CPU hog to its fix, read by the
// native sampler.
#include "vexmoor/api/board_routes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/http_test_client.hpp"
#include "support/jwt_signer.hpp"
#include "support/loopback_server.hpp"
#include "support/usable_cores.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"
#include "vexmoor/api/api.hpp"
#include "vexmoor/app/app.hpp"
#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/runtime/board.hpp"
#include "vexmoor/collector/sampler.hpp"
#include "vexmoor/collector/triggers.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/process.hpp"

extern char** environ;

namespace {

// Started as the CPU hog (see CpuHog below), the test program burns the given
// number of threads and never returns.
struct HogMode {
  HogMode() {
    const char* n = std::getenv("VEXMOOR_TEST_CPU_HOG_THREADS");
    if (!n) return;
    int threads = std::max(1, std::atoi(n));
    for (int i = 1; i < threads; ++i) std::thread(spin).detach();
    spin();
  }
  [[noreturn]] static void spin() {
    volatile std::uint64_t x = 0;
    for (;;) x = x + 1;
  }
};
HogMode hog_mode;

}  // namespace

namespace vexmoor {
namespace {

namespace fs = std::filesystem;
using testing::now_s;
using namespace std::chrono_literals;

constexpr const char* PROJECT = "vexmoor-test";

fs::path make_temp_dir() { return testing::make_temp_dir("vexmoor-routes"); }

std::string str(const json::value& v, std::string_view k) {
  const auto* o = v.if_object();
  if (!o) return {};
  auto it = o->find(k);
  return it != o->end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

// ---------------------------------------------------------------- pure pieces

TEST(ChatFingerprint, SlugOfTheMessageUnlessTheCardHasItsOwn) {
  Incident manual;
  manual.fingerprint = "manual";
  Incident own;
  own.fingerprint = "cpu_spike:chrome.exe";
  Incident none;
  struct Case {
    std::string message;
    const Incident* card;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"Why is my fan so LOUD?", nullptr, "chat:why-is-my-fan-so-loud"},
      {"???", nullptr, "chat:note"},
      {"Why is my fan so LOUD?", &manual, "chat:why-is-my-fan-so-loud"},
      {"anything", &own, "cpu_spike:chrome.exe"},
      {"anything", &none, "chat:anything"},
      {std::string(60, 'a'), nullptr, "chat:" + std::string(48, 'a')},
      {std::string(47, 'a') + " b c", nullptr, "chat:" + std::string(47, 'a') + "-"},
      {"Größe  über_alles", nullptr, "chat:größe-über-alles"},
      {"  --x--  ", nullptr, "chat:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(_chat_fingerprint(c.message, c.card), c.expected);
  }
}

TEST(SettingsBody, LimitsAreInclusive) {
  struct Case {
    std::optional<std::int64_t> heartbeat;
    std::optional<double> hours;
    std::vector<std::string> bad;
  };
  const std::vector<Case> cases{
      {59, std::nullopt, {"heartbeat_seconds"}},
      {3601, std::nullopt, {"heartbeat_seconds"}},
      {60, 0.25, {}},
      {3600, 24.0, {}},
      {std::nullopt, 0.2, {"busy_mute_hours"}},
      {std::nullopt, 25.0, {"busy_mute_hours"}},
      {0, 100.0, {"heartbeat_seconds", "busy_mute_hours"}},
  };
  for (const auto& c : cases) {
    SettingsIn in;
    in.heartbeat_seconds = c.heartbeat;
    in.busy_mute_hours = c.hours;
    std::vector<std::string> bad;
    for (const auto& e : settings_range_errors(in)) {
      ASSERT_EQ(e.loc.size(), 1u);
      bad.emplace_back(e.loc[0].as_string());
    }
    EXPECT_EQ(bad, c.bad);
  }
}

TEST(SettingsBody, MergeFollowsTheApprovalDialogs) {
  Settings stored;
  SettingsIn soft;
  soft.auto_fix_soft = true;
  try {
    merge_settings(stored, soft);
    FAIL();
  } catch (const server::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.detail().as_string(), "auto-fix 3 needs the approval dialog");
  }
  soft.confirm_auto_fix_soft = true;
  Settings on = merge_settings(stored, soft);
  EXPECT_TRUE(on.auto_fix_soft);
  soft.confirm_auto_fix_soft = false;
  EXPECT_TRUE(merge_settings(on, soft).auto_fix_soft);  // already on: no dialog needed

  SettingsIn full;
  full.auto_fix_full = true;
  EXPECT_THROW(merge_settings(stored, full), server::HttpError);
  full.confirm_auto_fix_full = true;
  full.auto_fix_soft = false;
  Settings both = merge_settings(stored, full);
  EXPECT_TRUE(both.auto_fix_full);
  EXPECT_TRUE(both.auto_fix_soft);

  SettingsIn off;
  off.auto_fix_full = false;
  Settings after = merge_settings(both, off);
  EXPECT_FALSE(after.auto_fix_full);
  EXPECT_TRUE(after.auto_fix_soft);

  SettingsIn misc;
  misc.model = "   ";
  misc.remote_view = true;
  misc.heartbeat_seconds = 900;
  Settings m = merge_settings(stored, misc);
  EXPECT_EQ(m.model, stored.model);
  EXPECT_FALSE(m.remote_view);
  EXPECT_EQ(m.heartbeat_seconds, 900);
  misc.model = "  openai/gpt-4o ";
  EXPECT_EQ(merge_settings(stored, misc).model, "openai/gpt-4o");
}

// ---------------------------------------------------------------- server

// The key server, the signing key and the verifier of the process.
class Keys {
 public:
  Keys()
      : key_("routes-key-1"), jwks_([this](const testing::LoopbackRequest&) {
          return testing::LoopbackResponse::json(testing::jwks_json(key_))
              .with_header("Cache-Control", "public, max-age=3600");
        }) {
    vexmoor::platform::set_env(auth::JWKS_URL_SETTING, jwks_.url("/jwks").c_str());
    auth::TokenVerifier::Options o;
    o.project_id = PROJECT;
    auth::set_default_verifier(std::make_shared<auth::TokenVerifier>(o));
  }
  ~Keys() {
    auth::set_default_verifier(nullptr);
    vexmoor::platform::unset_env(auth::JWKS_URL_SETTING);
  }
  std::string token(const std::string& uid) const {
    double now = now_s();
    json::object claims{{"iss", std::string(auth::ISSUER_PREFIX) + PROJECT},
                        {"aud", PROJECT},
                        {"sub", uid},
                        {"user_id", uid},
                        {"email", uid + "@example.com"},
                        {"name", "User " + uid},
                        {"iat", static_cast<std::int64_t>(now - 60)},
                        {"auth_time", static_cast<std::int64_t>(now - 60)},
                        {"exp", static_cast<std::int64_t>(now + 3600)}};
    return testing::sign_rs256(key_, claims);
  }

 private:
  testing::TestRsaKey key_;
  testing::LoopbackServer jwks_;
};

// The real sampler with a faster clock: every reading is real, but each one
// counts as one second later than the one before, so trigger windows pass in
// a fraction of the time. `skip` moves the clock forward. The CPU figure is
// that of the cores this test may use: held to two cores of a large machine,
// the whole machine never reads busy however hard the hog works.
class FastClockSampler : public collector::Collector {
 public:
  Sample take() override {
    Sample s = real_.take();
    std::lock_guard lk(m_);
    s.cpu = cores_.take();
    if (many_cores_) s.cpu = std::min(s.cpu, 100.0 / 15);
    s.ts = base_ + static_cast<double>(n_++);
    s.processes_ts = s.ts;
    // The test machine's own disk is not part of these stories: a nearly
    // full one would make the diagnosis (rightly) name the disk first.
    s.disk_percent = std::min(s.disk_percent, 80.0);
    return s;
  }
  // Reads the whole machine as a 15-core one would with one core busy.
  void many_cores() {
    std::lock_guard lk(m_);
    many_cores_ = true;
  }
  void skip(double seconds) {
    std::lock_guard lk(m_);
    base_ += seconds;
  }

 private:
  collector::Sampler real_;
  std::mutex m_;
  testing::UsableCoresCpu cores_;
  double base_ = now_s();
  std::int64_t n_ = 0;
  bool many_cores_ = false;
};

// The board's routes, guard and runtime on a real server. The sampling loop
// is not started: tests drive the ticks.
class Board {
 public:
  Board() : dir_(make_temp_dir()) {
    vexmoor::platform::unset_env("OPENROUTER_API_KEY");
    vexmoor::platform::set_env("VEXMOOR_CLOUD_URL", "");
    boot_ = std::make_shared<Store>(dir_ / "boot.db");
    collector_ = std::make_shared<FastClockSampler>();
    api::ApiContext ctx;
    ctx.runtime = [this] { return rt_.get(); };
    app_.add_exception_handler(app::billing_failure_response);
    auto& api_router = app_.add_router(true);
    auto& live = app_.add_router(false);
    api::install_guard(api_router, ctx);
    api::add_api_routes(api_router, ctx);
    api::add_live_routes(live, ctx);
    app_.on_start([this](server::Server&) -> asio::awaitable<void> {
      RuntimeOptions o;
      o.collector = collector_;
      o.data_dir = dir_;
      o.session_locked = [] { return false; };
      auto ex = co_await asio::this_coro::executor;
      loop_ = &static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
      rt_ = std::make_unique<Runtime>(*loop_, pool_.get_executor(), boot_, std::move(o));
      rt_->remember_loop();
      co_return;
    });
    server_ = std::make_unique<testing::TestServer>(app_);
  }
  ~Board() {
    server_->stop();
    pool_.join();
    rt_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Runtime& rt() { return *rt_; }
  FastClockSampler& sampler() { return *collector_; }
  std::uint16_t port() const { return server_->port(); }
  const fs::path& dir() const { return dir_; }

  testing::HttpResult call(const std::string& method, const std::string& target,
                           const std::string& token, const std::string& body = "") {
    testing::HeaderList h;
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return testing::http_request(server_->port(), method, target, body, h);
  }

  // Runs `f` on the server's event loop and waits for its result.
  template <class F>
  auto on_loop(F f) {
    using R = std::invoke_result_t<F>;
    return asio::co_spawn(
               *loop_, [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
               asio::use_future)
        .get();
  }
  void tick() {
    asio::co_spawn(*loop_, rt_->sampling().tick(), asio::use_future).get();
    // A started investigation gets its turn on the loop; wait for its end.
    on_loop([] { return 0; });
    for (int i = 0; i < 2500 && rt_->cards().investigating(); ++i) std::this_thread::sleep_for(2ms);
  }

 private:
  fs::path dir_;
  std::shared_ptr<Store> boot_;
  std::shared_ptr<FastClockSampler> collector_;
  server::App app_;
  asio::thread_pool pool_{2};
  asio::io_context* loop_ = nullptr;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<testing::TestServer> server_;
};

class BoardRoutesTest : public ::testing::Test {
 protected:
  Keys keys;
};

TEST_F(BoardRoutesTest, SettingsRefuseOverlongModelNamesAndControlCharacters) {
  Board board;
  std::string t = keys.token("alice");
  // The model name: at most 200 characters, no control characters; refused
  // names leave the stored one as it was.
  const std::string long_model = "{\"model\": \"" + std::string(201, 'm') + "\"}";
  const std::string longest = std::string(200, 'm');
  for (const std::string& body : {long_model, std::string(R"({"model": "openai/gpt\u0000-4o"})"),
                                  std::string(R"({"model": "a\nb"})"),
                                  std::string(R"({"model": "a\u0085b"})")}) {
    SCOPED_TRACE(body.substr(0, 40));
    auto r = board.call("PUT", "/api/settings", t, body);
    ASSERT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json().at("detail").as_array().at(0).at("loc"), (json::array{"body", "model"}));
  }
  EXPECT_NE(str(board.call("GET", "/api/settings", t).json(), "model"), longest);
  auto named = board.call("PUT", "/api/settings", t, "{\"model\": \"" + longest + "\"}");
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(str(named.json(), "model"), longest);
  auto accented = board.call("PUT", "/api/settings", t, R"({"model": "mistral/ministral-é"})");
  ASSERT_EQ(accented.status, 200) << accented.body;
  EXPECT_EQ(str(accented.json(), "model"), "mistral/ministral-é");
}

TEST_F(BoardRoutesTest, SettingsLimitsDialogsAndWhatIsStored) {
  Board board;
  std::string t = keys.token("alice");
  auto get = board.call("GET", "/api/settings", t);
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_FALSE(get.json().at("auto_fix_soft").as_bool());

  for (const char* body : {R"({"heartbeat_seconds": 59})", R"({"heartbeat_seconds": 3601})",
                           R"({"busy_mute_hours": 0.2})", R"({"busy_mute_hours": 25})",
                           R"({"heartbeat_seconds": "60"})", R"({"auto_fix_soft": "yes"})"}) {
    SCOPED_TRACE(body);
    auto r = board.call("PUT", "/api/settings", t, body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_TRUE(r.json().at("detail").is_array());
  }
  for (const char* body : {R"({"heartbeat_seconds": 60})", R"({"heartbeat_seconds": 3600})",
                           R"({"busy_mute_hours": 0.25})", R"({"busy_mute_hours": 24})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(board.call("PUT", "/api/settings", t, body).status, 200);
  }


  auto refused =
      board.call("PUT", "/api/settings", t, R"({"auto_fix_soft": true, "heartbeat_seconds": 900})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(str(refused.json(), "detail"), "auto-fix 3 needs the approval dialog");
  auto full = board.call("PUT", "/api/settings", t, R"({"auto_fix_full": true})");
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(str(full.json(), "detail"), "auto-fix 4 needs the approval dialog");
  auto stored = board.call("GET", "/api/settings", t).json();
  EXPECT_FALSE(stored.at("auto_fix_soft").as_bool());
  EXPECT_EQ(stored.at("heartbeat_seconds").as_int64(), 3600);  // nothing of the refused body
  EXPECT_EQ(stored.at("busy_mute_hours").as_double(), 24.0);

  auto on = board.call("PUT", "/api/settings", t,
                       R"({"auto_fix_soft": true, "confirm_auto_fix_soft": true,
                           "remote_view": true, "model": "   "})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(on.json().at("auto_fix_soft").as_bool());
  EXPECT_FALSE(on.json().at("remote_view").as_bool());
  EXPECT_EQ(str(on.json(), "model"), "anthropic/claude-sonnet-4");
  EXPECT_EQ(board.call("PUT", "/api/settings", t, R"({"auto_fix_soft": true})").status, 200);
  auto both = board.call("PUT", "/api/settings", t,
                         R"({"auto_fix_full": true, "confirm_auto_fix_full": true,
                             "auto_fix_soft": false})");
  EXPECT_TRUE(both.json().at("auto_fix_full").as_bool());
  EXPECT_TRUE(both.json().at("auto_fix_soft").as_bool());
  // Stored in the signed-in user's own database.
  EXPECT_TRUE(board.rt().store()->get_settings().auto_fix_full);
  EXPECT_NE(board.rt().store(), board.rt().users().boot_store());
}

// A real too large for a double reads as infinity; it is refused as no
// number rather than passed to the range check (or stored as null).
TEST_F(BoardRoutesTest, SettingsRefuseNonFiniteReals) {
  Board board;
  std::string t = keys.token("alice");
  for (const char* body : {R"({"busy_mute_hours": 1e999})", R"({"busy_mute_hours": -1e999})"}) {
    SCOPED_TRACE(body);
    auto r = board.call("PUT", "/api/settings", t, body);
    ASSERT_EQ(r.status, 422) << r.body;
    const json::value answer = r.json();
    const auto& detail = answer.at("detail").as_array();
    ASSERT_EQ(detail.size(), 1u) << r.body;
    EXPECT_EQ(detail[0].at("type").as_string(), "finite_number");
    EXPECT_EQ(detail[0].at("loc"), (json::array{"body", "busy_mute_hours"}));
  }
  EXPECT_EQ(board.rt().store()->get_settings().busy_mute_hours, Settings{}.busy_mute_hours);
}

TEST_F(BoardRoutesTest, RefusalsAndListings) {
  Board board;
  std::string t = keys.token("bob");
  EXPECT_EQ(board.call("GET", "/api/actions", "").status, 401);
  auto actions = board.call("GET", "/api/actions", t);
  ASSERT_EQ(actions.status, 200);
  ASSERT_EQ(actions.json().at("actions").as_array().size(), 10u);
  EXPECT_FALSE(actions.json().at("actions").as_array()[0].as_object().contains("needs_pid"));
  // The guard answers before the body is read as fields.
  EXPECT_EQ(board.call("PUT", "/api/settings", "", R"({"heartbeat_seconds": 1})").status, 401);

  for (const char* route : {"fine", "fix", "run-fix", "busy"}) {
    SCOPED_TRACE(route);
    auto r = board.call("POST", std::string("/api/incidents/nope/") + route, t);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(str(r.json(), "detail"), "Unknown incident");
  }
  auto missing = board.call("GET", "/api/incidents/nope", t);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(str(missing.json(), "detail"), "Unknown incident");
  auto rule = board.call("DELETE", "/api/rules/nope", t);
  EXPECT_EQ(rule.status, 404);
  EXPECT_EQ(str(rule.json(), "detail"), "Unknown rule");

  auto blank = board.call("POST", "/api/chat", t, R"({"message": "   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(str(blank.json(), "detail"), "Empty message");
  EXPECT_EQ(board.call("POST", "/api/chat", t, R"({"incident_id": null})").status, 422);
  EXPECT_TRUE(board.rt().store()->list_incidents().empty());  // nothing started

  auto chat = board.call("POST", "/api/chat", t,
                         R"({"message": "Why is my fan so LOUD?", "incident_id": "nope"})");
  ASSERT_EQ(chat.status, 200) << chat.body;
  const json::value chat_body = chat.json();
  const json::value card = chat_body.at("incident");
  EXPECT_EQ(str(card, "fingerprint"), "chat:why-is-my-fan-so-loud");
  EXPECT_EQ(str(card, "source"), "chat");
  EXPECT_TRUE(chat_body.at("pending_confirm").is_null());
  EXPECT_TRUE(chat_body.at("board").as_object().contains("open_incidents"));
  auto list = board.call("GET", "/api/incidents", t).json().at("incidents").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(str(list[0], "id"), str(card, "id"));

  // A rule and its deletion.
  board.rt().store()->add_rule("cpu_spike:x", "fine");
  auto rules = board.call("GET", "/api/rules", t).json();
  ASSERT_EQ(rules.at("rules").as_array().size(), 1u);
  EXPECT_TRUE(rules.at("mutes").as_array().empty());
  std::string id = str(rules.at("rules").as_array()[0], "id");
  auto del = board.call("DELETE", "/api/rules/" + id, t);
  EXPECT_EQ(del.status, 200);
  EXPECT_TRUE(del.json().at("ok").as_bool());
  EXPECT_TRUE(board.call("GET", "/api/rules", t).json().at("rules").as_array().empty());
}

// "That's fine" and "I'm busy" say what they did and can be taken back;
// Rules reads each rule and mute in words, and each can be deleted.
TEST_F(BoardRoutesTest, CardAnswersSayWhatTheyDidAndUndo) {
  Board board;
  std::string t = keys.token("carol");
  ASSERT_EQ(board.call("GET", "/api/rules", t).status, 200);  // signs carol in
  const std::shared_ptr<Store> db = board.rt().store();
  Incident c;
  c.id = "hog-card";
  c.trigger_kind = "cpu_sustain";
  c.fingerprint = "cpu_sustain:python3";
  c.primary_process = "python3";
  c.summary = "python3 is keeping the CPU busy.";
  c.status = IncidentStatus::open;
  c.color = Color::red;
  Diagnosis d;
  d.summary = c.summary;
  d.root_cause = "python3 at 98%.";
  d.severity = Color::red;
  c.diagnosis = d;
  db->create_incident(c);
  const std::string path = "/api/incidents/hog-card";

  // Busy: the mute, in words, and its undo.
  auto busy = board.call("POST", path + "/busy", t);
  ASSERT_EQ(busy.status, 200) << busy.body;
  EXPECT_EQ(str(busy.json(), "done"), "Muted python3 for 2 hours.");
  EXPECT_EQ(str(busy.json().at("incident"), "status"), "busy");
  auto listed = board.call("GET", "/api/rules", t).json();
  ASSERT_EQ(listed.at("mutes").as_array().size(), 1u);
  EXPECT_EQ(str(listed.at("mutes").as_array()[0], "subject"), "high CPU from python3");
  auto undone = board.call("POST", path + "/undo", t);
  ASSERT_EQ(undone.status, 200) << undone.body;
  EXPECT_EQ(str(undone.json(), "done"), "Undone. The card is open again.");
  EXPECT_EQ(str(undone.json().at("incident"), "status"), "open");
  EXPECT_EQ(str(undone.json().at("incident"), "color"), "red");
  EXPECT_FALSE(undone.json().at("incident").at("question_answered").as_bool());
  EXPECT_TRUE(db->active_mutes(now_s()).empty());
  EXPECT_EQ(db->get_incident("hog-card")->status, IncidentStatus::open);

  // Fine: the rule, in words, and its undo.
  auto fine = board.call("POST", path + "/fine", t);
  ASSERT_EQ(fine.status, 200) << fine.body;
  EXPECT_EQ(str(fine.json(), "done"),
            "Marked fine: no card opens for high CPU from python3 again.");
  listed = board.call("GET", "/api/rules", t).json();
  ASSERT_EQ(listed.at("rules").as_array().size(), 1u);
  EXPECT_EQ(str(listed.at("rules").as_array()[0], "sentence"),
            "No card opens for high CPU from python3: you said it's fine.");
  ASSERT_EQ(board.call("POST", path + "/undo", t).status, 200);
  EXPECT_TRUE(db->list_rules().empty());
  EXPECT_EQ(db->get_incident("hog-card")->status, IncidentStatus::open);
  // An open card has no answer to take back: unchanged.
  auto again = board.call("POST", path + "/undo", t);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(str(again.json().at("incident"), "status"), "open");

  // Every rule and mute reads as words; a mute can be deleted like a rule.
  struct Case {
    std::string pattern;
    std::string words;  // a rule's sentence, or a mute's subject
  };
  db->add_mute("hung:frozen", now_s() + 600, "frozen is not responding.");
  db->add_mute("*", now_s() + 600, "I'm busy");
  db->add_rule("set_priority", "python3 is busy");
  db->add_rule("core_hog:python3", "python3");
  listed = board.call("GET", "/api/rules", t).json();
  std::vector<Case> mutes, rules;
  for (const auto& m : listed.at("mutes").as_array())
    mutes.push_back({str(m, "pattern"), str(m, "subject")});
  for (const auto& r : listed.at("rules").as_array())
    rules.push_back({str(r, "pattern"), str(r, "sentence")});
  auto words_of = [](const std::vector<Case>& cases, const std::string& pattern) {
    for (const Case& c : cases)
      if (c.pattern == pattern) return c.words;
    return std::string("(missing)");
  };
  EXPECT_EQ(words_of(mutes, "hung:frozen"), "frozen not responding");
  EXPECT_EQ(words_of(mutes, "*"), "anything");
  EXPECT_EQ(words_of(rules, "set_priority"),
            "You said \u201CLower process priority\u201D was not needed for \u201Cpython3 is "
            "busy\u201D.");
  EXPECT_EQ(words_of(rules, "core_hog:python3"),
            "No card opens for python3 keeping one core busy: you said it's fine.");
  for (const auto& m : listed.at("mutes").as_array()) {
    const std::string id = str(m, "id");
    EXPECT_EQ(board.call("DELETE", "/api/mutes/" + id, "").status, 401);
    auto del = board.call("DELETE", "/api/mutes/" + id, t);
    EXPECT_EQ(del.status, 200) << del.body;
    auto gone = board.call("DELETE", "/api/mutes/" + id, t);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(str(gone.json(), "detail"), "Unknown mute");
  }
  EXPECT_TRUE(db->active_mutes(now_s()).empty());
  EXPECT_EQ(board.call("POST", path + "/undo", "").status, 401);
  auto unknown = board.call("POST", "/api/incidents/nope/undo", t);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(str(unknown.json(), "detail"), "Unknown incident");
}

// The chart's history over real rollups in the signed-in user's file: the
// ring's seconds, minute points, 11-minute points for 14 days, and the usual
// value of each hour of the day beside them.
TEST_F(BoardRoutesTest, HistoryRangesPointsAndTheSameHourBaseline) {
  Board board;
  std::string t = keys.token("hana");
  EXPECT_EQ(board.call("GET", "/api/history?range=1h", "").status, 401);
  for (const char* target : {"/api/history?range=1w", "/api/history?range=", "/api/history"}) {
    SCOPED_TRACE(target);
    auto r = board.call("GET", target, t);
    ASSERT_EQ(r.status, 422) << r.body;
    const json::value body = r.json();
    const json::array& detail = body.at("detail").as_array();
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0].at("loc"), (json::array{"query", "range"}));
  }
  // Nothing kept yet: no points and no baseline.
  auto empty = board.call("GET", "/api/history?range=1h", t);
  ASSERT_EQ(empty.status, 200) << empty.body;
  const json::value nothing = empty.json();
  EXPECT_TRUE(nothing.at("points").as_array().empty());
  EXPECT_TRUE(nothing.at("baseline").as_array().empty());

  // Each hour of the day has its own CPU level (10 + the hour): a row every
  // 10 minutes for 14 days, then one a minute for the last hour.
  auto hour_of = [](double ts) {
    return static_cast<int>(std::fmod(std::floor(ts / 3600.0), 24.0));
  };
  const double now = now_s();
  std::vector<double> stamps;
  for (int k = 59; k >= 0; --k) stamps.push_back(now - 30 - 60.0 * k);
  for (int j = 0; j <= 2008; ++j) stamps.push_back(now - 3700 - 600.0 * j);
  // One older than 14 days, which no range shows.
  stamps.push_back(now - 15 * 86400.0);
  std::sort(stamps.begin(), stamps.end());
  auto db = board.rt().store();
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    RollupMinute m;
    m.ts = stamps[i];
    m.cpu = 10 + hour_of(m.ts);
    m.ram_percent = i % 2 ? 40 : 60;
    m.disk_util = 5;
    db->insert_rollup(m);
  }
  for (int i = 0; i < 3; ++i) board.tick();

  struct Case {
    const char* range;
    double step_s;
    std::size_t min_points, max_points;
  };
  const auto in_day = std::count_if(stamps.begin(), stamps.end(),
                                    [&](double ts) { return ts > now - 86400 + 5; });
  for (const Case& c : {Case{"5m", 1, 3, 3}, Case{"1h", 60, 60, 60},
                        Case{"24h", 60, std::size_t(in_day), std::size_t(in_day)},
                        Case{"14d", 660, 1800, 1834}}) {
    SCOPED_TRACE(c.range);
    auto r = board.call("GET", std::string("/api/history?range=") + c.range, t);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    const json::value body = r.json();
    EXPECT_EQ(str(body, "range"), c.range);
    EXPECT_EQ(body.at("step_s").to_number<double>(), c.step_s);
    const json::array& points = body.at("points").as_array();
    EXPECT_GE(points.size(), c.min_points);
    EXPECT_LE(points.size(), c.max_points);
    EXPECT_LE(points.size(), 2000u);
    double prev = 0;
    for (const json::value& p : points) {
      const double ts = p.at("ts").to_number<double>();
      EXPECT_GT(ts, prev);
      prev = ts;
      if (std::string_view(c.range) == "5m") continue;  // real readings of the ring
      EXPECT_GE(ts, now - 14 * 86400.0);
      // Each step's CPU is that of its hour(s); RAM the mean of 40s and 60s.
      const double cpu = p.at("cpu").to_number<double>();
      EXPECT_GE(cpu, 10) << ts;
      EXPECT_LE(cpu, 33) << ts;
      if (c.step_s == 60) {
        EXPECT_EQ(cpu, 10 + hour_of(ts)) << ts;
      }
      const double ram = p.at("ram").to_number<double>();
      EXPECT_TRUE(ram >= 40 && ram <= 60) << ram;
      EXPECT_EQ(p.at("disk_busy").to_number<double>(), 5);
    }
    if (std::string_view(c.range) == "5m") {
      const auto& ring = board.rt().sampling().ring();
      ASSERT_EQ(ring.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(points[i].at("cpu").to_number<double>(), ring[i].cpu, 0.051);
    }
    // The baseline: two points per hour of the span, each hour at its own
    // usual CPU, drawn across the whole span.
    const json::array& base = body.at("baseline").as_array();
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(base.size() % 2, 0u);
    for (std::size_t i = 0; i < base.size(); i += 2) {
      const double start = base[i].at("ts").to_number<double>();
      const double end = base[i + 1].at("ts").to_number<double>();
      EXPECT_GT(end, start);
      EXPECT_LE(end - start, 3600.0);
      EXPECT_EQ(base[i].at("cpu").to_number<double>(), 10 + hour_of(start)) << start;
      EXPECT_EQ(base[i + 1].at("cpu"), base[i].at("cpu"));
      EXPECT_EQ(base[i].at("disk_busy").to_number<double>(), 5);
    }
    if (!points.empty()) {
      EXPECT_LE(base.front().at("ts").to_number<double>(),
                points.front().at("ts").to_number<double>());
      EXPECT_GE(base.back().at("ts").to_number<double>(),
                points.back().at("ts").to_number<double>());
    }
  }
}

// A model that is never reached: with one configured, the meter needs a
// billing backend, which this build does not have.
// A row's actions in the process table, on a real child: a lower priority
// the system then reports, a quit that waits on its approval card and ends
// the child once approved, and the refusals of the deny rules.
TEST_F(BoardRoutesTest, ProcessTableRowsLowerAndQuitARealProcessUnderTheConsentRules) {
  Board board;
  const std::string t = keys.token("dora");
  testing::ChildProcess child("/bin/sleep", {"300"});
  const std::string pid = std::to_string(child.pid());
  const std::string base = "/api/processes/" + pid;
  // The child has its name once it has started.
  for (int i = 0; i < 500 && vexmoor::platform::process_name(child.pid()) != "sleep"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(board.call("POST", base + "/lower-priority", "", R"({"name": "sleep"})").status, 401);

  auto lowered = board.call("POST", base + "/lower-priority", t, R"({"name": "sleep"})");
  ASSERT_EQ(lowered.status, 200) << lowered.body;
  EXPECT_EQ(str(lowered.json(), "status"), "ok");
  EXPECT_EQ(str(lowered.json(), "detail"), "Lowered sleep (pid " + pid + ") to nice 10.");
  EXPECT_GE(::getpriority(PRIO_PROCESS, static_cast<id_t>(child.pid())), 10);

  // A quit is not run on the press: it answers an approval card.
  auto asked = board.call("POST", base + "/quit", t, R"({"name": "sleep"})");
  ASSERT_EQ(asked.status, 200) << asked.body;
  const json::value approval = asked.json();
  EXPECT_EQ(str(approval, "status"), "need_deep");
  const std::string token = str(approval, "token");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(str(approval.at("action"), "title"), "Quit one process");
  EXPECT_FALSE(child.wait(0.3)) << "the child ended before the approval";

  auto confirmed =
      board.call("POST", "/api/actions/quit_process/confirm", t, R"({"token": ")" + token + R"("})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(str(confirmed.json(), "status"), "ok");
  EXPECT_EQ(str(confirmed.json(), "detail"), "Quit sleep (pid " + pid + ").");
  EXPECT_EQ(child.wait(10.0), 128 + SIGTERM);
  // The token is spent.
  EXPECT_EQ(board.call("POST", "/api/actions/quit_process/confirm", t,
                       R"({"token": ")" + token + R"("})")
                .status,
            400);

  // Each step is in the user's action log, said to come from the table.
  const json::array rows = board.call("GET", "/api/action-log", t).json().at("rows").as_array();
  std::vector<std::string> seen;
  for (const auto& r : rows) seen.push_back(str(r, "action_id") + " " + str(r, "source") + " " + str(r, "status"));
  std::reverse(seen.begin(), seen.end());
  const std::vector<std::string> want{"set_priority process_table ok",
                                      "quit_process process_table need_deep",
                                      "quit_process confirm ok"};
  EXPECT_EQ(seen, want);

  // What no fix may touch is refused with the reason; bad paths and bodies
  // are field errors.
  const struct {
    std::string target, body;
    int status;
    std::string detail;
  } refused[] = {
      {"/api/processes/1/quit", R"({"name": "init"})", 403, "PID 1 is a kernel/system process."},
      {"/api/processes/1/lower-priority", R"({"name": "systemd"})", 403,
       "PID 1 is a kernel/system process."},
      {"/api/processes/" + std::to_string(::getpid()) + "/quit", R"({"name": "tests_api"})", 403,
       "Refusing to touch this health app."},
      {"/api/processes/abc/quit", R"({"name": "x"})", 422, ""},
      {"/api/processes/-4/quit", R"({"name": "x"})", 422, ""},
      {base + "/quit", "{}", 422, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto r = board.call("POST", c.target, t, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(str(r.json(), "detail"), c.detail);
    }
  }
  // The refusals are logged as such.
  const json::array after = board.call("GET", "/api/action-log", t).json().at("rows").as_array();
  ASSERT_GE(after.size(), 6u);
  EXPECT_EQ(str(after[0], "status"), "denied");
  EXPECT_EQ(str(after[0], "detail"), "Refusing to touch this health app.");
}

// A pid that now belongs to another program is not touched under the name
// the row showed.
TEST_F(BoardRoutesTest, ProcessTableRowOfAnotherNameIsNotTouched) {
  Board board;
  const std::string t = keys.token("erin");
  testing::ChildProcess child("/bin/sleep", {"300"});
  for (int i = 0; i < 500 && vexmoor::platform::process_name(child.pid()) != "sleep"; ++i)
    std::this_thread::sleep_for(10ms);
  const std::string pid = std::to_string(child.pid());
  auto r = board.call("POST", "/api/processes/" + pid + "/lower-priority", t,
                      R"({"name": "firefox"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(r.json(), "status"), "error");
  EXPECT_EQ(str(r.json(), "detail"),
            "Process " + pid + " is no longer firefox: it is now sleep. Nothing was done.");
  // Untouched: the nice value it was started with, this test's own.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(child.pid())),
            ::getpriority(PRIO_PROCESS, 0));
}

class UnreachedModel : public agent::ModelAgent {
 public:
  asio::awaitable<AgentOutput> investigate(const agent::RunRequest&,
                                           const std::optional<Sample>&) override {
    ADD_FAILURE() << "the model ran without billing";
    co_return AgentOutput{};
  }
  asio::awaitable<AgentOutput> converse(const agent::ConverseRequest&, const Incident&,
                                        const std::optional<Sample>&) override {
    co_return AgentOutput{};
  }
};

TEST_F(BoardRoutesTest, WithAModelButNoBillingTheRunIsRefusedWith503) {
  Board board;
  std::string t = keys.token("dave");
  ASSERT_EQ(board.call("GET", "/api/settings", t).status, 200);
  board.on_loop([&] {
    Runtime& rt = board.rt();
    rt.cards().use_model(std::make_shared<UnreachedModel>(), std::nullopt);
    return 0;
  });
  for (const char* route : {"/api/whats-wrong", "/api/chat"}) {
    SCOPED_TRACE(route);
    auto r = board.call("POST", route, t, R"({"message": "what is wrong?"})");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(str(r.json(), "detail"), "Billing is unavailable. Try again in a moment.");
  }
  // Refused before the body ran: no card was opened.
  EXPECT_TRUE(board.call("GET", "/api/incidents", t).json().at("incidents").as_array().empty());
  EXPECT_TRUE(board.rt().identity_state().turn_key().empty());
}

// A busy child that burns every core under a name of its own.
class CpuHog {
 public:
  CpuHog(const fs::path& dir, int threads) {
    name_ = "vxhog-" + new_id().substr(0, 6);
    fs::path link = dir / name_;
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), link);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("VEXMOOR_TEST_CPU_HOG_THREADS=" + std::to_string(threads));
    env.push_back("VEXMOOR_DATA_DIR=" + dir.string());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = link.string();
    std::vector<char*> argv{path.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    reaper_ = std::thread([this] {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      exited_ = true;
    });
  }
  ~CpuHog() {
    if (!exited_) ::kill(pid_, SIGKILL);
    reaper_.join();
  }
  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  bool wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return exited_;
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  std::atomic<bool> exited_{false};
  std::thread reaper_;
};

std::vector<json::value> rows_for(const json::value& log, const std::string& incident_id) {
  std::vector<json::value> out;
  for (const auto& r : log.at("rows").as_array())
    if (str(r, "incident_id") == incident_id) out.push_back(r);
  return out;
}

// Loads every core: runs alone.
using BoardRoutesSerial = BoardRoutesTest;

TEST_F(BoardRoutesSerial, ACpuHogFromTriggerToFix) {
  Board board;
  std::string t = keys.token("carol");
  ASSERT_EQ(board.call("PUT", "/api/settings", t, R"({"busy_mute_hours": 1.5})").status, 200);
  ASSERT_EQ(board.rt().identity().uid, "carol");

  // Quiet history first, then the hog.
  for (int i = 0; i < 14; ++i) {
    board.tick();
    std::this_thread::sleep_for(200ms);
  }
  int threads = std::max(2, testing::usable_cores());
  CpuHog hog(board.dir(), threads);
  std::optional<Incident> card;
  double started = now_s();
  for (int i = 0; i < 140 && !card; ++i) {
    std::this_thread::sleep_for(250ms);
    board.tick();
    for (const Incident& c : board.rt().store()->list_incidents())
      if (c.fingerprint.ends_with(":" + hog.name()) && c.source == IncidentSource::trigger)
        card = c;
  }
  ASSERT_TRUE(card) << "no trigger card for " << hog.name() << " after " << now_s() - started
                    << " s";
  RecordProperty("trigger_seconds", std::to_string(now_s() - started));
  RecordProperty("fingerprint", card->fingerprint);
  RecordProperty("summary", card->summary);
  const std::string id = card->id;
  const std::string fingerprint = card->fingerprint;

  // The local diagnosis names the hog and offers a lower priority.
  auto got = board.call("GET", "/api/incidents/" + id, t);
  ASSERT_EQ(got.status, 200);
  Incident shown = from_json<Incident>(got.json());
  EXPECT_EQ(shown.status, IncidentStatus::open);
  EXPECT_EQ(shown.primary_process.value_or(""), hog.name());
  EXPECT_EQ(shown.primary_pid.value_or(0), hog.pid());
  EXPECT_NE(shown.summary.find(hog.name()), std::string::npos) << shown.summary;
  ASSERT_EQ(shown.proposed_actions.size(), 1u);
  EXPECT_EQ(shown.proposed_actions[0].action_id, "set_priority");
  EXPECT_EQ(shown.proposed_actions[0].args.at("pid").as_int64(), hog.pid());
  auto log = board.call("GET", "/api/action-log", t).json();
  auto rows = rows_for(log, id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(str(rows[0], "status"), "need_card");
  EXPECT_EQ(str(rows[0], "action_id"), "set_priority");
  EXPECT_EQ(::getpriority(PRIO_PROCESS, hog.pid()), 0);

  // Run the fix: the real process yields.
  auto fixed = board.call("POST", "/api/incidents/" + id + "/run-fix", t);
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  EXPECT_EQ(str(fixed.json(), "status"), "ok") << fixed.body;
  EXPECT_EQ(str(fixed.json().at("results").as_array().at(0), "status"), "ok");
  EXPECT_EQ(str(fixed.json().at("incident"), "status"), "fixed");
  EXPECT_EQ(::getpriority(PRIO_PROCESS, hog.pid()), 10);

  // That's fine: a rule named after the card's first fix.
  auto fine = board.call("POST", "/api/incidents/" + id + "/fine", t);
  ASSERT_EQ(fine.status, 200);
  EXPECT_EQ(str(fine.json().at("incident"), "status"), "fine");
  ASSERT_EQ(fine.json().at("rules").as_array().size(), 1u);
  EXPECT_EQ(str(fine.json().at("rules").as_array()[0], "pattern"), "set_priority");

  // Busy: the fingerprint is muted for the configured hours.
  double before_busy = now_s();
  auto busy = board.call("POST", "/api/incidents/" + id + "/busy", t);
  ASSERT_EQ(busy.status, 200);
  EXPECT_EQ(str(busy.json().at("incident"), "status"), "busy");
  auto listed = board.call("GET", "/api/rules", t).json();
  ASSERT_EQ(listed.at("mutes").as_array().size(), 1u);
  const auto& mute = listed.at("mutes").as_array()[0];
  EXPECT_EQ(str(mute, "pattern"), fingerprint);
  EXPECT_NEAR(mute.at("until_ts").as_double(), before_busy + 1.5 * 3600, 10.0);

  // The hog is still detected, but the mute keeps its card from coming back
  // once the cool-down is out of the way.
  board.on_loop([&] {
    board.rt().sampling().forget_cooldowns();
    return 0;
  });
  std::size_t cards_before = board.rt().store()->list_incidents().size();
  bool detected = false;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(250ms);
    board.tick();
    auto events = board.on_loop([&] {
      return collector::detect_triggers(board.rt().sampling().ring(), board.rt().sampling().tracker(),
                                        board.rt().latest()->ts);
    });
    for (const auto& e : events) {
      if (e.fingerprint != fingerprint) continue;
      detected = true;
      auto db = board.rt().store();
      double ts = board.rt().latest()->ts;
      EXPECT_EQ(is_silenced(e.fingerprint, db->list_rules(), db->active_mutes(ts), ts).value_or(""),
                "busy");
    }
  }
  EXPECT_TRUE(detected);
  std::size_t hog_cards = 0;
  for (const Incident& c : board.rt().store()->list_incidents())
    if (c.fingerprint == fingerprint && c.source == IncidentSource::trigger) ++hog_cards;
  EXPECT_EQ(hog_cards, 1u);
  EXPECT_EQ(board.rt().store()->list_incidents().size(), cards_before);

  // What's wrong: the card and the board.
  auto ww = board.call("POST", "/api/whats-wrong", t);
  ASSERT_EQ(ww.status, 200) << ww.body;
  EXPECT_EQ(str(ww.json().at("incident"), "fingerprint"), "manual");
  EXPECT_NE(str(ww.json().at("incident"), "summary").find(hog.name()), std::string::npos);
  EXPECT_FALSE(ww.json().at("board").at("open_incidents").as_array().empty());
  EXPECT_FALSE(ww.json().at("board").at("model_ready").as_bool());

  // "kill <name>" on the card quits it (a clear order needs no button).
  auto kill =
      board.call("POST", "/api/chat", t,
                 dump_json(json::object{{"message", "kill " + hog.name()}, {"incident_id", id}}));
  ASSERT_EQ(kill.status, 200) << kill.body;
  EXPECT_EQ(str(kill.json().at("incident"), "id"), id);
  EXPECT_EQ(str(kill.json().at("incident"), "status"), "fixed");
  EXPECT_TRUE(hog.wait_exit(10s));

  // A deep order waits with a token that is honoured once.
  auto deep = board.call("POST", "/api/chat", t, R"({"message": "pause windows update"})");
  ASSERT_EQ(deep.status, 200) << deep.body;
  const json::value deep_body = deep.json();
  const json::value pending = deep_body.at("pending_confirm");
  ASSERT_TRUE(pending.is_object()) << deep.body;
  EXPECT_EQ(str(pending, "status"), "need_deep");
  std::string token = str(pending, "token");
  EXPECT_EQ(token.size(), 22u);
  auto first = board.on_loop([&] { return board.rt().confirms().consume(board.rt().current_scope(), token); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->item.action_id, "pause_windows_update");
  EXPECT_FALSE(board.on_loop([&] { return board.rt().confirms().consume(board.rt().current_scope(), token); }));

  // One action-log row per attempt.
  log = board.call("GET", "/api/action-log", t).json();
  rows = rows_for(log, id);
  ASSERT_EQ(rows.size(), 3u);  // newest first
  EXPECT_EQ(str(rows[0], "action_id"), "quit_process");
  EXPECT_EQ(str(rows[0], "status"), "ok");
  EXPECT_EQ(str(rows[1], "action_id"), "set_priority");
  EXPECT_EQ(str(rows[1], "status"), "ok");
  EXPECT_EQ(str(rows[1], "source"), "card_fix");
  EXPECT_EQ(str(rows[2], "status"), "need_card");
  auto deep_rows = rows_for(log, str(deep_body.at("incident"), "id"));
  ASSERT_EQ(deep_rows.size(), 1u);
  EXPECT_EQ(str(deep_rows[0], "status"), "need_deep");
  EXPECT_EQ(str(deep_rows[0], "detail"), "Waiting for your approval");
}

TEST_F(BoardRoutesSerial, OneBusyCoreIsFoundOnAManyCoreMachine) {
  Board board;
  board.sampler().many_cores();
  std::string t = keys.token("dave");
  ASSERT_EQ(board.call("GET", "/api/health-board", t).status, 200);
  CpuHog hog(board.dir(), 1);
  std::optional<Incident> card;
  double started = now_s();
  // Three minutes of sample time, each tick counted a second.
  for (int i = 0; i < 400 && !card; ++i) {
    std::this_thread::sleep_for(150ms);
    board.tick();
    for (const Incident& c : board.rt().store()->list_incidents())
      if (c.source == IncidentSource::trigger && c.fingerprint == "core_hog:" + hog.name())
        card = c;
  }
  ASSERT_TRUE(card) << "no card for " << hog.name() << " after " << now_s() - started << " s";
  RecordProperty("trigger_seconds", std::to_string(now_s() - started));
  auto got = board.call("GET", "/api/incidents/" + card->id, t);
  ASSERT_EQ(got.status, 200);
  Incident shown = from_json<Incident>(got.json());
  EXPECT_EQ(shown.summary, hog.name() + " has kept one core busy for 3 minutes.");
  EXPECT_EQ(shown.primary_pid.value_or(0), hog.pid());
  ASSERT_EQ(shown.proposed_actions.size(), 1u);
  EXPECT_EQ(shown.proposed_actions[0].action_id, "set_priority");

  auto ww = board.call("POST", "/api/whats-wrong", t);
  ASSERT_EQ(ww.status, 200) << ww.body;
  EXPECT_EQ(str(ww.json().at("incident"), "summary"),
            hog.name() + " has kept one core busy for 3 minutes.");

  // Lowered by its card, the real process yields.
  auto fixed = board.call("POST", "/api/incidents/" + card->id + "/run-fix", t);
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, hog.pid()), 10);
}

// The newest "sample" message among those the socket holds now.
std::optional<json::object> newest_sample(testing::LiveWsClient& c) {
  std::optional<json::object> newest;
  for (;;) {
    auto f = c.read(100ms);
    if (f.kind != testing::LiveWsClient::Kind::text) return newest;
    json::value v = json::parse(f.text);
    if (str(v, "type") == "sample") newest = v.as_object();
  }
}

const json::object* watch_for(const json::value& watching, const std::string& fingerprint) {
  for (const auto& w : watching.as_array())
    if (str(w, "fingerprint") == fingerprint) return &w.as_object();
  return nullptr;
}

// A process alone on one core of a 15-core machine: the board reads calm,
// yet its line says what it watches (over the route and the live socket).
// A card for that problem takes the watch's place and the line names it;
// once the process is gone the board says so.
TEST_F(BoardRoutesSerial, TheLineSaysWhatItWatchesNamesItsCardAndWhenItsProcessExits) {
  Board board;
  board.sampler().many_cores();
  std::string t = keys.token("erin");
  ASSERT_EQ(board.call("GET", "/api/health-board", t).status, 200);
  testing::LiveWsClient live;
  ASSERT_TRUE(live.connect(board.port(), "/ws/live?token=" + t)) << live.error();
  auto hog = std::make_unique<CpuHog>(board.dir(), 1);
  const std::string fingerprint = "core_hog:" + hog->name();

  // Until the hog's share of its core has been measured for a few seconds.
  double held = 0;
  bool seen_live = false;
  for (int i = 0; i < 200 && (held < 3 || !seen_live); ++i) {
    std::this_thread::sleep_for(150ms);
    board.tick();
    const json::value b = board.call("GET", "/api/health-board", t).json();
    if (auto m = newest_sample(live); m && watch_for(m->at("watching"), fingerprint)) {
      EXPECT_EQ(watch_for(m->at("watching"), fingerprint)->at("needs_s").to_number<double>(),
                180.0);
      seen_live = true;
    }
    const json::object* w = watch_for(b.at("watching"), fingerprint);
    if (!w) continue;
    EXPECT_EQ(str(b, "whats_wrong"), "All quiet.");
    EXPECT_EQ(str(b, "color"), "green");
    EXPECT_TRUE(b.at("line_incident_id").is_null());
    EXPECT_EQ(str(*w, "kind"), "core_hog");
    EXPECT_EQ(str(*w, "process"), hog->name());
    EXPECT_EQ(w->at("pid").to_number<std::int64_t>(), hog->pid());
    EXPECT_EQ(str(*w, "what").rfind(hog->name() + " at ", 0), 0u) << str(*w, "what");
    EXPECT_NE(str(*w, "what").find(" % of one core"), std::string::npos) << str(*w, "what");
    EXPECT_EQ(w->at("needs_s").to_number<double>(), 180.0);
    held = w->at("held_s").to_number<double>();
    EXPECT_LT(held, 180.0);
  }
  ASSERT_GE(held, 3.0) << "the board never watched " << hog->name();
  EXPECT_TRUE(seen_live) << "the live samples never carried the watch";

  // A card for that problem: it stands for the problem, the line names it.
  Incident card;
  card.id = "inc-core-" + hog->name();
  card.created_at = unix_now();
  card.updated_at = card.created_at;
  card.trigger_kind = "core_hog";
  card.fingerprint = fingerprint;
  card.status = IncidentStatus::open;
  card.color = Color::yellow;
  card.summary = hog->name() + " has kept one core busy for 3 minutes.";
  card.primary_process = hog->name();
  card.primary_pid = hog->pid();
  board.rt().store()->create_incident(card);
  board.tick();
  json::value b = board.call("GET", "/api/health-board", t).json();
  EXPECT_EQ(str(b, "line_incident_id"), card.id);
  EXPECT_EQ(str(b, "whats_wrong"), card.summary);
  EXPECT_EQ(watch_for(b.at("watching"), fingerprint), nullptr);
  EXPECT_TRUE(b.at("exited").as_array().empty());
  auto m = newest_sample(live);
  ASSERT_TRUE(m);
  EXPECT_EQ(str(*m, "line_incident_id"), card.id);
  EXPECT_EQ(watch_for(m->at("watching"), fingerprint), nullptr);
  EXPECT_TRUE(m->at("exited").as_array().empty());

  // The process ends: the card stays open and says it has exited.
  const std::int64_t pid = hog->pid();
  hog.reset();
  board.tick();
  b = board.call("GET", "/api/health-board", t).json();
  ASSERT_EQ(b.at("exited").as_array().size(), 1u) << dump_json(b.at("exited"));
  const json::value& gone = b.at("exited").as_array()[0];
  EXPECT_EQ(str(gone, "incident_id"), card.id);
  EXPECT_EQ(gone.at("pid").to_number<std::int64_t>(), pid);
  EXPECT_EQ(str(gone, "text"), *card.primary_process + " has exited");
  EXPECT_EQ(str(b, "line_incident_id"), card.id);
  m = newest_sample(live);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->at("exited").as_array().size(), 1u);
  EXPECT_EQ(str(m->at("exited").as_array()[0], "text"), *card.primary_process + " has exited");
}

}  // namespace
}  // namespace vexmoor
