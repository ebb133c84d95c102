// GET /api/health-board over the real board: what it answers from memory is
// what the signed-in user's database holds, after cards are written from
// every place that writes them (the investigator, the desk, the card
// answers, other threads, a pull from the cloud) and across a change of
// user and an account deletion; and it is answered on the loop, so a
// signed-in request or a refusal gets its answer while every worker is busy.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/board_fixture.hpp"
#include "support/fake_cloud_server.hpp"
#include "vexmoor/runtime/board.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {
namespace {

using testing::BoardUnderTest;
using testing::eventually;
using testing::FakeCloudServer;
using testing::HttpResult;

Incident card(const std::string& id, double created_at, IncidentStatus status,
              const std::string& summary) {
  Incident c;
  c.id = id;
  c.created_at = created_at;
  c.updated_at = created_at;
  c.status = status;
  c.color = Color::yellow;
  c.summary = summary;
  return c;
}

std::string id_of(const json::value& incident) {
  return std::string(incident.as_object().at("id").as_string());
}

struct HealthBoardRoute : ::testing::Test {
  testing::SigningKeys keys;
  testing::EnvVars env;
  testing::TempDir dir{"vx-health-board"};
  FakeCloudServer cloud;
  std::unique_ptr<BoardUnderTest> board;

  void SetUp() override {
    env.set("VEXMOOR_CLOUD_URL", cloud.base_url());
    env.set("OPENROUTER_API_KEY", "");
    env.set("ZORBEL_BILLING_API_KEY", "");
    board = std::make_unique<BoardUnderTest>(dir.path());
  }

  HttpResult get_board(const std::string& token) {
    return board->call("GET", "/api/health-board", token);
  }

  // The board as answered against the board made from the database file
  // of the user now signed in. The sample and its gauges move every second,
  // so those two are left out of the comparison.
  void expect_board_is_the_files(const std::string& token, const std::string& what) {
    HttpResult r = get_board(token);
    ASSERT_EQ(r.status, 200) << what << ": " << r.body;
    json::object got = r.json().as_object();
    Runtime& rt = board->rt();
    json::object want =
        to_json(make_board(rt.store()->open_incidents(), std::nullopt, rt.cards().investigating(),
                           rt.cards().model_ready()))
            .as_object();
    for (auto* o : {&got, &want}) {
      o->erase("sample");
      o->erase("gauges");
    }
    EXPECT_EQ(dump_json(got), dump_json(want)) << what;
  }

  std::vector<std::string> board_ids(const std::string& token) {
    std::vector<std::string> ids;
    const json::value board = get_board(token).json();
    for (const auto& c : board.as_object().at("open_incidents").as_array()) ids.push_back(id_of(c));
    return ids;
  }

