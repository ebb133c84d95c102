// The operator desk over the real board: the assembled application on a
// loopback port, a signed-in user (tokens from a loopback key server), and,
// where a model is wanted, a scripted OpenAI-compatible server reached
// through OPENROUTER_BASE_URL (metering off). Streams are read byte by byte
// from a raw socket, as a page reads them.
#include "vexmoor/api/agent_routes.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_model_server.hpp"
#include "support/http_test_client.hpp"
#include "support/jwt_signer.hpp"
#include "support/loopback_server.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/hitl_copy.hpp"
#include "vexmoor/app/app.hpp"
#include "vexmoor/app/board_assembly.hpp"
#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/platform/words.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::ModelReply;
using testing::ScriptedCall;
using Clock = std::chrono::steady_clock;

constexpr const char* PROJECT = "vexmoor-desk-test";

using Env = testing::EnvVars;

// Tokens for this file's own project and key.
class Keys : public testing::SigningKeys {
 public:
  Keys() : SigningKeys("desk-test-key", PROJECT) {}
};

class QuietMachine : public collector::Collector {
 public:
  Sample take() override {
    Sample s;
    s.ts = unix_now();
    s.cpu = 12.0;
    s.ram_percent = 35.0;
    s.ram_used_bytes = 4ll << 30;
    s.ram_total_bytes = 16ll << 30;
    s.disk_percent = 40.0;
    return s;
  }
};

// The actions the board ran, in place of the real executor: a run without
// `elevated` may be refused for lack of rights, an elevated one succeeds.
struct Runner {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json::object> runs;  // {action_id, args}
  std::atomic<bool> refuse_unelevated{false};
  bool hold = false;  // each run waits for release()

  ActionRunner fn() {
    return [this](std::string_view id, const json::object& args, const actions::ExecuteOptions&) {
      {
        std::unique_lock lk(mu);
        runs.push_back(json::object{{"action_id", id}, {"args", args}});
        cv.notify_all();
        cv.wait(lk, [this] { return !hold; });
      }
      const bool elevated = args.contains("elevated") && args.at("elevated") == true;
      if (refuse_unelevated && !elevated)
        return actions::ActionResult::make(actions::ActionStatus::need_admin, "Access is denied.");
      return actions::ActionResult::make(actions::ActionStatus::ok, "Paused.");
    };
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return runs.size();
  }
  bool wait_for_runs(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return runs.size() >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  json::object run(std::size_t i) {
    std::lock_guard lk(mu);
    return runs.at(i);
  }
};

// One event-stream answer read incrementally.
struct StreamRead {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;  // the decoded body
  std::vector<json::object> events;
  std::vector<Clock::time_point> at;  // when each event arrived
};

class StreamClient {
 public:
  StreamClient(unsigned short port, const std::string& token, const std::string& body)
      : socket_(io_) {
    socket_.connect(testing::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    testing::set_socket_timeout(socket_, 30.0);
    std::string req = "POST /api/agent/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "X-Vexmoor-Key: " + testing::test_access_key() + "\r\n"
                      "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket_, asio::buffer(req));
  }
  // Reads until `stop` holds for the events so far, the body ends, or the
  // peer closes. Returns what was read.
  StreamRead& read(const std::function<bool(const StreamRead&)>& stop = {}) {
    while (!ended_ && !(stop && stop(out_))) {
      if (!pull()) break;
    }
    return out_;
  }
  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  bool pull() {
    char buf[4096];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) {
      ended_ = true;
      return false;
    }
    raw_.append(buf, n);
    decode();
    return true;
  }
  void decode() {
    if (out_.head.empty()) {
      auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      out_.head = raw_.substr(0, end + 2);
      out_.status = std::stoi(out_.head.substr(9, 3));
      raw_.erase(0, end + 4);
      chunked_ = text::lower(out_.head).find("transfer-encoding: chunked") != std::string::npos;
    }
    if (!chunked_) {
      out_.body += raw_;
      raw_.clear();
    }
    while (chunked_) {
      auto eol = raw_.find("\r\n");
      if (eol == std::string::npos) break;
      std::size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (raw_.size() < eol + 2 + size + 2) break;
      out_.body += raw_.substr(eol + 2, size);
      raw_.erase(0, eol + 2 + size + 2);
      if (size == 0) {
        ended_ = true;
        break;
      }
    }
    // Complete records only.
    std::size_t rec;
    while ((rec = out_.body.find("\n\n", parsed_)) != std::string::npos) {
      std::string record = out_.body.substr(parsed_, rec - parsed_);
      parsed_ = rec + 2;
      records.push_back(record);
      if (record.rfind("data: ", 0) == 0) {
        out_.events.push_back(json::parse(record.substr(6)).as_object());
        out_.at.push_back(Clock::now());
      }
    }
  }

  asio::io_context io_;
  testing::tcp::socket socket_;
  std::string raw_;
  bool chunked_ = false;
  bool ended_ = false;
  std::size_t parsed_ = 0;
  StreamRead out_;

