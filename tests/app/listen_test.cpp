/*
 * Checks how a board announces itself in board.listen and how a later start finds it, along with
 * the choice of port, attach target and output log. One group of tests writes the file, or plants
 * a broken one by hand, then reads it back and tries a focus hand-over against a local HTTP server
 * that counts the requests. The file's pid and start time matter throughout, because the hand-over
 * is meant for a live writer and this test process plays that writer. The port tests hold real
 * loopback sockets, so they allow for ports that other programs on the machine have taken.
 */
#include "vexmoor/app/listen.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_test_client.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/platform/process.hpp"

namespace lf = vexmoor::listen;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace vexmoor;

namespace {

// mkdtemp replaces the X characters in place, so the template has to be a writable string. A
// failure throws, which keeps a test from working in a directory that was never made.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vx-listen-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the caller's next step reads it.
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Probes by really asking for a port on the IPv6 loopback. Any exception counts as "not
// available", so the caller can skip instead of failing.
bool ipv6_loopback_available() {
  try {
    lf::ephemeral_port("::1");
    return true;
  } catch (...) {
    return false;
  }
}

// Listeners on `count` consecutive free ports; the first port, or 0.
int hold_consecutive(boost::asio::io_context& io, std::vector<boost::asio::ip::tcp::acceptor>& held,
                     int count) {
  using boost::asio::ip::tcp;
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The start depends on the pid, so test processes running side by side tend to look in
    // different places. With pid 1000 the first attempt starts at 20000 + 37000 % 30000 = 27000
    // and the second at 27211. Bases stay within 20000 to 49999, which leaves room for a short run
    // below 65536.
    int base = 20000 + (static_cast<int>(::getpid()) * 37 + attempt * 211) % 30000;
    // Dropping the acceptors closes them, so the ports of a run that failed halfway are released
    // before the next attempt.
    held.clear();
    bool ok = true;
    for (int p = base; p < base + count && ok; ++p) {
      try {
        tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), p));
        a.listen();
        held.push_back(std::move(a));
      } catch (...) {
        ok = false;
      }
    }
    // On success held[i] is the listener on port base + i, which lets a test free one chosen port
    // by its index.
    if (ok) return base;
  }
  // Bases start at 20000, so 0 cannot be mistaken for a real result.
  return 0;
}

// A stand-in for a running board: it answers "/" and counts the focus
// requests, each judged by `judge` (throws to refuse).
struct FocusBoard {
  explicit FocusBoard(std::function<void(server::Request&)> judge) {
    auto& r = app.add_router(false);
    r.get("/", [](server::Request&) { return server::Response::json({{"ok", true}}); });
    r.post("/api/desktop/focus", [this, judge](server::Request& req) {
      // Counted before the judge runs, so a refused request is counted as well and a count of zero
      // means that nothing was asked.
      ++calls;
      judge(req);
      return server::Response::json({{"ok", true}});
    });
    server = std::make_unique<vexmoor::testing::TestServer>(app);
  }
  unsigned short port() const { return server->port(); }
  server::App app;
  std::atomic<int> calls{0};
  // Declared last and therefore destroyed first: the server goes away before the app and the
  // counter that its handlers use.
  std::unique_ptr<vexmoor::testing::TestServer> server;
};

// Gives every test a directory of its own, so one test's board.listen can't be seen by another.
class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

}  // namespace