  void sign_in(const std::string& token) {
    auto r = board->call("GET", "/api/me", token);
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

TEST_F(HealthBoardRoute, AnswersWhatTheDatabaseHoldsAfterEveryWriter) {
  const std::string token = keys.token("uid-writer");
  sign_in(token);
  expect_board_is_the_files(token, "signed in");

  // The investigator opens a card.
  auto ww = board->call("POST", "/api/whats-wrong", token);
  ASSERT_EQ(ww.status, 200) << ww.body;
  const std::string asked = id_of(ww.json().as_object().at("incident"));
  expect_board_is_the_files(token, "what's wrong");

  // The desk files its own card.
  auto desk = board->call("POST", "/api/agent/chat", token, R"({"message":"why is it slow"})");
  ASSERT_EQ(desk.status, 200) << desk.body;
  expect_board_is_the_files(token, "a desk turn");
  const auto after_desk = board_ids(token);
  ASSERT_FALSE(after_desk.empty()) << "the desk filed no card";

  // Cards written from other threads, as investigations and fixes write them.
  auto db = board->rt().store();
  const double t0 = unix_now();
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([db, w, t0] {
      Incident c = card("inc-thread-" + std::to_string(w), t0 + w, IncidentStatus::investigating,
                        "looking");
      db->create_incident(c);
      c.status = IncidentStatus::open;
      c.summary = "found it " + std::to_string(w);
      db->save_incident(c);
    });
  }
  for (auto& t : writers) t.join();
  expect_board_is_the_files(token, "cards from other threads");
  {
    const auto ids = board_ids(token);
    for (int w = 0; w < 3; ++w)
      EXPECT_NE(std::find(ids.begin(), ids.end(), "inc-thread-" + std::to_string(w)), ids.end());
  }

  // An update, a resolution, and the card answers.
  Incident c = *db->get_incident("inc-thread-0");
  c.color = Color::red;
  c.summary = "red now";
  db->save_incident(c);
  expect_board_is_the_files(token, "an update");
  c.status = IncidentStatus::resolved;
  db->save_incident(c);
  expect_board_is_the_files(token, "a resolution");
  ASSERT_EQ(board->call("POST", "/api/incidents/inc-thread-1/fine", token).status, 200);
  expect_board_is_the_files(token, "marked fine (a rule)");
  ASSERT_EQ(board->call("POST", "/api/incidents/inc-thread-2/busy", token).status, 200);
  expect_board_is_the_files(token, "marked busy (a mute)");
  {
    const auto ids = board_ids(token);
    for (const char* gone : {"inc-thread-0", "inc-thread-1", "inc-thread-2"})
      EXPECT_EQ(std::find(ids.begin(), ids.end(), gone), ids.end()) << gone;
  }
  if (db->get_incident(asked)) {
    ASSERT_EQ(board->call("POST", "/api/incidents/" + asked + "/fine", token).status, 200);
    expect_board_is_the_files(token, "the asked card marked fine");
  }
}

TEST_F(HealthBoardRoute, FollowsTheUserAndThePullAndTheDeletion) {
  // uid-b's cards on another machine, pulled when uid-b signs in here.
  Incident remote = card("inc-remote", unix_now() - 100, IncidentStatus::open, "Remote card");
  remote.updated_at = unix_now() - 50;
  cloud.put_record("uid-b", {"incident", remote.id, remote.updated_at, to_json(remote).as_object()});
  Incident closed = card("inc-remote-closed", unix_now() - 200, IncidentStatus::fixed, "done");
  cloud.put_record("uid-b", {"incident", closed.id, closed.updated_at, to_json(closed).as_object()});

  const std::string token_a = keys.token("uid-a");
  const std::string token_b = keys.token("uid-b");
  sign_in(token_a);
  auto db_a = board->rt().store();
  db_a->create_incident(card("inc-a", unix_now(), IncidentStatus::open, "A's card"));
  EXPECT_EQ(board_ids(token_a), (std::vector<std::string>{"inc-a"}));

  // The board follows the token's user: B never sees A's card.
  HttpResult as_b = get_board(token_b);
  ASSERT_EQ(as_b.status, 200) << as_b.body;
  EXPECT_EQ(as_b.body.find("inc-a"), std::string::npos) << as_b.body;
  ASSERT_TRUE(eventually([&] { return board->rt().identity_state().hydrated("uid-b"); }));
  expect_board_is_the_files(token_b, "after the pull");
  EXPECT_EQ(board_ids(token_b), (std::vector<std::string>{"inc-remote"}));

  // Back to A: A's cards only.
  EXPECT_EQ(board_ids(token_a), (std::vector<std::string>{"inc-a"}));
  expect_board_is_the_files(token_a, "back to A");

  // A deletes the account: the board shows the boot database, empty.
  auto del = board->call("DELETE", "/api/account", token_a);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(board->rt().store(), board->rt().users().boot_store());
  EXPECT_TRUE(board->rt().users().boot_store()->open_incidents_kept()->empty());
  // Signing in again opens a fresh file for A.
  EXPECT_EQ(board_ids(token_a), std::vector<std::string>{});
  expect_board_is_the_files(token_a, "after the deletion");
  EXPECT_EQ(board_ids(token_b), (std::vector<std::string>{"inc-remote"}));
}

TEST_F(HealthBoardRoute, AnsweredOnTheLoopWhileEveryWorkerIsBusy) {
  const std::string token = keys.token("uid-loop");
  sign_in(token);
  board->rt().store()->create_incident(card("inc-loop", unix_now(), IncidentStatus::open, "x"));
  ASSERT_TRUE(eventually([&] { return board->rt().identity_state().hydrated("uid-loop"); }));
  ASSERT_EQ(get_board(token).status, 200);  // the token is remembered now

  // Every worker waits until released (more tasks than the pool has threads,
  // so none is left over).
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0};
    void let_go() {
      {
        std::lock_guard lk(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 64; ++i) {
    boost::asio::post(board->rt().workers(), [gate] {
      ++gate->waiting;
      std::unique_lock lk(gate->mu);
      gate->cv.wait(lk, [&] { return gate->open; });
    });
  }
  // However the test ends, the workers are let go before the board stops.
  struct Release {
    std::shared_ptr<Gate> g;
    ~Release() { g->let_go(); }
  } release{gate};
  ASSERT_TRUE(eventually([&] { return gate->waiting.load() >= 8; }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Asked from another thread, so a request stuck behind the workers shows
  // as a missing answer instead of a test that never ends.
  struct Answers {
    HttpResult ok, refused, not_bearer;
  };
  auto asked = std::async(std::launch::async, [&] {
    testing::HttpConnection c(board->port());
    Answers a;
    a.ok = c.request("GET", "/api/health-board", "", {{"Authorization", "Bearer " + token}});
    a.refused = c.request("GET", "/api/health-board");
    a.not_bearer = c.request("GET", "/api/health-board", "", {{"Authorization", "Basic x"}});
    return a;
  });
  const bool in_time = asked.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "no answer while the workers were busy";
  EXPECT_EQ(gate->waiting.load(), 8) << "the server's pool has another size than assumed";
  gate->let_go();
  const Answers a = asked.get();
  EXPECT_EQ(a.ok.status, 200);
  EXPECT_NE(a.ok.body.find("inc-loop"), std::string::npos);
  EXPECT_EQ(a.refused.status, 401);
  EXPECT_EQ(a.not_bearer.status, 401);
}

}  // namespace
}  // namespace vexmoor