 public:
  std::vector<std::string> records;
};

std::string type_of(const json::object& e) { return std::string(e.at("type").as_string()); }

std::vector<std::string> types(const std::vector<json::object>& events) {
  std::vector<std::string> t;
  for (const auto& e : events) t.push_back(type_of(e));
  return t;
}

std::string deltas(const std::vector<json::object>& events) {
  std::string s;
  for (const auto& e : events)
    if (type_of(e) == "delta") s += std::string(e.at("text").as_string());
  return s;
}

std::size_t count_of(const std::vector<json::object>& events, std::string_view type) {
  std::size_t n = 0;
  for (const auto& e : events) n += type_of(e) == type;
  return n;
}

const json::object* first_of(const std::vector<json::object>& events, std::string_view type) {
  for (const auto& e : events)
    if (type_of(e) == type) return &e;
  return nullptr;
}

class Board {
 public:
  explicit Board(Runner& runner) : dir_("vx-desk-routes") {
    app::BoardOptions bo;
    bo.collector = std::make_shared<QuietMachine>();
    bo.session_locked = [] { return false; };
    app::AppOptions ao;
    ao.web_dist = dir_.path() / "no-web-dist";
    ao.data_dir = dir_.path();
    ao.lifespan = app::board_lifespan(bo);
    app_ = app::create_app(std::move(ao));
    app::mount_board(*app_);
    server_ = std::make_unique<testing::TestServer>(app_->http);
    rt().fixes().set_action_runner(runner.fn());
  }
  ~Board() {
    server_->stop();
    server_.reset();
    app_.reset();
  }
  Runtime& rt() { return *app_->state.runtime; }
  unsigned short port() const { return server_->port(); }
  testing::HttpResult call(const std::string& method, const std::string& target,
                           const std::string& token, const std::string& body = "") {
    testing::HeaderList h{{"Authorization", "Bearer " + token}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return testing::http_request(server_->port(), method, target, body, h);
  }
  json::object ok(const std::string& method, const std::string& target, const std::string& token,
                  const std::string& body = "") {
    auto r = call(method, target, token, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    if (r.status != 200) return {};
    return json::parse(r.body).as_object();
  }
  // The stored desk chat (read on the test thread; the database is shared).
  AgentSession session() { return rt().store()->get_agent_session(); }
  bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<app::BoardApp> app_;
  std::unique_ptr<testing::TestServer> server_;
};

// "127.0.0.1:PORT" of "http://127.0.0.1:PORT/v1".
std::string board_authority(std::string url) {
  url = url.substr(url.find("://") + 3);
  return url.substr(0, url.find('/'));
}

std::string chat_body(const std::string& message) {
  return dump_json(json::object{{"message", message}});
}

std::string token_body(const std::string& token) {
  return dump_json(json::object{{"token", token}});
}

const ChatBlock* hitl_with(const AgentSession& s, const std::string& token) {
  const ChatBlock* found = nullptr;
  for (const auto& m : s.messages)
    for (const auto& b : m.blocks)
      if (b.kind == BlockKind::hitl && b.token == token) found = &b;
  return found;
}

// ---------------------------------------------------------------- fixtures

struct DeskNoModel : ::testing::Test {
  Keys keys;
  Env env;
  Runner runner;
  std::unique_ptr<Board> board;
  std::string tok;

  void SetUp() override {
    env.set("VEXMOOR_CLOUD_URL", "");
    env.set("OPENROUTER_API_KEY", "");
    board = std::make_unique<Board>(runner);
    tok = keys.token("dora");
    ASSERT_FALSE(board->rt().cards().model_ready());
  }
  void TearDown() override { board.reset(); }

  // A streamed "please pause windows update": the events and the token.
  std::pair<std::vector<json::object>, std::string> ask_pause() {
    StreamClient c(board->port(), tok, chat_body("please pause windows update"));
    StreamRead& r = c.read();
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    const json::object* hitl = first_of(r.events, "hitl");
    if (!hitl) {
      ADD_FAILURE() << r.body;
      return {r.events, ""};
    }
    return {r.events, std::string(hitl->at("pending").at("token").as_string())};
  }
};

struct DeskModel : ::testing::Test {
  Keys keys;
  Env env;
  Runner runner;
  FakeModelServer model;
  std::unique_ptr<Board> board;
  std::string tok;

  void SetUp() override {
    env.set("VEXMOOR_CLOUD_URL", "");
    env.set("OPENROUTER_API_KEY", "sk-desk");
    env.set("OPENROUTER_BASE_URL", model.base_url());
    env.set("ZORBEL_BILLING_API_KEY", "");
    env.set("VEXMOOR_BILLING", "off");
    board = std::make_unique<Board>(runner);
    tok = keys.token("mona");
    ASSERT_TRUE(board->rt().cards().model_ready());
  }
  void TearDown() override { board.reset(); }
};

std::string reply_output(const std::string& reply) {
  return dump_json(json::object{{"reply", reply}});
}

// ---------------------------------------------------------------- refusals

TEST_F(DeskNoModel, EveryRefusalOfTheRoutes) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string detail;  // the answer's detail, or its status member for 200
  };
  const std::vector<Case> cases{
      {"POST", "/api/agent/session/open", R"({"thread_key":"   "})", 400, "Missing chat"},
      {"POST", "/api/agent/session/open", R"({"thread_key":"agent-desk-nothere"})", 404, "Unknown chat"},
      {"POST", "/api/agent/session/open", R"({})", 422, ""},
      {"POST", "/api/agent/chat", R"({"message":" \t "})", 400, "Empty message"},
      {"POST", "/api/agent/chat", R"({"message":5})", 422, ""},
      {"POST", "/api/agent/chat/stream", R"({"message":"   "})", 400, "Empty message"},
      {"POST", "/api/actions/anything/confirm", R"({})", 400, "Missing confirm token"},
      {"POST", "/api/actions/anything/confirm", R"({"token":""})", 400, "Missing confirm token"},
      {"POST", "/api/actions/x/confirm", R"({"token":"never-issued"})", 400, "Confirm token expired or unknown."},
      {"POST", "/api/actions/x/cancel", R"({"token":null})", 400, "Missing confirm token"},
      {"POST", "/api/actions/x/cancel", R"({"token":"never-issued"})", 400, "Confirm token expired or unknown."},
      {"POST", "/api/agent/retry", R"({})", 200, "error"},
      {"POST", "/api/agent/chat", chat_body(std::string(DESK_MESSAGE_MAX + 1, 'a')), 413,
       std::string(MESSAGE_TOO_LONG)},
      {"POST", "/api/agent/chat/stream", chat_body(std::string(DESK_MESSAGE_MAX + 1, 'a')), 413,
       std::string(MESSAGE_TOO_LONG)},
      {"POST", "/api/agent/session/flags", R"({"auto_accept":false,"admin_granted":false})", 200, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto r = board->call(c.method, c.target, tok, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto j = json::parse(r.body).as_object();
    if (c.status == 200) {
      EXPECT_EQ(j.at("status"), json::value(c.detail));
    } else if (!c.detail.empty()) {
      EXPECT_EQ(j.at("detail"), json::value(c.detail));
    }
  }
  auto retry = board->ok("POST", "/api/agent/retry", tok, R"({"action":{}})");
  EXPECT_EQ(retry.at("detail"), "Nothing to try again.");
  EXPECT_EQ(runner.count(), 0u);
  // Every desk route is behind the sign-in guard.
  auto anon = testing::http_request(board->port(), "GET", "/api/agent/session");
  EXPECT_EQ(anon.status, 401);
}

TEST_F(DeskNoModel, AMessageUpToTheLengthCapIsTaken) {
  std::string longest;
  for (std::size_t i = 0; i < DESK_MESSAGE_MAX / 2; ++i) longest += "\u00e9";  // two bytes each
  auto ok = board->call("POST", "/api/agent/chat", tok, chat_body("  " + longest + "\n"));
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 300);
  EXPECT_EQ(board->session().messages.front().content, longest);
  auto over = board->call("POST", "/api/agent/chat", tok, chat_body(longest + "e"));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(json::parse(over.body).at("detail"), json::value(std::string(MESSAGE_TOO_LONG)));
  EXPECT_EQ(board->session().messages.size(), 2u);  // the refused one never started a turn
}

// ---------------------------------------------------------------- the approval path

TEST_F(DeskNoModel, PauseWindowsUpdateWaitsForApprovalAndRunsOnceWhenConfirmed) {
  StreamClient c(board->port(), tok, chat_body("please pause windows update"));
  StreamRead& r = c.read();
  ASSERT_EQ(r.status, 200) << r.head;
  const std::string head = text::lower(r.head);
  EXPECT_NE(head.find("content-type: text/event-stream; charset=utf-8"), std::string::npos) << r.head;
  EXPECT_NE(head.find("cache-control: no-cache"), std::string::npos);
  EXPECT_NE(head.find("x-accel-buffering: no"), std::string::npos);
  // Byte for byte: nothing but "data: " records, each one line.
  EXPECT_EQ(c.records.size(), r.events.size());
  for (const auto& rec : c.records) {
    EXPECT_EQ(rec.rfind("data: {", 0), 0u) << rec;
    EXPECT_EQ(rec.find('\n'), std::string::npos) << rec;
    for (unsigned char ch : rec) EXPECT_LT(ch, 0x80) << rec;
  }
  std::string joined;
  for (const auto& rec : c.records) joined += rec + "\n\n";
  EXPECT_EQ(joined, r.body);

  ASSERT_GE(r.events.size(), 3u);
  EXPECT_EQ(r.events.front(), (json::object{{"type", "status"}, {"label", "Thinking…"}}));
  EXPECT_EQ(type_of(r.events.back()), "done");
  EXPECT_EQ(count_of(r.events, "done"), 1u);
  EXPECT_EQ(count_of(r.events, "error"), 0u);
  const json::object* hitl = first_of(r.events, "hitl");
  ASSERT_NE(hitl, nullptr) << r.body;
  const std::string token(hitl->at("pending").at("token").as_string());
  EXPECT_EQ(token.size(), 22u);
  EXPECT_EQ(hitl->at("pending").at("status"), "need_deep");
  // Nothing streamed live: the reply is replayed in two-word pieces.
  const json::object& done = r.events.back();
  const auto& msgs = done.at("session").at("messages").as_array();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.back().at("role"), "assistant");
  EXPECT_EQ(deltas(r.events), std::string(msgs.back().at("content").as_string()));
  for (const auto& e : r.events)
    if (type_of(e) == "delta") {
      std::string t(e.at("text").as_string());
      std::size_t words = 0;
      bool in = false;
      for (char ch : t) {
        if (ch != ' ' && !in) ++words;
        in = ch != ' ';
      }
      EXPECT_LE(words, 2u) << t;
    }
  EXPECT_EQ(done.at("pending").at("token"), json::value(token));
  EXPECT_EQ(done.at("credits_returned"), false);
  EXPECT_EQ(runner.count(), 0u);
  {
    AgentSession s = board->session();
    const ChatBlock* b = hitl_with(s, token);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->status, "open");
    // The desk card was made for the chat.
    ASSERT_TRUE(s.incident_id);
    auto card = board->rt().store()->get_incident(*s.incident_id);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->fingerprint, "agent:desk");
    EXPECT_EQ(card->trigger_kind, "desk");
    EXPECT_EQ(card->source, IncidentSource::chat);
  }
  // The page sees the same approval when it asks for the session.
  auto pack = board->ok("GET", "/api/agent/session", tok);
  EXPECT_EQ(pack.at("pending").at("token"), json::value(token));

  const std::size_t recovers = board->rt().desk_turns().recover_turns_started();
  auto confirmed = board->ok("POST", "/api/actions/whatever/confirm", tok, token_body(token));
  EXPECT_EQ(confirmed.at("status"), "ok") << json::serialize(confirmed);
  EXPECT_TRUE(confirmed.at("pending").is_null());
  ASSERT_EQ(runner.count(), 1u);
  EXPECT_EQ(runner.run(0).at("action_id"), "pause_windows_update");
  EXPECT_EQ(board->rt().desk_turns().recover_turns_started(), recovers + 1);
  {
    AgentSession s = from_json<AgentSession>(confirmed.at("session"));
    const ChatBlock* b = hitl_with(s, token);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->status, "resolved");
  }
  // The same token again: spent.
  auto again = board->call("POST", "/api/actions/whatever/confirm", tok, token_body(token));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(json::parse(again.body).at("detail"), "Confirm token expired or unknown.");
  EXPECT_EQ(runner.count(), 1u);
  // The hidden follow-up turn leaves its note as a system message and answers.
  ASSERT_TRUE(board->wait_until([&] {
    for (const auto& m : board->session().messages)
      if (m.role == Role::system && m.content.rfind("Host command finished with status=ok.", 0) == 0)
        return true;
    return false;
  }));
  EXPECT_EQ(runner.count(), 1u);  // the follow-up is never an order
}

