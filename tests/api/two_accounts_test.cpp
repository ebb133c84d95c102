// Two accounts signed in to one board at the same time, over the real server
// on loopback with per-user database files: interleaved reads and writes on
// every per-user route, from several threads at once. No answer, no live
// message and no row in either user's own SQLite file may carry the other
// account's data, and every write lands in its own user's file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/board_fixture.hpp"
#include "support/ws_client.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {
namespace {

using namespace std::chrono_literals;

class Keys : public testing::SigningKeys {
 public:
  Keys() : SigningKeys("two-accounts-key", "vexmoor-two-accounts") {}
};

// Who ran what: actions are recorded, never carried out.
struct Runs {
  std::mutex mu;
  std::vector<std::string> ids;
  ActionRunner fn() {
    return [this](std::string_view id, const json::object&, const actions::ExecuteOptions&) {
      std::lock_guard lk(mu);
      ids.emplace_back(id);
      return actions::ActionResult::make(actions::ActionStatus::ok, "Done.");
    };
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return ids.size();
  }
};

struct Account {
  std::string uid;    // also the mark its data carries
  std::string token;
};

// Everything the user's own file holds, as one lower-case text.
std::string file_dump(const std::filesystem::path& path) {
  Store db(path);
  json::object all;
  json::array cards, threads, rules, log;
  for (const Incident& i : db.list_incidents(100000)) cards.push_back(to_json(i));
  for (const ChatThreadSummary& t : db.list_chat_threads()) {
    threads.push_back(to_json(t));
    if (auto s = db.get_chat_thread(t.thread_key)) threads.push_back(to_json(*s));
  }
  for (const Rule& r : db.list_rules()) rules.push_back(to_json(r));
  for (const ActionLogRow& r : db.list_action_log(100000)) log.push_back(to_json(r));
  all["incidents"] = std::move(cards);
  all["threads"] = std::move(threads);
  all["rules"] = std::move(rules);
  all["log"] = std::move(log);
  all["session"] = to_json(db.get_agent_session());
  all["settings"] = to_json(db.get_settings());
  std::string out = text::lower_ascii(dump_json(all));
  db.close();
  return out;
}

class TwoAccountsSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VEXMOOR_CLOUD_URL", "");
    env.set("OPENROUTER_API_KEY", "");
    board = std::make_unique<testing::BoardUnderTest>(dir.path());
    board->rt().fixes().set_action_runner(runs.fn());
    amber = Account{"amberuser", keys.token("amberuser")};
    basil = Account{"basiluser", keys.token("basiluser")};
  }
  void TearDown() override { board.reset(); }

  testing::HttpResult call(const Account& who, const std::string& method,
                           const std::string& target, const std::string& body = "") {
    testing::HeaderList h;
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return board->call(method, target, who.token, body, h);
  }
  unsigned short port() const { return board->port(); }
  const std::string& other_of(const Account& me) const {
    return me.uid == amber.uid ? basil.uid : amber.uid;
  }
  // The answer is 200 and carries nothing of the other account.
  void expect_own(const Account& me, const std::string& what, const testing::HttpResult& r) {
    EXPECT_EQ(r.status, 200) << me.uid << " " << what << ": " << r.body;
    EXPECT_EQ(text::lower_ascii(r.body).find(other_of(me)), std::string::npos)
        << me.uid << " " << what << " answered with " << other_of(me) << "'s data: " << r.body;
  }

  Keys keys;
  testing::EnvVars env;
  testing::TempDir dir{"vx-two-accounts"};
  Runs runs;
  Account amber, basil;
  std::unique_ptr<testing::BoardUnderTest> board;
};

std::string body_of(const json::object& o) { return dump_json(o); }

// What one user wrote, to be found in their own file afterwards.
struct Written {
  std::mutex mu;
  std::vector<std::string> texts;
  void add(std::string t) {
    std::lock_guard lk(mu);
    texts.push_back(std::move(t));
  }
};