TEST_F(ListenTest, WritesHostPortTokenKeyAndTheWritersPidAndStartInOrderAndReadsThemBack) {
  fs::path p = lf::write_listen_file("127.0.0.1", 8123, std::string("tok"), dir, std::string("the-key"));
  EXPECT_EQ(p, dir / "board.listen");
  EXPECT_FALSE(fs::exists(dir / "board.listen.tmp"));
  const double started = platform::read_process(platform::own_pid(), false).create_time;
  auto written = json::parse(read_text(p)).as_object();
  std::vector<std::string> keys;
  // The parsed object keeps its keys in the order of the text, so this list checks the order in
  // the file and not just which keys are present.
  for (const auto& kv : written) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "focus_token", "access_key", "pid", "start_time"}));
  EXPECT_EQ(written.at("pid").as_int64(), ::getpid());
  EXPECT_NEAR(written.at("start_time").to_number<double>(), started, 0.01);
  auto info = lf::read_listen_file(dir);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->host, "127.0.0.1");
  EXPECT_EQ(info->port, 8123);
  EXPECT_EQ(info->focus_token, "tok");
  EXPECT_EQ(info->access_key, "the-key");
  EXPECT_EQ(info->pid, ::getpid());
  EXPECT_NEAR(info->start_time, started, 0.01);
  EXPECT_TRUE(lf::listen_owner_alive(*info));

  // The second write replaces the whole file. Without a token and key their fields are left out,
  // not written as null, which leaves four: host, port, pid and start_time.
  lf::write_listen_file("::1", 9000, std::nullopt, dir);
  auto bare = json::parse(read_text(p)).as_object();
  EXPECT_EQ(bare.size(), 4u);
  EXPECT_EQ(bare.at("host"), "::1");
  EXPECT_FALSE(bare.contains("focus_token"));
  EXPECT_FALSE(bare.contains("access_key"));
  EXPECT_EQ(lf::read_listen_file(dir)->focus_token, std::nullopt);
  EXPECT_EQ(lf::read_listen_file(dir)->access_key, std::nullopt);
}