TEST_F(DeskNoModel, CancelSpendsTheTokenAndRunsNothing) {
  auto [events, token] = ask_pause();
  ASSERT_EQ(token.size(), 22u);
  auto cancelled = board->ok("POST", "/api/actions/x/cancel", tok, token_body(token));
  EXPECT_EQ(cancelled.at("status"), "cancelled");
  EXPECT_TRUE(cancelled.at("pending").is_null());
  EXPECT_TRUE(cancelled.contains("board"));
  const AgentSession stored = board->session();  // the block points into it
  const ChatBlock* b = hitl_with(stored, token);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->status, "cancelled");
  auto confirm = board->call("POST", "/api/actions/x/confirm", tok, token_body(token));
  EXPECT_EQ(confirm.status, 400);
  auto cancel = board->call("POST", "/api/actions/x/cancel", tok, token_body(token));
  EXPECT_EQ(cancel.status, 400);
  EXPECT_EQ(runner.count(), 0u);
  EXPECT_TRUE(board->ok("GET", "/api/agent/session", tok).at("pending").is_null());
}

TEST_F(DeskNoModel, AlwaysRunCommandsRunsTheWaitingApprovalAtOnce) {
  auto [events, token] = ask_pause();
  ASSERT_FALSE(token.empty());
  // Turning the other switch on runs nothing.
  auto admin = board->ok("POST", "/api/agent/session/flags", tok, R"({"admin_granted":true})");
  EXPECT_EQ(admin.at("status"), "ok");
  EXPECT_EQ(admin.at("pending").at("token"), json::value(token));
  EXPECT_EQ(runner.count(), 0u);
  auto flags = board->ok("POST", "/api/agent/session/flags", tok, R"({"auto_accept":true})");
  EXPECT_EQ(flags.at("status"), "ok") << json::serialize(flags);
  EXPECT_EQ(runner.count(), 1u);
  EXPECT_TRUE(flags.at("pending").is_null());
  AgentSession s = board->session();
  EXPECT_TRUE(s.auto_accept);
  EXPECT_TRUE(s.admin_granted);
  EXPECT_EQ(hitl_with(s, token)->status, "resolved");
}