TEST_F(TwoAccountsSerial, InterleavedRequestsOnEveryPerUserRouteNeverCross) {
  // Each user's live feed, read through the whole run.
  std::atomic<bool> stop{false};
  std::map<std::string, std::vector<std::string>> live;
  std::vector<std::thread> readers;
  std::mutex live_mu;
  for (const Account* a : {&amber, &basil}) {
    auto ws = std::make_shared<testing::LiveWsClient>();
    ASSERT_TRUE(ws->connect(port(), "/ws/live?token=" + a->token)) << ws->error();
    readers.emplace_back([&, ws, uid = a->uid] {
      while (!stop) {
        auto f = ws->read(200ms);
        if (f.kind == testing::LiveWsClient::Kind::text) {
          std::lock_guard lk(live_mu);
          live[uid].push_back(f.text);
        } else if (f.kind != testing::LiveWsClient::Kind::timeout) {
          break;
        }
      }
    });
  }

  std::map<std::string, Written> written;
  written[amber.uid];  // made before the threads share the map
  written[basil.uid];
  constexpr int THREADS = 4;      // per account
  constexpr int PER_THREAD = 50;  // 200 requests per account
  // A text the user writes, kept to be found in their own file.
  auto say = [&](const Account& me, const std::string& route, const std::string& text) {
    written[me.uid].add(text);
    return call(me, "POST", route, body_of({{"message", text}}));
  };
  // The user's answer on their last card (a read before they have one).
  auto answer = [&](const Account& me, const std::string& card, const std::string& verb) {
    if (card.empty()) return call(me, "GET", "/api/incidents");
    return call(me, "POST", "/api/incidents/" + card + "/" + verb);
  };
  auto work = [&](const Account& me, int seed) {
    std::string last_card;
    for (int i = 0; i < PER_THREAD; ++i) {
      const std::string n = std::to_string(seed * 1000 + i);
      const std::string mark = me.uid + " " + n;
      testing::HttpResult r;
      std::string what;
      // The threads of one account start at different routes.
      switch ((i + seed * 5) % 21) {
        case 0: what = "GET session"; r = call(me, "GET", "/api/agent/session"); break;
        case 1:
          what = "desk turn";
          r = say(me, "/api/agent/chat", "hello from " + mark);
          break;
        case 2: what = "GET chats"; r = call(me, "GET", "/api/agent/chats"); break;
        case 3:
          what = "card chat";
          r = say(me, "/api/chat", "note from " + mark);
          if (r.status == 200)
            last_card = std::string(r.json().at("incident").at("id").as_string());
          break;
        case 4: what = "GET incidents"; r = call(me, "GET", "/api/incidents"); break;
        case 5:
          what = "PUT settings";
          r = call(me, "PUT", "/api/settings", body_of({{"model", "model-" + me.uid}}));
          break;
        case 6: what = "GET settings"; r = call(me, "GET", "/api/settings"); break;
        case 7: what = "GET rules"; r = call(me, "GET", "/api/rules"); break;
        case 8: what = "fine"; r = answer(me, last_card, "fine"); break;
        case 9: what = "GET action log"; r = call(me, "GET", "/api/action-log"); break;
        case 10: what = "GET board"; r = call(me, "GET", "/api/health-board"); break;
        case 11:
          what = "GET me";
          r = call(me, "GET", "/api/me");
          if (r.status == 200) EXPECT_EQ(r.json().at("uid").as_string(), me.uid);
          break;
        case 12: what = "GET profile"; r = call(me, "GET", "/api/profile"); break;
        case 13:
          what = "streamed desk turn";
          r = say(me, "/api/agent/chat/stream", "streamed from " + mark);
          EXPECT_NE(r.body.find("\"done\""), std::string::npos) << r.body;
          break;
        case 14:
          what = "flags";
          r = call(me, "POST", "/api/agent/session/flags", body_of({{"admin_granted", false}}));
          break;
        case 15:
          what = "GET card";
          r = last_card.empty() ? call(me, "GET", "/api/incidents")
                                : call(me, "GET", "/api/incidents/" + last_card);
          break;
        case 16: {
          // An approval asked and then cancelled by its own user.
          what = "approval";
          r = call(me, "POST", "/api/agent/chat",
                   body_of({{"message", "please pause windows update"}}));
          if (r.status != 200) break;
          const json::value answer = r.json();
          const json::value& pending = answer.at("pending");
          if (!pending.is_object()) break;
          const std::string token(pending.at("token").as_string());
          r = call(me, "POST", "/api/actions/x/cancel", body_of({{"token", token}}));
          // The user's own new chat, from another of their threads, may have
          // voided it meanwhile; another account's requests never do.
          if (r.status == 400 && r.body.find("expired or unknown") != std::string::npos)
            r.status = 200;
          break;
        }
        case 17: what = "busy"; r = answer(me, last_card, "busy"); break;
        case 18: what = "what's wrong"; r = call(me, "POST", "/api/whats-wrong"); break;
        case 19:
          what = "consent";
          r = call(me, "POST", "/api/consent", body_of({{"accepted", true}}));
          break;
        case 20: what = "new chat"; r = call(me, "POST", "/api/agent/session/new"); break;
      }
      expect_own(me, what, r);
    }
  };
  std::vector<std::thread> users;
  for (int t = 0; t < THREADS; ++t) {
    users.emplace_back(work, std::cref(amber), 2 * t + 1);
    users.emplace_back(work, std::cref(basil), 2 * t + 2);
  }
  for (auto& t : users) t.join();

  // Then reads in simultaneous pairs, one per account, on each read route.
  const std::vector<std::string> reads{"/api/agent/session", "/api/agent/chats",
                                       "/api/incidents",     "/api/settings",
                                       "/api/rules",         "/api/action-log",
                                       "/api/health-board",  "/api/profile"};
  for (int round = 0; round < 30; ++round) {
    const std::string& target = reads[round % reads.size()];
    std::atomic<int> ready{0};
    auto one = [&](const Account& me) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      expect_own(me, target, call(me, "GET", target));
    };
    std::thread a(one, std::cref(amber)), b(one, std::cref(basil));
    a.join();
    b.join();
  }
  // Every turn (the streamed ones too) has ended when its answer did.
  stop = true;
  for (auto& t : readers) t.join();

  for (const Account* me : {&amber, &basil}) {
    const std::string& other = other_of(*me);
    const std::string rows = file_dump(config::user_db_path(me->uid, dir.path()));
    EXPECT_EQ(rows.find(other), std::string::npos) << me->uid << "'s file holds " << other;
    // Nothing lost either: each text the user wrote is in their own file.
    for (const std::string& t : written[me->uid].texts)
      EXPECT_NE(rows.find(text::lower_ascii(t)), std::string::npos) << me->uid << ": " << t;
    EXPECT_NE(rows.find("model-" + me->uid), std::string::npos);

    std::lock_guard lk(live_mu);
    EXPECT_FALSE(live[me->uid].empty());
    for (const std::string& m : live[me->uid])
      EXPECT_EQ(text::lower_ascii(m).find(other), std::string::npos)
          << me->uid << "'s live feed carried " << other << "'s data: " << m;
  }
}

