// The real desktop window under Xvfb: the packaged program (window with its
// own API) and the source program attached with --app. The page is a
// stand-in board whose colours the screenshots check and whose
// __vxBackgroundChanged reports each change to a loopback probe.
//
// The packaged program comes from VEXMOOR_PACKAGED_PROGRAM, else
// build-pkg/vexmoor of the checkout (scripts/package.sh builds it); the
// packaged cases are skipped with a message when there is none.
#if VEXMOOR_TEST_X11
#include "support/packaged.hpp"
#include "support/xvfb.hpp"
#endif
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_test_client.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "vexmoor/app/app.hpp"
#include "vexmoor/app/listen.hpp"
#include "vexmoor/base/files.hpp"

namespace fs = std::filesystem;
using vexmoor::testing::packaged_program;
using namespace vexmoor;
using namespace std::chrono_literals;
using vexmoor::testing::ChildProcess;
using vexmoor::testing::Xvfb;
using vexmoor::testing::LoopbackResponse;
using vexmoor::testing::LoopbackServer;

#if VEXMOOR_TEST_X11

namespace {

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vx-window-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

constexpr unsigned long GREEN = 0x00FF00, MAGENTA = 0xFF00FF;

// The stand-in board: green with a magenta block in the top-left corner;
// every change of __vxBackground is reported to the probe.
std::string board_page(int probe_port) {
  return "<!doctype html><html><head><title>stand-in board</title></head>"
         "<body style=\"margin:0;background:#00ff00;height:100vh\">"
         "<div style=\"width:300px;height:200px;background:#ff00ff\"></div><script>"
         "window.__vxBackgroundChanged=function(){fetch('http://127.0.0.1:" +
         std::to_string(probe_port) +
         "/bg?v='+window.__vxBackground,{mode:'no-cors'}).catch(function(){})};"
         "</script></body></html>";
}

class WindowSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    probe = std::make_unique<LoopbackServer>([](const vexmoor::testing::LoopbackRequest&) {
      return LoopbackResponse::text("ok");
    });
  }
  void TearDown() override {
    if (::testing::Test::HasFailure()) {
      if (x) x->screenshot(base / "failure.png");
      if (auto log = read_file(data / "desktop.log")) std::cerr << "desktop.log:\n" << *log;
    } else if (std::getenv("VEXMOOR_TEST_KEEP")) {
      std::cerr << "kept " << base << "\n";
    } else {
      fs::remove_all(base);
    }
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"DISPLAY", x->name},
            {"VEXMOOR_DATA_DIR", data.string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (base / "no-bus").string()},
            {"XDG_RUNTIME_DIR", base.string()}};
  }
  // The bg values the page reported, in order.
  std::vector<std::string> background_reports() const {
    std::vector<std::string> out;
    for (const auto& r : probe->requests())
      if (r.path == "/bg") out.push_back(r.query);
    return out;
  }
  bool reported(const std::string& v, std::size_t from = 0) const {
    auto all = background_reports();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i] == "v=" + v) return true;
    return false;
  }
  // A packaged install in a folder of its own: the program, the stand-in
  // interface and its public configuration.
  std::optional<fs::path> install_packaged() {
    auto src = packaged_program();
    if (!src || !fs::exists(*src)) return std::nullopt;
    fs::path dir = base / "install";
    fs::create_directories(dir);
    vexmoor::testing::install_program(*src, dir);
    write_text(dir / "web" / "dist" / "index.html", board_page(probe->port()));
    write_text(dir / "config.json", R"({"VEXMOOR_CLOUD_URL": "http://127.0.0.1:9"})");
    return dir / "vexmoor";
  }
  void check_board_shown() {
    ASSERT_TRUE(eventually([&] { return x->visible(); })) << "no visible window titled Vexmoor";
    auto w = x->board_window();
    EXPECT_EQ(w->width, 1280);
    EXPECT_EQ(w->height, 840);
    EXPECT_TRUE(eventually([&] {
      return x->pixel(w->id, 20, 20) == MAGENTA && x->pixel(w->id, 700, 500) == GREEN;
    })) << std::hex << x->pixel(w->id, 20, 20) << " " << x->pixel(w->id, 700, 500);
    x->screenshot(base / "board.png");
  }

  fs::path base = make_temp_dir();
  fs::path data = base / "data";
  std::unique_ptr<Xvfb> x = std::make_unique<Xvfb>(91);
  std::unique_ptr<LoopbackServer> probe;
};

}  // namespace