TEST_F(DeskNoModel, GrantAdminPermissionRunsTheElevatedCopy) {
  runner.refuse_unelevated = true;
  auto [events, token] = ask_pause();
  ASSERT_FALSE(token.empty());
  const std::size_t recovers = board->rt().desk_turns().recover_turns_started();
  auto refused = board->ok("POST", "/api/actions/x/confirm", tok, token_body(token));
  EXPECT_EQ(refused.at("status"), "need_admin");
  ASSERT_TRUE(refused.at("pending").is_object());
  const std::string admin_token(refused.at("pending").at("token").as_string());
  EXPECT_EQ(admin_token.size(), 22u);
  EXPECT_NE(admin_token, token);
  EXPECT_EQ(board->rt().desk_turns().recover_turns_started(), recovers);  // no follow-up
  {
    AgentSession s = board->session();
    ASSERT_FALSE(s.messages.empty());
    EXPECT_EQ(s.messages.back().content,
              platform::words().name == "Linux"
                  ? "The system refused that without administrator rights. Press Grant Admin "
                    "Permission in the composer. The system asks for the administrator password. "
                    "Cancelling it cancels."
                  : "Windows blocked that without administrator rights. Press Grant Admin "
                    "Permission in the composer. A Windows prompt may appear. Dismissing it "
                    "cancels.");
    EXPECT_EQ(hitl_with(s, token)->status, "resolved");
    EXPECT_EQ(hitl_with(s, admin_token)->status, "open");
  }
  ASSERT_EQ(runner.count(), 1u);
  auto granted = board->ok("POST", "/api/agent/session/flags", tok, R"({"admin_granted":true})");
  EXPECT_EQ(granted.at("status"), "ok") << json::serialize(granted);
  ASSERT_EQ(runner.count(), 2u);
  EXPECT_EQ(runner.run(1).at("args").at("elevated"), true);
  EXPECT_EQ(hitl_with(board->session(), admin_token)->status, "resolved");
}

TEST_F(DeskNoModel, TryAgainRerunsTheLastActionWithoutAFollowUp) {
  auto [events, token] = ask_pause();
  board->ok("POST", "/api/actions/x/confirm", tok, token_body(token));
  ASSERT_EQ(runner.count(), 1u);
  const std::size_t recovers = board->rt().desk_turns().recover_turns_started();
  auto retried = board->ok("POST", "/api/agent/retry", tok, R"({"action":{}})");
  EXPECT_EQ(retried.at("status"), "ok") << json::serialize(retried);
  ASSERT_EQ(runner.count(), 2u);
  EXPECT_EQ(runner.run(1).at("action_id"), "pause_windows_update");
  EXPECT_EQ(board->rt().desk_turns().recover_turns_started(), recovers);
  // A named action is built from the map; an unknown risk reads as deep.
  auto named = board->ok("POST", "/api/agent/retry", tok,
                         R"({"action":{"action_id":"pause_windows_update","risk":"odd"}})");
  EXPECT_EQ(named.at("status"), "ok") << json::serialize(named);
  EXPECT_EQ(runner.count(), 3u);
}

TEST_F(DeskNoModel, TryAgainConfirmsOnlyWhatTheOwnerWasShown) {
  // What a script in the page would post: an action nobody was shown.
  const std::string planted =
      R"({"action":{"id":"run_command","args":{"command":"id > /tmp/vx-planted"}}})";
  auto asked = board->ok("POST", "/api/agent/retry", tok, planted);
  EXPECT_EQ(asked.at("status"), "need_deep") << json::serialize(asked);
  EXPECT_EQ(runner.count(), 0u);
  ASSERT_TRUE(asked.at("pending").is_object());
  const std::string card_token(asked.at("pending").at("token").as_string());
  {
    // It waits on an approval card like any deep action.
    const AgentSession stored = board->session();  // the block points into it
    const ChatBlock* b = hitl_with(stored, card_token);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->status, "open");
  }
  // The same id with other arguments is still not what the card shows.
  auto other = board->ok("POST", "/api/agent/retry", tok,
                         R"({"action":{"id":"run_command","args":{"command":"id > /tmp/vx-other"}}})");
  EXPECT_EQ(other.at("status"), "need_deep");
  EXPECT_EQ(runner.count(), 0u);
  // The card's own action, as the page sends it from the card: shown, so
  // it runs as confirmed.
  json::object shown{{"action", asked.at("pending").at("action")}};
  auto ran = board->ok("POST", "/api/agent/retry", tok, dump_json(shown));
  EXPECT_EQ(ran.at("status"), "ok") << json::serialize(ran);
  ASSERT_EQ(runner.count(), 1u);
  EXPECT_EQ(runner.run(0).at("action_id"), "run_command");
  EXPECT_EQ(runner.run(0).at("args").at("command"), "id > /tmp/vx-planted");
  // Now it is the last action: named or not, it runs again.
  board->ok("POST", "/api/agent/retry", tok, planted);
  board->ok("POST", "/api/agent/retry", tok, R"({"action":{}})");
  EXPECT_EQ(runner.count(), 3u);
  auto again = board->ok("POST", "/api/agent/retry", tok,
                         R"({"action":{"id":"run_command","args":{"command":"id > /tmp/vx-other2"}}})");
  EXPECT_EQ(again.at("status"), "need_deep");
  EXPECT_EQ(runner.count(), 3u);
}