TEST_F(TwoAccountsSerial, AnApprovalIsRedeemedOnlyByTheAccountItWasShownTo) {
  auto ask = call(amber, "POST", "/api/agent/chat",
                  body_of({{"message", "please pause windows update"}}));
  ASSERT_EQ(ask.status, 200) << ask.body;
  const json::value answer = ask.json();
  const json::value& pending = answer.at("pending");
  ASSERT_TRUE(pending.is_object()) << ask.body;
  const std::string token(pending.at("token").as_string());
  // Basil signs in after Amber: he is the board's current user now.
  ASSERT_EQ(call(basil, "GET", "/api/agent/session").status, 200);

  const std::size_t before = runs.count();
  for (const char* route : {"/api/actions/x/confirm", "/api/actions/x/cancel"}) {
    auto r = call(basil, "POST", route, body_of({{"token", token}}));
    EXPECT_EQ(r.status, 400) << route << ": " << r.body;
  }
  EXPECT_EQ(runs.count(), before);
  // Basil's desk never saw it; Amber's still offers it and runs it.
  auto his = call(basil, "GET", "/api/agent/session");
  EXPECT_TRUE(his.json().at("pending").is_null()) << his.body;
  auto hers = call(amber, "GET", "/api/agent/session");
  ASSERT_TRUE(hers.json().at("pending").is_object()) << hers.body;
  auto ok = call(amber, "POST", "/api/actions/x/confirm", body_of({{"token", token}}));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(runs.count(), before + 1);
  const std::string rows = file_dump(config::user_db_path(amber.uid, dir.path()));
  const std::string his_rows = file_dump(config::user_db_path(basil.uid, dir.path()));
  EXPECT_NE(rows.find("\"source\":\"confirm\""), std::string::npos);
  EXPECT_EQ(his_rows.find("\"source\":\"confirm\""), std::string::npos);
}

TEST_F(TwoAccountsSerial, EachAccountsBoardTellsOfItsOwnModel) {
  const std::string choice = body_of(
      {{"source", "server"}, {"base_url", "http://127.0.0.1:1/v1"}, {"model", "amber-model"}});
  ASSERT_EQ(call(amber, "PUT", "/api/model", choice).status, 200);
  auto hers = call(amber, "GET", "/api/health-board");
  EXPECT_TRUE(hers.json().at("model_ready").as_bool()) << hers.body;
  auto his = call(basil, "GET", "/api/health-board");
  EXPECT_FALSE(his.json().at("model_ready").as_bool()) << his.body;
  EXPECT_EQ(call(basil, "GET", "/api/model").json().at("source"), "none");
  // Basil is the current user now; a board made for Amber (her request's,
  // her live feed's) still tells of her model, not his lack of one.
  Runtime& rt = board->rt();
  ASSERT_EQ(rt.identity().uid, basil.uid);
  std::shared_ptr<Store> her_db = rt.users().user_store(amber.uid, false);
  ASSERT_NE(her_db, nullptr);
  EXPECT_TRUE(rt.health_board(her_db).model_ready);
  EXPECT_FALSE(rt.health_board().model_ready);
  EXPECT_EQ(call(amber, "GET", "/api/model").json().at("model"), "amber-model");
}

}  // namespace
}  // namespace vexmoor
