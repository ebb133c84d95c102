// The model routes over the real board: the assembled application on a
// loopback port, a signed-in user, and loopback OpenAI-compatible stand-ins
// (one with tools and a model list, one without tool support, one that
// wants a key, one that answers 500, one that stalls).
#include "vexmoor/api/model_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "activity/board_fixture.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/base/files.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"
#include "vexmoor/platform/files.hpp"

namespace vexmoor {
namespace {

namespace fs = std::filesystem;
using testing::FakeModelServer;
using testing::ModelReply;

constexpr const char* PROJECT = "vexmoor-model-test";
constexpr const char* KEY = "sk-model-routes-3f9a";

class Keys : public testing::SigningKeys {
 public:
  Keys() : SigningKeys("model-test-key", PROJECT) {}
};

// The assembled board in its own data folder, with JSON bodies.
class Board {
 public:
  Board() : dir_("vx-model-routes"), board_(dir_.path()) {}
  Runtime& rt() { return board_.rt(); }
  testing::HttpResult call(const std::string& method, const std::string& target,
                           const std::string& token, const std::string& body = "") {
    testing::HeaderList h;
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    return board_.call(method, target, token, body, h);
  }
  json::object ok(const std::string& method, const std::string& target, const std::string& token,
                  const std::string& body = "") {
    auto r = call(method, target, token, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    if (r.status != 200) return {};
    return json::parse(r.body).as_object();
  }

 private:
  testing::TempDir dir_;
  testing::BoardUnderTest board_;
};

std::string body(json::object o) { return dump_json(o); }

json::object server_choice(const FakeModelServer& m, const std::string& model,
                           std::optional<std::string> key = std::nullopt) {
  json::object o{{"source", "server"}, {"base_url", m.base_url()}, {"model", model}};
  if (key) o["api_key"] = *key;
  return o;
}

// A port nothing listens on (bound once, then let go).
std::uint16_t dead_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string quiet_output(const std::string& summary) {
  return dump_json(json::object{
      {"reply", summary + "."},
      {"diagnosis", json::object{{"summary", summary},
                                 {"severity", "green"},
                                 {"root_cause", "nothing is busy"},
                                 {"proposed_actions", json::array{}}}}});
}

struct ModelRoutes : ::testing::Test {
  Keys keys;
  testing::EnvVars env;
  std::unique_ptr<Board> board;
  std::string tok;

  void SetUp() override {
    env.set("VEXMOOR_CLOUD_URL", "");
    env.set("OPENROUTER_API_KEY", "");
    env.set("OPENROUTER_BASE_URL", "");
    env.set("ZORBEL_BILLING_API_KEY", "");
    env.set("VEXMOOR_BILLING", "");
    board = std::make_unique<Board>();
    tok = keys.token("nia");
  }
  void TearDown() override { board.reset(); }