TEST_F(DeskNoModel, CancelWhileTheConfirmedActionRunsIsRefused) {
  auto [events, token] = ask_pause();
  ASSERT_FALSE(token.empty());
  {
    std::lock_guard lk(runner.mu);
    runner.hold = true;
  }
  testing::HttpResult confirmed;
  std::thread confirming([&] {
    confirmed = board->call("POST", "/api/actions/x/confirm", tok, token_body(token));
  });
  ASSERT_TRUE(runner.wait_for_runs(1));
  auto cancel = board->call("POST", "/api/actions/x/cancel", tok, token_body(token));
  auto second = board->call("POST", "/api/actions/x/confirm", tok, token_body(token));
  runner.release();
  confirming.join();
  EXPECT_EQ(cancel.status, 409) << cancel.body;
  EXPECT_EQ(json::parse(cancel.body).at("detail"), "That approval is already running.");
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(json::parse(second.body).at("detail"), "That approval is already running.");
  // The action ran once, and the card tells its real outcome.
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(json::parse(confirmed.body).at("status"), "ok");
  EXPECT_EQ(runner.count(), 1u);
  const AgentSession s = board->session();
  const ChatBlock* b = hitl_with(s, token);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->status, "resolved");
  EXPECT_NE(b->result.find("Paused."), std::string::npos) << b->result;
  auto log = board->rt().store()->list_action_log(5);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().status, ActionStatus::ok);
  // Once it has ended, the token is spent.
  EXPECT_EQ(board->call("POST", "/api/actions/x/cancel", tok, token_body(token)).status, 400);
}

TEST_F(DeskNoModel, ThreadsNewListAndOpen) {
  // A new chat on an empty desk changes nothing.
  auto before = board->ok("GET", "/api/agent/session", tok);
  auto same = board->ok("POST", "/api/agent/session/new", tok);
  EXPECT_EQ(same.at("session").at("thread_key"), before.at("session").at("thread_key"));
  EXPECT_TRUE(same.at("pending").is_null());

  board->ok("POST", "/api/agent/chat", tok, chat_body("why is it slow"));
  const std::string first_key(board->session().thread_key);
  auto fresh = board->ok("POST", "/api/agent/session/new", tok);
  const std::string key(fresh.at("session").at("thread_key").as_string());
  ASSERT_EQ(key.size(), std::string("agent-desk-").size() + 12) << key;
  EXPECT_EQ(key.rfind("agent-desk-", 0), 0u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 11), std::string::npos) << key;
  EXPECT_TRUE(fresh.at("session").at("messages").as_array().empty());

  auto list = board->ok("GET", "/api/agent/chats", tok);
  EXPECT_EQ(list.at("current"), json::value(key));
  ASSERT_EQ(list.at("chats").as_array().size(), 1u);
  EXPECT_EQ(list.at("chats").at(0).at("thread_key"), json::value(first_key));

  auto current = board->ok("POST", "/api/agent/session/open", tok,
                           dump_json(json::object{{"thread_key", "  " + key + " "}}));
  EXPECT_EQ(current.at("session").at("thread_key"), json::value(key));
  auto opened = board->ok("POST", "/api/agent/session/open", tok,
                          dump_json(json::object{{"thread_key", first_key}}));
  EXPECT_EQ(opened.at("session").at("thread_key"), json::value(first_key));
  ASSERT_EQ(opened.at("session").at("messages").as_array().size(), 2u);
  EXPECT_EQ(opened.at("session").at("messages").at(0).at("content"), "why is it slow");
  EXPECT_TRUE(opened.contains("board"));
  EXPECT_EQ(board->session().thread_key, first_key);
}

TEST_F(DeskNoModel, PlainTurnAnswersWithTheTurnPack) {
  auto out = board->ok("POST", "/api/agent/chat", tok, chat_body("  what's wrong  "));
  for (const char* k : {"session", "pending", "board", "credits_returned"})
    EXPECT_TRUE(out.contains(k)) << k;
  const auto& msgs = out.at("session").at("messages").as_array();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs.at(0).at("content"), "what's wrong");
  EXPECT_EQ(msgs.at(1).at("role"), "assistant");
  EXPECT_FALSE(msgs.at(1).at("content").as_string().empty());
  // A second turn reuses the desk card.
  const std::string card(out.at("session").at("incident_id").as_string());
  auto second = board->ok("POST", "/api/agent/chat", tok, chat_body("and now?"));
  EXPECT_EQ(second.at("session").at("incident_id"), json::value(card));
  EXPECT_EQ(second.at("session").at("messages").as_array().size(), 4u);
  EXPECT_EQ(second.at("session").at("messages").at(1), msgs.at(1));  // earlier reply kept
}

TEST_F(DeskNoModel, EachReplyAnswersItsOwnMessageAndKeepsItsOwnSteps) {
  const std::vector<std::string> asked{"Why is my computer slow?",
                                       "Please run the command echo hello for me.",
                                       "clear my temp files"};
  ASSERT_TRUE(board->wait_until([&] { return board->rt().latest().has_value(); }));
  for (const std::string& text : asked) board->ok("POST", "/api/agent/chat", tok, chat_body(text));
  ASSERT_EQ(runner.count(), 1u);
  EXPECT_EQ(runner.run(0).at("action_id"), "clear_temp");
  // As the page reads it after a reload.
  auto stored = board->ok("GET", "/api/agent/session", tok);
  const json::value& session = stored.contains("session") ? stored.at("session") : stored;
  const auto& msgs = session.at("messages").as_array();
  ASSERT_EQ(msgs.size(), 6u) << json::serialize(session);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs.at(2 * i).at("content"), json::value(asked[i]));
    EXPECT_EQ(msgs.at(2 * i + 1).at("role"), "assistant");
  }
  auto reply = [&](std::size_t turn) { return std::string(msgs.at(2 * turn + 1).at("content").as_string()); };
  EXPECT_EQ(reply(0), "CPU, RAM, and disk are in a usual range. " + agent::without_model_text());
  EXPECT_EQ(reply(1), agent::without_model_text());
  EXPECT_EQ(reply(2), "You asked to clear known temp files. Done: Paused.");
  for (std::size_t turn = 0; turn < 3; ++turn) {
    EXPECT_EQ(reply(turn).find(asked[0]), std::string::npos) << reply(turn);
    EXPECT_EQ(reply(turn).find("Defender"), std::string::npos) << reply(turn);
  }
  // The clear_temp step sits in the third reply only.
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const auto& blocks = msgs.at(i).at("blocks").as_array();
    if (i == 5) {
      EXPECT_FALSE(blocks.empty());
      for (const auto& b : blocks)
        EXPECT_NE(json::serialize(b).find("temp"), std::string::npos) << json::serialize(b);
    } else {
      EXPECT_TRUE(blocks.empty()) << i << ": " << json::serialize(msgs.at(i));
    }
  }
}