TEST_F(ListenTest, AStartHandsOverOnlyToALiveWriterThatIsThisProgramAndUser) {
  // A server on the file's port that would accept any focus request.
  FocusBoard s([](server::Request& req) { EXPECT_EQ(req.header("x-vexmoor-key"), "file-key"); });
  std::atomic<int>& calls = s.calls;
  const double started = platform::read_process(platform::own_pid(), false).create_time;
  // The owner text is pasted in raw after the access key, so it must be empty or begin with a
  // comma for the file to stay valid JSON.
  auto file = [&](const std::string& owner) {
    write_text(dir / "board.listen", R"({"host":"127.0.0.1","port":)" + std::to_string(s.port()) +
                                         R"(,"focus_token":"tok","access_key":"file-key")" + owner + "}");
  };

  // A child that has ended: its pid names no process (or, reused, another).
  pid_t gone = ::fork();
  // The child leaves through _exit so that it runs none of the parent's cleanup. The wait that
  // follows is needed too: until it is reaped, an ended child still occupies its pid.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // A live process of another program.
  pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Its program is sleep once exec has run.
  for (int i = 0; i < 200 && platform::process_name(other) != "sleep"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The true start time of the other process goes into its row, so the program is what gives that
  // row away and not a wrong time.
  const double other_started = platform::read_process(other, false).create_time;

  struct Case {
    std::string owner;
    const char* what;
  };
  // Owner fields that must not pass for the running board. The shift of 3600 seconds is far beyond
  // any rounding of the start time, so that row stands for a pid that was handed out again.
  const std::vector<Case> stale = {
      {"", "no pid (a file of an older build)"},
      {R"(,"pid":)" + std::to_string(gone) + R"(,"start_time":)" + std::to_string(started), "a dead pid"},
      {R"(,"pid":)" + std::to_string(other) + R"(,"start_time":)" + std::to_string(other_started),
       "another program"},
      {R"(,"pid":)" + std::to_string(::getpid()) + R"(,"start_time":)" + std::to_string(started - 3600),
       "this program, but started at another time (a reused pid)"},
      {R"(,"pid":1,"start_time":)" + std::to_string(started), "init"},
  };
  for (const auto& c : stale) {
    file(c.owner);
    // The result is dereferenced directly, so each of these files must still parse, even the one
    // without a pid. The refusal comes from the owner check and not from the reader.
    EXPECT_FALSE(lf::listen_owner_alive(*lf::read_listen_file(dir))) << c.what;
    EXPECT_FALSE(lf::try_focus_existing(dir)) << c.what;
    EXPECT_EQ(calls, 0) << c.what;
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  // The live writer: asked, with the file's key.
  lf::write_listen_file("127.0.0.1", s.port(), std::string("tok"), dir, std::string("file-key"));
  // The file was written by this very process, so its pid, start time and program all match and
  // the request is really sent.
  EXPECT_TRUE(lf::try_focus_existing(dir));
  EXPECT_EQ(calls, 1);
}

TEST_F(ListenTest, InvalidListenFilesCountAsAbsent) {
  // A port must be a JSON integer from 1 to 65535: true, "8765" and even 8765.0 are turned down,
  // as are 0 and 70000. A missing host, a host that is not loopback, a non-object and empty text
  // also give no result.
  for (std::string text : {R"({"host":"0.0.0.0","port":8765})", R"({"host":"localhost","port":true})",
                           R"({"host":"localhost","port":0})", R"({"host":"localhost","port":70000})",
                           R"({"host":"localhost","port":"8765"})", R"({"host":"localhost","port":8765.0})",
                           R"({"port":8765})", R"(["localhost",8765])", "not json", ""}) {
    write_text(dir / "board.listen", text);
    EXPECT_FALSE(lf::read_listen_file(dir)) << text;
  }
  fs::remove(dir / "board.listen");
  EXPECT_FALSE(lf::read_listen_file(dir));
  // The lowest port is accepted, an unknown field is ignored and the blanks around the token are
  // trimmed.
  write_text(dir / "board.listen", R"({"host":"localhost","port":1,"focus_token":"  t  ","x":1})");
  EXPECT_EQ(lf::read_listen_file(dir)->focus_token, "t");
}

TEST_F(ListenTest, BlankTokenGivesNoTokenAndNoFocusRequest) {
  // A server that would accept any focus request.
  FocusBoard s([](server::Request&) {});
  std::atomic<int>& calls = s.calls;
  write_text(dir / "board.listen",
             R"({"host":"127.0.0.1","port":)" + std::to_string(s.port()) + R"(,"focus_token":"   "})");
  // The three blanks trim to nothing, and the reader reports that as no token instead of an empty
  // one.
  EXPECT_EQ(lf::read_listen_file(dir)->focus_token, std::nullopt);
  EXPECT_FALSE(lf::try_focus_existing(dir));
  EXPECT_EQ(calls, 0);
}

TEST_F(ListenTest, FocusHandOverAsksTheRunningBoardWithItsToken) {
  FocusBoard s([](server::Request& req) {
    EXPECT_EQ(req.header("content-type"), "application/json");
    if (req.header("x-focus-token") != "right") throw server::HttpError(401, "Focus token rejected.");
  });
  std::atomic<int>& calls = s.calls;
  lf::write_listen_file("127.0.0.1", s.port(), std::string("right"), dir);
  EXPECT_TRUE(lf::try_focus_existing(dir));
  lf::write_listen_file("127.0.0.1", s.port(), std::string("wrong"), dir);
  EXPECT_FALSE(lf::try_focus_existing(dir));
  // Both hand-overs reached the server, the refused one included. The check is a lower bound, so a
  // repeated request would not break it.
  EXPECT_GE(calls, 2);
  // This call takes host, port and token directly, so the answer depends on the token alone and
  // not on the file.
  EXPECT_TRUE(lf::request_focus_existing("127.0.0.1", s.port(), "right"));
  EXPECT_FALSE(lf::request_focus_existing("127.0.0.1", s.port(), "wrong"));
  // Taken before the stop, because the file written next has to name the port where the board used
  // to answer.
  unsigned short port = s.port();
  s.server->stop();
  lf::write_listen_file("127.0.0.1", port, std::string("right"), dir);
  EXPECT_FALSE(lf::try_focus_existing(dir));  // stale file: nothing answers
  EXPECT_FALSE(lf::http_ready(lf::base_url("127.0.0.1", port), 0.5));
}

TEST_F(ListenTest, FocusTokensAreFreshUrlSafeBase64) {
  auto a = lf::new_focus_token(), b = lf::new_focus_token();
  // Each base64 character carries six bits, so 32 of them hold exactly 24 bytes and no padding
  // sign is needed.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST_F(ListenTest, ReadersNeverSeeAHalfWrittenFile) {
  // The file must exist before the reader starts, or an early read would count as bad merely
  // because nothing was there yet.
  lf::write_listen_file("127.0.0.1", 1, std::string(200, 'a'), dir);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      if (!lf::read_listen_file(dir)) ++bad;
      ++reads;
    }
  });
  // The token length runs from 100 to 399 and then drops back, so a file rewritten in place would
  // at times be seen cut short or with an old tail.
  for (int i = 0; i < 2000; ++i)
    lf::write_listen_file("127.0.0.1", 1 + i % 60000, std::string(100 + i % 300, 'b'), dir);
  done = true;
  reader.join();
  // Guards against an empty success: with no reads at all, the count of bad ones would be zero
  // too.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0);
}