  json::object put(const json::object& choice) {
    return board->ok("PUT", "/api/model", tok, body(choice));
  }
  json::object test() { return board->ok("POST", "/api/model/test", tok); }
  json::object whats_wrong() {
    json::object r = board->ok("POST", "/api/whats-wrong", tok);
    return r.contains("incident") ? r.at("incident").as_object() : json::object{};
  }
  fs::path user_dir() { return board->rt().store()->path().parent_path(); }
};

TEST_F(ModelRoutes, ANewUserHasNoModelAndTheCardSaysNothingOfTheEnvironment) {
  json::object m = board->ok("GET", "/api/model", tok);
  EXPECT_EQ(m.at("source"), "none");
  EXPECT_TRUE(m.at("api_key").is_null());
  EXPECT_TRUE(m.at("base_url").is_null());
  EXPECT_EQ(m.at("from_env"), json::array{});
  EXPECT_EQ(m.at("metered"), false);
  EXPECT_TRUE(m.at("last_test").is_null());
  json::object b = board->ok("GET", "/api/health-board", tok);
  EXPECT_EQ(b.at("model_ready"), false);
  json::object card = whats_wrong();
  const std::string reply(card.at("messages").as_array().back().at("content").as_string());
  EXPECT_EQ(reply.find("OPENROUTER"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("local fallback"), std::string::npos) << reply;
  // Unguarded, the routes ask for a sign-in.
  const std::pair<std::string, std::string> routes[] = {{"GET", "/api/model"},
                                                         {"PUT", "/api/model"},
                                                         {"POST", "/api/model/test"},
                                                         {"GET", "/api/model/servers"}};
  for (const auto& [method, target] : routes)
    EXPECT_EQ(board->call(method, target, "", method == "PUT" ? R"({"source":"none"})" : "").status,
              401)
        << target;
}

TEST_F(ModelRoutes, RefusesWhatCannotBeAChoice) {
  struct Case {
    const char* name;
    json::object choice;
    std::string says;
  };
  const std::string long_name(201, 'm');
  const std::string big_key(4097, 'k');
  const std::vector<Case> cases{
      {"unknown source", {{"source", "ollama"}}, "Unknown model source"},
      {"not http", {{"source", "server"}, {"base_url", "ftp://127.0.0.1/v1"}}, "http:// or https://"},
      {"not a URL", {{"source", "server"}, {"base_url", "127.0.0.1 11434"}}, "spaces"},
      {"no host", {{"source", "server"}, {"base_url", "http://"}}, "address"},
      {"long model", {{"source", "server"}, {"base_url", "http://127.0.0.1:1/v1"}, {"model", long_name}}, "200 characters"},
      {"control in model", {{"source", "server"}, {"base_url", "http://127.0.0.1:1/v1"}, {"model", "m\n1"}}, "control"},
      {"big key", {{"source", "openrouter"}, {"api_key", big_key}}, "4 KiB"},
      {"control in key", {{"source", "openrouter"}, {"api_key", "sk-\x01"}}, "control"},
      {"server without address", {{"source", "server"}}, "needs its address"},
      {"cloud without cloud", {{"source", "cloud"}}, "not set up"},
  };
  for (const auto& c : cases) {
    auto r = board->call("PUT", "/api/model", tok, body(c.choice));
    EXPECT_EQ(r.status, 422) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.name << ": " << r.body;
  }
  EXPECT_EQ(board->call("PUT", "/api/model", tok, R"({"model":"x"})").status, 422);  // no source
  // Nothing of the refused choices was kept.
  EXPECT_EQ(board->ok("GET", "/api/model", tok).at("source"), "none");
  EXPECT_FALSE(fs::exists(user_dir() / "model_key"));
}

TEST_F(ModelRoutes, AServerOfMyOwnIsFoundStoredAndItsKeyStaysPrivate) {
  FakeModelServer model;
  model.set_models({"tiny-1", "tiny-2"});
  const std::uint16_t dead = dead_port();
  env.set("VEXMOOR_LOCAL_MODEL_PORTS", std::to_string(dead) + ", " + std::to_string(model.port()));
  json::object found = board->ok("GET", "/api/model/servers", tok);
  ASSERT_EQ(found.at("servers").as_array().size(), 1u) << dump_json(found);
  EXPECT_EQ(found.at("servers").at(0).at("base_url"), json::value(model.base_url()));
  EXPECT_EQ(found.at("servers").at(0).at("models"), (json::array{"tiny-1", "tiny-2"}));

  // An address without a path gets the API's "/v1".
  json::object choice = server_choice(model, "tiny-2", KEY);
  choice["base_url"] = "http://127.0.0.1:" + std::to_string(model.port()) + "/";
  auto r = board->call("PUT", "/api/model", tok, body(choice));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(KEY), std::string::npos);
  json::object m = board->ok("GET", "/api/model", tok);
  EXPECT_EQ(m.at("source"), "server");
  EXPECT_EQ(m.at("base_url"), json::value(model.base_url()));
  EXPECT_EQ(m.at("model"), "tiny-2");
  EXPECT_EQ(m.at("api_key"), "sk-\xE2\x80\xA6" "3f9a");
  EXPECT_EQ(m.at("metered"), false);
  EXPECT_EQ(m.at("from_env"), json::array{});

  // The key: a private file in the user's own folder, nowhere else.
  const fs::path file = user_dir() / "model_key";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_TRUE(file.parent_path().string().find("nia") != std::string::npos) << file;
  // Owner-only (Linux: no group or other rights; Windows keeps rights in
  // access lists).
  EXPECT_TRUE(platform::is_private(file)) << file;
  EXPECT_EQ(read_file(file).value_or(""), KEY);
  auto settings = board->call("GET", "/api/settings", tok);
  EXPECT_EQ(settings.body.find(KEY), std::string::npos);
  EXPECT_EQ(read_file(board->rt().store()->path()).value_or("").find(KEY), std::string::npos);

  // A change of source without a new key drops it.
  put({{"source", "none"}});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(board->ok("GET", "/api/model", tok).at("api_key").is_null());
}

TEST_F(ModelRoutes, TheTestSaysWhatWorksForEachKindOfServer) {
  struct Case {
    const char* name;
    std::function<void(FakeModelServer&)> setup;
    std::string key;  // sent with the choice
    bool answers, tools;
    std::function<std::string(const FakeModelServer&)> says;
  };
  const std::vector<Case> cases{
      {"tools",
       [](FakeModelServer& m) {
         m.push(ModelReply::text("OK"));
         m.push(ModelReply::calls({{"get_time", "{}"}}));
       },
       "",
       true,
       true,
       [](const FakeModelServer&) { return std::string("Works: answers in "); }},
      {"no tools",
       [](FakeModelServer& m) {
         m.refuse_tools();
         m.push(ModelReply::text("OK"));
       },
       "",
       true,
       false,
       [](const FakeModelServer&) {
         return std::string(
             "Answers, but does not call tools: cards will use the built-in rules, the desk will "
             "chat only.");
       }},
      {"wants a key", [](FakeModelServer& m) { m.require_key("sk-right-key-0000"); },
       "sk-wrong-key-1111", false, false,
       [](const FakeModelServer&) { return std::string("The server refused the key (401)."); }},
      {"fails", [](FakeModelServer& m) { m.push(ModelReply::status(500, "{}")); }, "", false, false,
       [](const FakeModelServer&) { return std::string("The server failed (HTTP 500)."); }},
      {"stalls", [](FakeModelServer& m) { m.push(ModelReply::hang()); }, "", false, false,
       [](const FakeModelServer& m) {
         return "No answer from 127.0.0.1:" + std::to_string(m.port()) + " within 0.5 s.";
       }},
  };
  board->rt().models().set_test_timeout(0.5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer model;
    c.setup(model);
    put(server_choice(model, "tiny-1", c.key.empty() ? std::optional<std::string>() : c.key));
    json::object t = test();
    EXPECT_EQ(t.at("answers"), c.answers) << dump_json(t);
    EXPECT_EQ(t.at("tools"), c.tools) << dump_json(t);
    EXPECT_EQ(t.at("ok"), c.answers && c.tools);
    const std::string msg(t.at("message").as_string());
    EXPECT_TRUE(msg.starts_with(c.says(model))) << msg;
    if (c.tools) {
      EXPECT_TRUE(msg.ends_with(" s and calls tools.")) << msg;
      // The tool call was asked for with a tool offered.
      ASSERT_EQ(model.request_count(), 2u);
      EXPECT_TRUE(model.request_body(1).contains("tools"));
      EXPECT_EQ(model.request_body(0).at("model"), "tiny-1");
    }
    // The answer is kept for this choice.
    json::object m = board->ok("GET", "/api/model", tok);
    ASSERT_TRUE(m.at("last_test").is_object()) << dump_json(m);
    EXPECT_EQ(m.at("last_test").at("message"), t.at("message"));
  }
  // Nothing listening.
  const std::uint16_t dead = dead_port();
  put({{"source", "server"}, {"base_url", "http://127.0.0.1:" + std::to_string(dead) + "/v1"}});
  EXPECT_EQ(test().at("message"),
            json::value("Nothing answers at 127.0.0.1:" + std::to_string(dead) + "."));
}

TEST_F(ModelRoutes, AChoiceTakesEffectAtTheNextCallAndOnlyAToolModelInvestigates) {
  FakeModelServer model;
  model.require_key(KEY);
  ASSERT_FALSE(board->rt().cards().model_ready());
  put(server_choice(model, "tiny-1", KEY));
  EXPECT_TRUE(board->ok("GET", "/api/health-board", tok).at("model_ready").as_bool());

  model.push(ModelReply::output(quiet_output("Nothing is wrong at all")));
  json::object card = whats_wrong();
  EXPECT_EQ(card.at("summary"), "Nothing is wrong at all");
  ASSERT_EQ(model.request_count(), 1u);
  EXPECT_EQ(model.requests().at(0).header("Authorization"), std::string("Bearer ") + KEY);
  EXPECT_EQ(model.request_body(0).at("model"), "tiny-1");

  // Another model name, no restart.
  put({{"source", "server"}, {"model", "tiny-2"}});
  model.push(ModelReply::output(quiet_output("Still nothing wrong")));
  EXPECT_EQ(whats_wrong().at("summary"), "Still nothing wrong");
  ASSERT_EQ(model.request_count(), 2u);
  EXPECT_EQ(model.request_body(1).at("model"), "tiny-2");
  EXPECT_EQ(model.requests().at(1).header("Authorization"), std::string("Bearer ") + KEY);

  // The name changed through the general settings counts as well.
  board->ok("PUT", "/api/settings", tok, body({{"model", "tiny-3"}}));
  model.push(ModelReply::output(quiet_output("Nothing wrong again")));
  EXPECT_EQ(whats_wrong().at("summary"), "Nothing wrong again");
  ASSERT_EQ(model.request_count(), 3u);
  EXPECT_EQ(model.request_body(2).at("model"), "tiny-3");

  // A test finds no tools: cards use the built-in rules, the desk chats
  // without tools.
  model.refuse_tools();
  model.push(ModelReply::text("OK"));
  EXPECT_EQ(test().at("tools"), false);
  const std::size_t before = model.request_count();
  whats_wrong();
  EXPECT_EQ(model.request_count(), before) << "a model without tools investigated";
  model.push(ModelReply::text("Hello there."));
  json::object turn = board->ok("POST", "/api/agent/chat", tok, body({{"message", "hello"}}));
  ASSERT_EQ(model.request_count(), before + 1) << dump_json(turn);
  EXPECT_FALSE(model.request_body(before).contains("tools"));
  EXPECT_NE(dump_json(turn).find("Hello there."), std::string::npos) << dump_json(turn);
}

TEST_F(ModelRoutes, TheEnvironmentWinsAndSettingsSayWhichValues) {
  FakeModelServer model;
  env.set("OPENROUTER_API_KEY", "sk-from-the-environment");
  env.set("OPENROUTER_BASE_URL", model.base_url() + "/");
  env.set("VEXMOOR_BILLING", "off");
  board = std::make_unique<Board>();
  json::object m = board->ok("GET", "/api/model", tok);
  EXPECT_EQ(m.at("source"), "server");
  EXPECT_EQ(m.at("base_url"), json::value(model.base_url()));
  EXPECT_EQ(m.at("from_env"), (json::array{"source", "api_key", "base_url"}));
  EXPECT_EQ(m.at("api_key"), "sk-\xE2\x80\xA6" "ment");
  for (const json::object& held :
       {json::object{{"source", "none"}}, json::object{{"source", "server"}, {"api_key", "sk-other"}},
        json::object{{"source", "server"}, {"base_url", "http://127.0.0.1:1/v1"}}}) {
    auto r = board->call("PUT", "/api/model", tok, body(held));
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_NE(r.body.find("comes from the environment"), std::string::npos) << r.body;
  }
  // The model name is the user's.
  EXPECT_EQ(put({{"source", "server"}, {"model", "env-model"}}).at("model"), "env-model");
  model.push(ModelReply::output(quiet_output("From the environment's server")));
  EXPECT_EQ(whats_wrong().at("summary"), "From the environment's server");
  EXPECT_EQ(model.requests().at(0).header("Authorization"), "Bearer sk-from-the-environment");
}

}  // namespace
}  // namespace vexmoor