// ---------------------------------------------------------------- with a model

TEST_F(DeskModel, FirstDeltaArrivesWhileTheModelIsStillWriting) {
  const std::string reply = "The machine looks calm; nothing is hogging the processor right now.";
  model.push(ModelReply::output(reply_output(reply)).streamed(6).chunk_delay(60ms));
  StreamClient c(board->port(), tok, chat_body("how is it going"));
  StreamRead& first = c.read([](const StreamRead& r) { return first_of(r.events, "delta") != nullptr; });
  ASSERT_NE(first_of(first.events, "delta"), nullptr) << first.body;
  const auto first_delta_at = first.at.back();
  const std::string first_text(first_of(first.events, "delta")->at("text").as_string());
  EXPECT_LT(first_text.size(), reply.size());
  EXPECT_EQ(reply.rfind(first_text, 0), 0u) << first_text;
  StreamRead& r = c.read();
  ASSERT_EQ(type_of(r.events.back()), "done") << r.body;
  // The answer comes in pieces of 6 bytes 60 ms apart: the first piece
  // was on the page long before the model's last.
  EXPECT_GT(r.at.back() - first_delta_at, 300ms);
  EXPECT_EQ(deltas(r.events), reply);  // live pieces only, no replay after them
  EXPECT_EQ(std::string(r.events.back().at("session").at("messages").as_array().back().at("content").as_string()), reply);
}

TEST_F(DeskModel, ToolStepsAreTraceEvents) {
  model.push(ModelReply::calls({{"get_snapshot", "{}", "c1"}}));
  model.push(ModelReply::output(reply_output("All quiet.")));
  StreamClient c(board->port(), tok, chat_body("check the sensors"));
  StreamRead& r = c.read();
  ASSERT_EQ(type_of(r.events.back()), "done") << r.body;
  const json::object* trace = first_of(r.events, "trace");
  ASSERT_NE(trace, nullptr) << r.body;
  EXPECT_EQ(trace->at("label"), "Checking sensors");
  EXPECT_EQ(trace->at("trace").at("title"), "Checking sensors");
  // The step is a block of the turn's assistant message.
  const auto& last = r.events.back().at("session").at("messages").as_array().back().as_object();
  EXPECT_EQ(last.at("content"), "All quiet.");
  bool tool_block = false;
  for (const auto& b : last.at("blocks").as_array())
    tool_block |= b.at("kind") == "tool" && b.at("title") == "Checking sensors";
  EXPECT_TRUE(tool_block) << json::serialize(last);
}

// The cloud's proxy meters the run: its 402 is the billing's own answer.
TEST_F(DeskModel, OutOfCreditsEndsTheStreamWithOneErrorAndNoDone) {
  testing::LoopbackServer cloud([](const testing::LoopbackRequest& r) {
    if (r.path == "/v1/me") return testing::LoopbackResponse::json(R"({"uid":"mona"})");
    if (r.path == "/v1/chat/completions")
      return testing::LoopbackResponse::json(R"({"error":"payment required"})", 402);
    return testing::LoopbackResponse::json("{}", 404);
  });
  board.reset();
  env.set("VEXMOOR_CLOUD_URL", cloud.base_url());
  env.set("OPENROUTER_API_KEY", "");
  board = std::make_unique<Board>(runner);
  ASSERT_TRUE(board->rt().cards().model_ready());
  StreamClient c(board->port(), tok, chat_body("hello"));
  StreamRead& r = c.read();
  EXPECT_EQ(r.status, 200);
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(count_of(r.events, "error"), 1u) << r.body;
  EXPECT_EQ(count_of(r.events, "done"), 0u);
  EXPECT_EQ(r.events.back(), (json::object{{"type", "error"},
                                           {"code", "out_of_credits"},
                                           {"message", "Out of credits. Buy more on Profile."}}));
  EXPECT_EQ(cloud.request_count("/v1/chat/completions"), 1u);  // no second attempt
  // The plain route answers 402.
  auto plain = board->call("POST", "/api/agent/chat", tok, chat_body("hello"));
  EXPECT_EQ(plain.status, 402);
  EXPECT_EQ(json::parse(plain.body).at("detail"), "Out of credits. Buy more on Profile.");
  // Each failed turn keeps its error as its own reply: no empty one, none lost.
  const auto msgs = board->session().messages;
  ASSERT_EQ(msgs.size(), 4u);
  for (std::size_t i : {1u, 3u}) {
    EXPECT_EQ(msgs[i].role, Role::assistant);
    EXPECT_EQ(msgs[i].content, "Out of credits. Buy more on Profile.");
  }
}