TEST_F(ListenTest, DeleteRemovesTheFileAndOnlyWarnsOnFailure) {
  lf::write_listen_file("localhost", 5, std::nullopt, dir);
  lf::delete_listen_file(dir);
  EXPECT_FALSE(fs::exists(dir / "board.listen"));
  lf::delete_listen_file(dir);  // missing: fine

  std::string logged;
  observability::setup_logging();
  // The sink writes into a local string, so it is replaced below before the test ends.
  observability::set_sink([&](std::string_view l) { logged.append(l); });
  fs::create_directories(dir / "board.listen" / "child");  // cannot be removed as a file
  lf::delete_listen_file(dir);
  observability::set_sink({});
  // One log entry is one line of JSON, so the text up to the first line break is parsed by itself.
  auto o = json::parse(logged.substr(0, logged.find('\n'))).as_object();
  EXPECT_EQ(o["level"], "warning");
  EXPECT_EQ(std::string(o["msg"].as_string()), "could not delete " + (dir / "board.listen").string());
}

TEST(Ports, ChoosePortSkipsTakenPortsAndFailsWithTheRange) {
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::acceptor> held;
  // Twenty ports are held because that is how many choose_port tries by default, from base to base
  // + 19.
  int base = hold_consecutive(io, held, 20);
  ASSERT_NE(base, 0);
  EXPECT_TRUE(lf::port_in_use("127.0.0.1", base));
  EXPECT_FALSE(lf::_can_bind("127.0.0.1", base));
  try {
    lf::choose_port("127.0.0.1", base);
    FAIL() << "expected no free port";
  } catch (const lf::StopError& e) {
    EXPECT_EQ(std::string(e.what()), "No free loopback port from " + std::to_string(base) + " to " +
                                         std::to_string(base + 19) + ".");
  }
  // Forty tries reach past the held block. The result may lie above base + 20, as another program
  // can own that port.
  int got = lf::choose_port("127.0.0.1", base, 40);
  EXPECT_GE(got, base + 20);
  // Erasing the element closes its listener, so base + 5 becomes the first free port of the range.
  held.erase(held.begin() + 5);  // free one in the middle
  EXPECT_EQ(lf::choose_port("127.0.0.1", base), base + 5);
  EXPECT_FALSE(lf::port_in_use("127.0.0.1", base + 5));
}

TEST(Ports, RangeBounds) {
  // Hold 65530..65535: the six ports tried, and the failure names them.
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::acceptor> held;
  for (int p = 65530; p <= 65535; ++p) {
    try {
      boost::asio::ip::tcp::acceptor a(
          io, {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(p)});
      a.listen();
      held.push_back(std::move(a));
    } catch (...) {
      // A port that cannot be bound still serves if somebody listens on it. Otherwise the range is
      // not fully taken and the test is skipped.
      if (!lf::port_in_use("127.0.0.1", p)) GTEST_SKIP() << "port " << p << " unusable here";
    }
  }
  try {
    // Twenty tries from 65530 would run to 65549, so the range is cut at 65535, and the message
    // must show the cut.
    int got = lf::choose_port("127.0.0.1", 65530);
    FAIL() << "chose " << got;
  } catch (const lf::StopError& e) {
    EXPECT_EQ(std::string(e.what()), "No free loopback port from 65530 to 65535.");
  }
  // Out-of-range preferences start at 8765; zero attempts still try one port.
  for (int preferred : {0, 70000, -3}) {
    try {
      // Port 8765 may be busy on this machine, so both outcomes are accepted: the port itself, or
      // a failure whose range is that single port.
      EXPECT_EQ(lf::choose_port("127.0.0.1", preferred, 0), 8765);
    } catch (const lf::StopError& e) {
      EXPECT_EQ(std::string(e.what()), "No free loopback port from 8765 to 8765.");
    }
  }
  try {
    lf::choose_port("127.0.0.1", 65535, 5);
  } catch (const lf::StopError& e) {
    EXPECT_EQ(std::string(e.what()), "No free loopback port from 65535 to 65535.");
  }
}