TEST_F(WindowSerial, PackagedWindowShowsSplashThenBoardHidesOnCloseAndTakesFocusFromASecondStart) {
  auto program = install_packaged();
  if (!program) GTEST_SKIP() << "no packaged program (scripts/package.sh builds build-pkg/vexmoor)";
  ChildProcess first(program->string(), {}, env());
  check_board_shown();
  // Splash first, then the board under localhost.
  auto info = listen::read_listen_file(data);
  ASSERT_TRUE(info) << "no listen file while running";
  ASSERT_TRUE(info->focus_token);
  std::string board = "http://localhost:" + std::to_string(info->port) + "/";
  ASSERT_TRUE(eventually([&] { return read_file(data / "desktop.log").value_or("").find("webview loaded " + board) != std::string::npos; }));
  std::string log = read_file(data / "desktop.log").value_or("");
  auto splash = log.find("webview loaded about:blank");
  auto navigated = log.find("desktop navigated to " + board);
  ASSERT_NE(splash, std::string::npos) << log;
  ASSERT_NE(navigated, std::string::npos) << log;
  EXPECT_LT(splash, navigated);
  EXPECT_NE(log.find("tray icon failed to start; window-only mode"), std::string::npos);
  // The window opened the board with its key, which stays out of the log.
  ASSERT_TRUE(info->access_key);
  EXPECT_EQ(log.find(*info->access_key), std::string::npos) << log;
  // The in-process API serves the board on the published port.
  auto page = vexmoor::testing::http_request(static_cast<unsigned short>(info->port), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("stand-in board"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return reported("false"); })) << "the page never saw __vxBackground";

  // Closing hides the window; the process and its server live on.
  std::size_t before = background_reports().size();
  x->request_close(x->board_window()->id);
  EXPECT_TRUE(eventually([&] { return !x->visible(); }, 10s));
  EXPECT_TRUE(eventually([&] { return reported("true", before); })) << "no background=true after close";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(first.running());
  EXPECT_EQ(vexmoor::testing::http_request(static_cast<unsigned short>(info->port), "GET", "/").status, 200);

  // A second start hands focus to the first and leaves at once.
  before = background_reports().size();
  ChildProcess second(program->string(), {}, env());
  EXPECT_EQ(second.wait(20), 0) << second.err();
  EXPECT_TRUE(eventually([&] { return x->visible(); }, 10s)) << "the first window was not shown again";
  EXPECT_TRUE(eventually([&] { return reported("false", before); }));
  auto after = listen::read_listen_file(data);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->port, info->port);
  EXPECT_EQ(after->focus_token, info->focus_token);
  std::string all = read_file(data / "desktop.log").value_or("");
  std::size_t servers = 0;
  for (auto at = all.find("local api starting on"); at != std::string::npos;
       at = all.find("local api starting on", at + 1))
    ++servers;
  EXPECT_EQ(servers, 1u) << all;

  // Quitting ends the process and removes the listen file.
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait(20), 0);
  EXPECT_FALSE(fs::exists(data / "board.listen"));
  EXPECT_FALSE(listen::port_in_use("127.0.0.1", info->port));
}

TEST_F(WindowSerial, PackagedHiddenStartShowsNoWindowUntilFocused) {
  auto program = install_packaged();
  if (!program) GTEST_SKIP() << "no packaged program (scripts/package.sh builds build-pkg/vexmoor)";
  ChildProcess first(program->string(), {"--hidden"}, env());
  ASSERT_TRUE(eventually([&] { return reported("true"); })) << "the hidden board never loaded";
  EXPECT_FALSE(x->visible());
  auto info = listen::read_listen_file(data);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->access_key);
  EXPECT_EQ(info->pid, first.pid());
  // The focus route is an /api route: it needs the board's key as well.
  EXPECT_FALSE(listen::request_focus_existing("127.0.0.1", info->port, *info->focus_token));
  EXPECT_FALSE(listen::request_focus_existing("127.0.0.1", info->port, "wrong-token", 2.0, *info->access_key));
  EXPECT_TRUE(listen::request_focus_existing("127.0.0.1", info->port, *info->focus_token, 2.0, *info->access_key));
  check_board_shown();
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait(20), 0);
  EXPECT_FALSE(fs::exists(data / "board.listen"));
}

TEST_F(WindowSerial, PackagedAppWithoutARunningBoardStops) {
  auto program = install_packaged();
  if (!program) GTEST_SKIP() << "no packaged program (scripts/package.sh builds build-pkg/vexmoor)";
  ChildProcess attach(program->string(), {"--app"}, env());
  EXPECT_EQ(attach.wait(20), 1);
  std::string log = read_file(data / "desktop.log").value_or("") + attach.err();
  EXPECT_NE(log.find("The board API is not running (board.listen missing)."), std::string::npos) << log;
  EXPECT_FALSE(x->board_window());
}

TEST_F(WindowSerial, AppWindowAttachesToARunningApi) {
  // The running board: this process's own server with the stand-in page.
  fs::path dist = base / "web" / "dist";
  write_text(dist / "index.html", board_page(probe->port()));
  app::AppOptions o;
  o.web_dist = dist;
  o.data_dir = data;
  auto board = app::create_app(std::move(o));
  vexmoor::testing::TestServer server(board->http);

  ChildProcess window(VEXMOOR_BINARY_DIR "/vexmoor", {"--app", "--port", std::to_string(server.port())}, env());
  check_board_shown();
  EXPECT_TRUE(eventually([&] { return reported("false"); }));
  // It serves nothing itself and publishes nothing.
  EXPECT_FALSE(fs::exists(data / "board.listen"));
  std::string log = read_file(data / "desktop.log").value_or("");
  EXPECT_NE(log.find("desktop attaching to http://localhost:" + std::to_string(server.port()) + "/ splash=False"),
            std::string::npos) << log;
  // No indicator host on this bus, so no tray: a hidden attached window
  // could never come back, and closing it ends the window's process.
  x->request_close(x->board_window()->id);
  EXPECT_EQ(window.wait(20), 0) << window.err();
  log = read_file(data / "desktop.log").value_or("");
  EXPECT_NE(log.find("window closed without a tray icon; quitting"), std::string::npos) << log;
}

#else

TEST(WindowSerial, NeedsTheDesktopWindowBuild) {
  GTEST_SKIP() << "built without WebKitGTK and X11: no window to test";
}

#endif