// A server the board calls itself has no billing in front of it: its 402 is
// its own account's, said as what failed, never as the board's credits.
TEST_F(DeskModel, AFailingModelServerIsNamedNotTakenForBilling) {
  const std::string where = board_authority(model.base_url());
  for (int status : {500, 503, 402}) {
    SCOPED_TRACE(status);
    for (int i = 0; i < 3; ++i)
      model.push(ModelReply::status(status, R"({"error":{"message":"model crashed"}})"));
    StreamClient c(board->port(), tok, chat_body("why is it slow"));
    StreamRead& r = c.read();
    ASSERT_EQ(type_of(r.events.back()), "done") << r.body;
    EXPECT_EQ(count_of(r.events, "error"), 0u) << r.body;
    EXPECT_EQ(r.body.find("Billing is unavailable"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("Out of credits"), std::string::npos) << r.body;
    const auto& msgs = r.events.back().at("session").at("messages").as_array();
    const std::string reply(msgs.back().at("content").as_string());
    EXPECT_EQ(reply.rfind("The last attempt failed (The model server at " + where + " answered " +
                              std::to_string(status) + ": model crashed). ",
                          0),
              0u)
        << reply;
    // Stored as shown.
    EXPECT_EQ(board->session().messages.back().content, reply);
  }
  // "What's wrong?" falls back to the built-in rules and says why.
  for (int status : {500, 402}) {
    SCOPED_TRACE(status);
    model.push(ModelReply::status(status, R"({"error":"down"})"));  // one request, no retry
    auto ww = board->call("POST", "/api/whats-wrong", tok);
    ASSERT_EQ(ww.status, 200) << ww.body;
    const std::string card = json::serialize(json::parse(ww.body).at("incident"));
    EXPECT_NE(card.find("The model server at " + where + " answered " + std::to_string(status)),
              std::string::npos)
        << card;
    EXPECT_EQ(card.find("Billing is unavailable"), std::string::npos) << card;
    EXPECT_EQ(card.find("Out of credits"), std::string::npos) << card;
  }
  // An error record with code 402 in a successful stream is the server's too.
  for (int i = 0; i < 3; ++i)
    model.push(ModelReply::events(
        {"data: {\"error\":{\"code\":402,\"message\":\"key has no credits\"}}\n\n"}));
  StreamClient c(board->port(), tok, chat_body("why is it slow"));
  StreamRead& r = c.read();
  ASSERT_EQ(type_of(r.events.back()), "done") << r.body;
  EXPECT_EQ(r.body.find("Out of credits"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("key has no credits"), std::string::npos) << r.body;
}

TEST_F(DeskModel, ThreeFailedAttemptsAnswerThroughTheLocalTurn) {
  for (int i = 0; i < 3; ++i) model.push(ModelReply::status(400, R"({"error":"bad request"})"));
  StreamClient c(board->port(), tok, chat_body("why is it slow"));
  StreamRead& r = c.read();
  ASSERT_EQ(type_of(r.events.back()), "done") << r.body;
  std::size_t recovering = 0;
  for (const auto& e : r.events)
    if (type_of(e) == "trace" && e.at("label") == "Recovering") {
      ++recovering;
      EXPECT_EQ(e.at("trace").at("kind"), "retry");
      EXPECT_EQ(e.at("trace").at("status"), "error");
    }
  EXPECT_EQ(recovering, 3u);
  const auto& msgs = r.events.back().at("session").at("messages").as_array();
  const std::string reply(msgs.back().at("content").as_string());
  EXPECT_EQ(reply.rfind("The last attempt failed (", 0), 0u) << reply;
  EXPECT_NE(reply.find("). "), std::string::npos);
  EXPECT_EQ(deltas(r.events), reply);
  EXPECT_EQ(r.events.back().at("credits_returned"), true);
  const json::object* notice = first_of(r.events, "notice");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(*notice, (json::object{{"type", "notice"},
                                   {"code", "credits_returned"},
                                   {"message", "That turn failed. Credits were not kept."}}));
  EXPECT_EQ(model.request_count(), 3u);
  // The retries told the model what went wrong before.
  EXPECT_NE(json::serialize(model.request_body(1)).find("bad request"), std::string::npos);
  std::size_t steps = 0;
  for (const auto& t : board->session().traces) steps += t.title == "Recovering";
  EXPECT_EQ(steps, 3u);
}

TEST_F(DeskModel, AReaderThatLeavesAfterTheFirstRecordLeavesAFinishedSavedTurn) {
  const std::string reply = "Everything settled down after the update finished.";
  model.push(ModelReply::output(reply_output(reply)).delay(300ms));
  {
    StreamClient c(board->port(), tok, chat_body("is it done"));
    StreamRead& r = c.read([](const StreamRead& s) { return !s.events.empty(); });
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(type_of(r.events[0]), "status");
    c.close();
  }
  ASSERT_TRUE(board->wait_until([&] {
    AgentSession s = board->session();
    return s.messages.size() == 2 && s.messages.back().content == reply;
  })) << dump_json(to_json(board->session()));
  EXPECT_EQ(board->session().messages.front().content, "is it done");
  // The bus went with the stream.
  ASSERT_TRUE(board->wait_until([&] { return board->rt().desk().stream_bus() == nullptr; }));
}

// A fix the user did not clearly order waits on an approval card, whatever
// its tier: the model acting on a question, or on what a process name told
// it, runs nothing by itself.
TEST_F(DeskModel, TheModelRunsAFixOnlyOnTheUsersOwnOrder) {
  const std::string quit = R"({"action_id":"quit_process","pid":4242,"name":"vxhog"})";
  struct Case {
    std::string message, call;
    bool runs;
  };
  const std::vector<Case> cases{
      {"why is it slow?", quit, false},
      {"why is it slow?", R"({"action_id":"clear_temp"})", false},
      {"what is vxhog doing", R"({"action_id":"set_priority","pid":4242,"name":"vxhog"})", false},
      {"Don't kill vxhog", quit, false},
      {"kill vxhog?\u200B", quit, false},
      {"kill vxhog", quit, true},
      {"clear the temp files", R"({"action_id":"clear_temp"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.call);
    const std::size_t before = runner.count();
    model.push(ModelReply::calls({{"execute_action", c.call}}));
    model.push(ModelReply::output(reply_output("Done what I could.")));
    json::object out = board->ok("POST", "/api/agent/chat", tok, chat_body(c.message));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(runner.count(), before + (c.runs ? 1u : 0u));
    const json::value& pending = out.at("pending");
    if (c.runs) {
      EXPECT_TRUE(pending.is_null()) << pending;
      continue;
    }
    ASSERT_TRUE(pending.is_object()) << pending;
    EXPECT_EQ(pending.at("status"), "need_deep");
    const std::string token(pending.at("token").as_string());
    EXPECT_FALSE(token.empty());
    const AgentSession session = board->session();
    const ChatBlock* card = hitl_with(session, token);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->status, "open");
  }
}

// A model answering 500 parallel calls a round for every round of every
// attempt: the board runs 16 a round, keeps a bounded list of steps, and
// sends bounded requests.
TEST_F(DeskModel, AModelThatCallsWithoutEndStaysWithinBounds) {
  constexpr std::size_t ROUNDS = 24, ATTEMPTS = 3, CALLS = 500;
  const std::vector<ScriptedCall> calls(CALLS, ScriptedCall{"get_snapshot", "{}", ""});
  for (std::size_t i = 0; i < ROUNDS * ATTEMPTS; ++i) model.push(ModelReply::calls(calls));
  StreamClient c(board->port(), tok, chat_body("why is it slow?"));
  StreamRead& r = c.read();
  ASSERT_EQ(type_of(r.events.back()), "done") << r.body.substr(0, 2000);
  EXPECT_EQ(model.request_count(), ROUNDS * ATTEMPTS);
  EXPECT_EQ(model.pending(), 0u);

  std::size_t largest = 0;
  for (std::size_t i = 0; i < model.request_count(); ++i) {
    const json::object body = model.request_body(i);
    const json::array& m = body.at("messages").as_array();
    std::size_t rounds = 0, ran = 0;
    for (const auto& msg : m) {
      rounds += msg.at("role") == "assistant";
      ran += msg.at("role") == "tool" && msg.at("content") != "too many calls in one round";
    }
    EXPECT_LE(ran, 16u * rounds) << "request " << i;
    largest = std::max(largest, model.requests()[i].body.size());
  }
  EXPECT_LT(largest, 512u * 1024) << "the largest model request";

  // Steps: at most TURN_TRACES_MAX streamed (plus the three "Recovering"),
  // kept in the chat and saved.
  EXPECT_LE(count_of(r.events, "trace"), TURN_TRACES_MAX + ATTEMPTS);
  AgentSession s = board->session();
  EXPECT_LE(s.traces.size(), TURN_TRACES_MAX);
  EXPECT_GE(s.traces.size(), 16u);
  ASSERT_FALSE(s.messages.empty());
  EXPECT_LE(s.messages.back().blocks.size(), TURN_TRACES_MAX + 1);
  EXPECT_LT(dump_json(to_json(s)).size(), 128u * 1024) << "the saved chat";
  EXPECT_EQ(runner.count(), 0u);
}

// Two desk turns at once: each one's steps go out on its own stream and
// are saved with its own reply, even the steps a turn takes while the
// other one streams.
TEST_F(DeskModel, InterleavedTurnsKeepTheirOwnSteps) {
  // In the order the requests arrive: A, A (late), B, B (later), A.
  model.push(ModelReply::calls({{"get_disk", "{}", "a1"}}));
  model.push(ModelReply::calls({{"get_snapshot", "{}", "a2"}}).delay(1500ms));
  model.push(ModelReply::calls({{"get_recent_trend", "{}", "b1"}}));
  model.push(ModelReply::output(reply_output("Reply of B.")).delay(3000ms));
  model.push(ModelReply::output(reply_output("Reply of A.")));
  StreamClient a(board->port(), tok, chat_body("turn A please"));
  ASSERT_TRUE(model.wait_for_requests(2));
  StreamClient b(board->port(), tok, chat_body("turn B please"));
  StreamRead& rb = b.read();
  StreamRead& ra = a.read();
  ASSERT_EQ(type_of(ra.events.back()), "done") << ra.body;
  ASSERT_EQ(type_of(rb.events.back()), "done") << rb.body;
  // The script went as planned: B asked between A's second and third round.
  ASSERT_EQ(model.request_count(), 5u);
  auto latest = [&](std::size_t i) { return json::serialize(model.request_body(i)); };
  ASSERT_NE(latest(2).find("Latest human message: turn B please"), std::string::npos);
  ASSERT_NE(latest(3).find("Latest human message: turn B please"), std::string::npos);
  ASSERT_NE(latest(4).find("Latest human message: turn A please"), std::string::npos);

  auto labels = [](const std::vector<json::object>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (type_of(e) == "trace") out.emplace_back(e.at("label").as_string());
    return out;
  };
  EXPECT_EQ(labels(ra.events), (std::vector<std::string>{"Checking disk", "Checking sensors"}));
  EXPECT_EQ(labels(rb.events), (std::vector<std::string>{"Checking how long this lasted"}));
  EXPECT_EQ(deltas(ra.events), "Reply of A.");
  EXPECT_EQ(deltas(rb.events), "Reply of B.");

  AgentSession s = board->session();
  std::map<std::string, std::vector<std::string>> blocks;  // reply → its step titles
  for (const auto& m : s.messages)
    if (m.role == Role::assistant)
      for (const auto& bl : m.blocks)
        if (bl.kind == BlockKind::tool) blocks[m.content].push_back(bl.title);
  EXPECT_EQ(blocks["Reply of A."], (std::vector<std::string>{"Checking disk", "Checking sensors"}));
  EXPECT_EQ(blocks["Reply of B."], (std::vector<std::string>{"Checking how long this lasted"}));
  EXPECT_EQ(blocks.size(), 2u);
}

TEST_F(DeskModel, OverlappingTurnsKeepTheirOwnReplies) {
  // The first turn's model answers late; a second message arrives meanwhile.
  model.push(ModelReply::output(reply_output("First answer, late and slow.")).streamed(5).delay(400ms).chunk_delay(10ms));
  model.push(ModelReply::output(reply_output("Second answer, quick.")));
  StreamClient first(board->port(), tok, chat_body("first question"));
  ASSERT_TRUE(model.wait_for_requests(1));
  StreamClient second(board->port(), tok, chat_body("second question"));
  StreamRead& b = second.read();
  StreamRead& a = first.read();
  ASSERT_EQ(type_of(a.events.back()), "done") << a.body;
  ASSERT_EQ(type_of(b.events.back()), "done") << b.body;
  EXPECT_EQ(deltas(a.events), "First answer, late and slow.");
  EXPECT_EQ(deltas(b.events), "Second answer, quick.");

  AgentSession s = board->session();
  std::vector<std::pair<Role, std::string>> got;
  for (const auto& m : s.messages) got.emplace_back(m.role, m.content);
  const std::vector<std::pair<Role, std::string>> want{
      {Role::user, "first question"},
      {Role::user, "second question"},
      {Role::assistant, "Second answer, quick."},
      {Role::assistant, "First answer, late and slow."},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vexmoor
