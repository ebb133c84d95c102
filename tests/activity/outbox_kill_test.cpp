// The real program killed with SIGKILL while four clients write and the
// loopback cloud takes 20 ms a PUT, then started again: every change its
// database had committed reaches the cloud, none is lost with the process.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "activity/board_fixture.hpp"
#include "support/fake_cloud_server.hpp"
#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {
namespace {

using testing::ChildProcess;

const std::string EXE = std::string(VEXMOOR_BINARY_DIR) + "/vexmoor";
// The board's access key for its /api routes, set through the environment.
const std::string ACCESS_KEY = "outbox-kill-test-key-0123456789abcdefghijklmno";

struct Board {
  std::unique_ptr<ChildProcess> process;
  unsigned short port = 0;
};

// The program serving on a free port with its data in `dir`, its cloud and
// sign-in keys the test's loopback stand-ins.
Board start_board(const std::filesystem::path& dir, const testing::FakeCloudServer& cloud) {
  Board b;
  b.process = std::make_unique<ChildProcess>(
      EXE, std::vector<std::string>{"--port", "0"},
      std::map<std::string, std::optional<std::string>>{
          {"VEXMOOR_DATA_DIR", dir.string()},
          {"VEXMOOR_CLOUD_URL", cloud.base_url()},
          {"FIREBASE_PROJECT_ID", testing::ACCOUNT_PROJECT},
          {"OPENROUTER_API_KEY", ""},
          {"VEXMOOR_ACCESS_KEY", ACCESS_KEY}});
  if (!b.process->wait_for_output("serving on")) return b;
  std::smatch m;
  const std::string out = b.process->out();
  if (std::regex_search(out, m, std::regex(R"(serving on http://[^/]*:(\d+)/)")))
    b.port = static_cast<unsigned short>(std::stoi(m[1]));
  return b;
}

TEST(OutboxKillSerial, EveryCommittedChangeArrivesAfterASigkillAndARestart) {
  testing::SigningKeys keys;
  testing::FakeCloudServer cloud;
  testing::TempDir dir("vx-outbox-kill");
  const std::string uid = "uid-kill";
  const testing::HeaderList auth{{"Authorization", "Bearer " + keys.token(uid)},
                                 {"X-Vexmoor-Key", ACCESS_KEY}};

  Board first = start_board(dir.path(), cloud);
  ASSERT_NE(first.port, 0) << first.process->err();
  ASSERT_EQ(testing::http_request(first.port, "GET", "/api/me", "", auth).status, 200);
  cloud.set_put_delay(0.02);

  // Four writers, each logging a refused action a request, until the kill.
  std::atomic<bool> writing{true};
  std::atomic<int> answered{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      try {
        testing::HttpConnection c(first.port);
        testing::HeaderList h = auth;
        h.emplace_back("Content-Type", "application/json");
        while (writing) {
          auto r = c.request("POST", "/api/agent/retry", R"({"action":{"id":"no_such_fix"}})", h);
          if (r.status != 200) break;
          ++answered;
        }
      } catch (const std::exception&) {
        // The board is gone.
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  first.process->signal(SIGKILL);
  ASSERT_TRUE(first.process->wait(10));
  writing = false;
  for (auto& t : writers) t.join();
  ASSERT_GT(answered.load(), 40);

  // What the file holds is what was committed.
  std::set<std::string> committed;
  double session_at = 0;
  {
    Store db(config::user_db_path(uid, dir.path()));
    for (const ActionLogRow& row : db.list_action_log(1 << 20)) committed.insert(row.id);
    session_at = db.get_agent_session().updated_at;
    // The cloud was behind when the program died.
    ASSERT_GT(db.outbox_size(), 0);
  }
  ASSERT_GE(committed.size(), static_cast<std::size_t>(answered.load()));
  auto arrived = [&] {
    std::set<std::string> ids;
    for (const auto& r : cloud.records(uid))
      if (r.kind == "action_log") ids.insert(r.record_id);
    return ids;
  };
  ASSERT_LT(arrived().size(), committed.size());

  cloud.set_put_delay(0);
  Board second = start_board(dir.path(), cloud);
  ASSERT_NE(second.port, 0) << second.process->err();
  ASSERT_EQ(testing::http_request(second.port, "GET", "/api/me", "", auth).status, 200);
  EXPECT_TRUE(testing::eventually([&] {
    std::set<std::string> ids = arrived();
    for (const std::string& id : committed)
      if (!ids.count(id)) return false;
    return true;
  }, 60)) << arrived().size() << " of " << committed.size() << " committed rows reached the cloud";
  // The desk session's last committed state is the one the cloud keeps.
  EXPECT_TRUE(testing::eventually([&] {
    auto r = cloud.record(uid, "desk_session", "desk");
    return r && r->updated_at >= session_at;
  }));
  second.process->signal(SIGTERM);
  EXPECT_TRUE(second.process->wait(20));
}

}  // namespace
}  // namespace vexmoor