TEST(Ports, EphemeralAndChooseWorkForIpv6AsForIpv4) {
  EXPECT_GT(lf::ephemeral_port("127.0.0.1"), 0);
  EXPECT_GT(lf::ephemeral_port("localhost"), 0);
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  int e = lf::ephemeral_port("::1");
  EXPECT_GT(e, 0);
  int c = lf::choose_port("::1", e);
  // Not an exact match, because the port can be taken by someone else between the two calls.
  EXPECT_GE(c, e);
  EXPECT_TRUE(lf::_can_bind("::1", c));
}

TEST(Ports, ResolveServePort) {
  int e1 = lf::resolve_serve_port("127.0.0.1", std::nullopt, /*frozen=*/true);
  EXPECT_GT(e1, 0);
  EXPECT_GT(lf::resolve_serve_port("127.0.0.1", 0, false), 0);
  EXPECT_GT(lf::resolve_serve_port("127.0.0.1", -1, false), 0);
  int free_port = lf::ephemeral_port("127.0.0.1");
  EXPECT_GE(lf::resolve_serve_port("127.0.0.1", free_port, false), free_port);
  // Without a port and not frozen, the search covers the default twenty ports from 8765, hence the
  // upper bound 8784.
  int dev = lf::resolve_serve_port("127.0.0.1", std::nullopt, false);
  EXPECT_GE(dev, 8765);
  EXPECT_LE(dev, 8784);
}

TEST_F(ListenTest, ResolveAttachTarget) {
  // An explicit port is used as given, even though no listen file exists yet and the third
  // argument is true.
  auto a = lf::resolve_attach_target("localhost", 9100, true, dir);
  EXPECT_EQ(a.host, "localhost");
  EXPECT_EQ(a.port, 9100);
  // With no port and no file, the third argument decides: false falls back to 8765, true raises
  // the error below.
  auto b = lf::resolve_attach_target("127.0.0.1", std::nullopt, false, dir);
  EXPECT_EQ(b.port, 8765);
  try {
    lf::resolve_attach_target("127.0.0.1", std::nullopt, true, dir);
    FAIL();
  } catch (const lf::StopError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The board API is not running (board.listen missing).\n"
              "Start Vexmoor first, then open this window again.");
  }
  lf::write_listen_file("::1", 9200, std::nullopt, dir);
  // Once the file exists, its host and port replace the host passed in.
  auto c = lf::resolve_attach_target("127.0.0.1", std::nullopt, true, dir);
  EXPECT_EQ(c.host, "::1");
  EXPECT_EQ(c.port, 9200);
}

TEST_F(ListenTest, PinFrozenStdioSendsOutputToDesktopLog) {
  // The redirection changes the whole process, so it happens in a child and the test runner keeps
  // its own output.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    lf::pin_frozen_stdio(false, dir);  // source run: nothing happens
    lf::pin_frozen_stdio(true, dir);
    lf::pin_frozen_stdio(true, dir);  // repeated: still one redirection
    std::printf("to stdout\n");
    // Output to a file is buffered, so stdout is flushed before stderr is written. Otherwise the
    // two lines could land in the other order.
    std::fflush(stdout);
    std::fprintf(stderr, "to stderr\n");
    // _exit does not flush the C streams, so this is the last chance for the text to reach the
    // log.
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(read_text(dir / "desktop.log"), "to stdout\nto stderr\n");
}

TEST(ListenUrls, BaseUrlBracketsIpv6) {
  // The colons of an IPv6 address would run into the one before the port, so the address is put in
  // brackets.
  EXPECT_EQ(lf::base_url("::1", 8765), "http://[::1]:8765/");
  EXPECT_EQ(lf::base_url("localhost", 1), "http://localhost:1/");
}
