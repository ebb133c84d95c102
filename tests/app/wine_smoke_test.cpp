// The real Windows program under Wine: it serves, a signed-in health board
// shows the Windows sampler's readings, and the live socket sends samples.
// Runs when VEXMOOR_WIN_EXE names the built vexmoor.exe (.ci/run does after
// the Windows build); skipped otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/platform/child.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A Linux path as the Windows program sees it (Wine maps / to Z:).
std::string wine_path(const fs::path& p) {
  std::string s = "Z:" + fs::absolute(p).string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

int served_port(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Vexmoor serving on http://127\.0\.0\.1:(\d+)/)")))
    return 0;
  return std::stoi(m[1]);
}

// Its own Wine prefix, whose server (and every Windows process in it) is
// ended with the test.
struct WinePrefix {
  TempDir dir{"vx-wine"};
  ~WinePrefix() {
    ChildProcess kill(platform::find_program("wineserver"), {"-k"},
                      {{"WINEPREFIX", dir.path().string()}});
    kill.wait(30.0);
  }
};

TEST(WindowsProgramUnderWineSerial, ServesSignedInWithTheWindowsSampler) {
  const std::string exe = platform::get_env("VEXMOOR_WIN_EXE").value_or("");
  if (exe.empty()) GTEST_SKIP() << "VEXMOOR_WIN_EXE names no Windows program";
  ASSERT_TRUE(fs::exists(exe)) << exe;
  const std::string wine = platform::find_program("wine");
  ASSERT_FALSE(wine.empty()) << "wine is not installed";

  SigningKeys keys;
  WinePrefix prefix;
  TempDir data("vx-wine-data");
  ChildProcess board(wine, {exe, "--no-window", "--port", "0"},
                     {{"WINEPREFIX", prefix.dir.path().string()},
                      {"WINEDEBUG", "-all"},
                      {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                      {"VEXMOOR_DATA_DIR", wine_path(data.path())},
                      {"VEXMOOR_CLOUD_URL", ""},
                      {"FIREBASE_PROJECT_ID", ACCOUNT_PROJECT}});
  // A new prefix is made on the first start: allow for it.
  ASSERT_TRUE(board.wait_for_output("serving on", 120.0)) << board.out() << board.err();
  const int port = served_port(board.out());
  ASSERT_GT(port, 0) << board.out();
  const std::string token = keys.token("wine-user");
  const HeaderList auth{{"Authorization", "Bearer " + token}};
  EXPECT_EQ(http_request(port, "GET", "/").status, 200);
  EXPECT_EQ(http_request(port, "GET", "/api/health-board").status, 401);

  // The first samples arrive within a few seconds.
  boost::json::object gauges;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = http_request(port, "GET", "/api/health-board", "", auth);
    ASSERT_EQ(r.status, 200) << r.body;
    auto o = r.json().as_object();
    if (o.contains("gauges") && o.at("gauges").is_object()) {
      gauges = o.at("gauges").as_object();
      if (gauges.contains("ram") && gauges.at("ram").to_number<double>() > 0.0 &&
          gauges.at("cpu").to_number<double>() > 0.0)
        break;
    }
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(gauges.contains("cpu") && gauges.contains("ram")) << board.out();
  EXPECT_GT(gauges.at("cpu").to_number<double>(), 0.0);
  EXPECT_GT(gauges.at("ram").to_number<double>(), 0.0);
  EXPECT_LE(gauges.at("ram").to_number<double>(), 100.0);

  WsClient live(static_cast<unsigned short>(port), "/ws/live?token=" + token, 20.0);
  int samples = 0;
  for (int i = 0; i < 10 && samples < 2; ++i) {
    auto m = live.read();
    ASSERT_TRUE(m.has_value()) << "the live socket ended";
    auto o = parse_obj(*m);
    if (o.at("type").as_string() == "sample") {
      ++samples;
      EXPECT_GT(o.at("gauges").as_object().at("ram").to_number<double>(), 0.0) << *m;
    }
  }
  EXPECT_EQ(samples, 2);
  // The Windows default, said in the log.
  EXPECT_NE(board.out().find("collector: the native sampler reads the system counters"),
            std::string::npos)
      << board.out();
}

}  // namespace
}  // namespace vexmoor::testing
