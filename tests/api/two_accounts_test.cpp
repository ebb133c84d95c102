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

#include "support/http_test_client.hpp"
#include "support/loopback_server.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"
#include "vexmoor/app/app.hpp"
#include "vexmoor/app/board_assembly.hpp"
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

class QuietMachine : public collector::Collector {
 public:
  Sample take() override {
    Sample s;
    s.ts = unix_now();
    s.cpu = 9.0;
    s.ram_percent = 30.0;
    s.ram_used_bytes = 4ll << 30;
    s.ram_total_bytes = 16ll << 30;
    s.disk_percent = 40.0;
    return s;
  }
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
    app::BoardOptions bo;
    bo.collector = std::make_shared<QuietMachine>();
    bo.session_locked = [] { return false; };
    app::AppOptions ao;
    ao.web_dist = dir.path() / "no-web-dist";
    ao.data_dir = dir.path();
    ao.lifespan = app::board_lifespan(bo);
    app_ = app::create_app(std::move(ao));
    app::mount_board(*app_);
    server_ = std::make_unique<testing::TestServer>(app_->http);
    app_->state.runtime->fixes().set_action_runner(runs.fn());
    amber = Account{"amberuser", keys.token("amberuser")};
    basil = Account{"basiluser", keys.token("basiluser")};
  }
  void TearDown() override {
    server_->stop();
    server_.reset();
    app_.reset();
  }

  testing::HttpResult call(const Account& who, const std::string& method,
                           const std::string& target, const std::string& body = "") {
    testing::HeaderList h{{"Authorization", "Bearer " + who.token}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return testing::http_request(server_->port(), method, target, body, h);
  }
  unsigned short port() const { return server_->port(); }

  Keys keys;
  testing::EnvVars env;
  testing::TempDir dir{"vx-two-accounts"};
  Runs runs;
  Account amber, basil;

 private:
  std::unique_ptr<app::BoardApp> app_;
  std::unique_ptr<testing::TestServer> server_;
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
        case 1: {
          const std::string t = "hello from " + mark;
          written[me.uid].add(t);
          what = "desk turn";
          r = call(me, "POST", "/api/agent/chat", body_of({{"message", t}}));
          break;
        }
        case 2: what = "GET chats"; r = call(me, "GET", "/api/agent/chats"); break;
        case 3: {
          const std::string t = "note from " + mark;
          written[me.uid].add(t);
          what = "card chat";
          r = call(me, "POST", "/api/chat", body_of({{"message", t}}));
          if (r.status == 200)
            last_card = std::string(r.json().at("incident").at("id").as_string());
          break;
        }
        case 4: what = "GET incidents"; r = call(me, "GET", "/api/incidents"); break;
        case 5:
          what = "PUT settings";
          r = call(me, "PUT", "/api/settings", body_of({{"model", "model-" + me.uid}}));
          break;
        case 6: what = "GET settings"; r = call(me, "GET", "/api/settings"); break;
        case 7: what = "GET rules"; r = call(me, "GET", "/api/rules"); break;
        case 8:
          what = "fine";
          r = last_card.empty() ? call(me, "GET", "/api/rules")
                                : call(me, "POST", "/api/incidents/" + last_card + "/fine");
          break;
        case 9: what = "GET action log"; r = call(me, "GET", "/api/action-log"); break;
        case 10: what = "GET board"; r = call(me, "GET", "/api/health-board"); break;
        case 11:
          what = "GET me";
          r = call(me, "GET", "/api/me");
          if (r.status == 200) EXPECT_EQ(r.json().at("uid").as_string(), me.uid);
          break;
        case 12: what = "GET profile"; r = call(me, "GET", "/api/profile"); break;
        case 13: {
          const std::string t = "streamed from " + mark;
          written[me.uid].add(t);
          what = "streamed desk turn";
          r = call(me, "POST", "/api/agent/chat/stream", body_of({{"message", t}}));
          EXPECT_NE(r.body.find("\"done\""), std::string::npos) << r.body;
          break;
        }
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
        case 17:
          what = "busy";
          r = last_card.empty() ? call(me, "GET", "/api/incidents")
                                : call(me, "POST", "/api/incidents/" + last_card + "/busy");
          break;
        case 18: what = "what's wrong"; r = call(me, "POST", "/api/whats-wrong"); break;
        case 19:
          what = "consent";
          r = call(me, "POST", "/api/consent", body_of({{"accepted", true}}));
          break;
        case 20: what = "new chat"; r = call(me, "POST", "/api/agent/session/new"); break;
      }
      EXPECT_EQ(r.status, 200) << me.uid << " " << what << ": " << r.body;
      const std::string other = me.uid == amber.uid ? basil.uid : amber.uid;
      EXPECT_EQ(text::lower_ascii(r.body).find(other), std::string::npos)
          << me.uid << " " << what << " answered with " << other << "'s data: " << r.body;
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
      testing::HttpResult r = call(me, "GET", target);
      EXPECT_EQ(r.status, 200) << target << ": " << r.body;
      const std::string other = me.uid == amber.uid ? basil.uid : amber.uid;
      EXPECT_EQ(text::lower_ascii(r.body).find(other), std::string::npos)
          << me.uid << " " << target << " answered with " << other << "'s data: " << r.body;
    };
    std::thread a(one, std::cref(amber)), b(one, std::cref(basil));
    a.join();
    b.join();
  }
  // Every turn (the streamed ones too) has ended when its answer did.
  stop = true;
  for (auto& t : readers) t.join();

  for (const Account* me : {&amber, &basil}) {
    const std::string other = me == &amber ? basil.uid : amber.uid;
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

}  // namespace
}  // namespace vexmoor
