/*
 * Captures what the logging layer writes and checks it as parsed JSON, one object to a line. A
 * test creates a Capture, logs through a Logger or log_event, then reads the lines back. The sink
 * and handlers belong to the process and not to a test, so Capture puts its own sink in place and
 * takes it out again when it goes. The later tests cover threads, exception text, dropped failures
 * and error reporting.
 */
#include "vexmoor/base/observability.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/dropped.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace obs = vexmoor::observability;
namespace json = boost::json;

namespace {

// Collects log output for as long as it lives. The sink holds a pointer to this object, so it has
// to stay where it was built until the destructor has removed the sink.
class Capture {
 public:
  Capture() {
    obs::setup_logging();
    obs::set_sink([this](std::string_view line) {
      // Log calls may come from several threads at once, so the text is appended under the lock
      // that lines() also takes.
      std::lock_guard lk(mu);
      text.append(line);
    });
  }
  ~Capture() { obs::set_sink({}); }
  // Cuts the text at the newline ending each record and leaves the newline out: "a\nb\n" gives "a"
  // and "b", with no empty piece at the end.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  std::mutex mu;
  std::string text;
};

std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> k;
  for (auto& kv : o) k.emplace_back(kv.key());
  return k;
}

}  // namespace

TEST(Observability, ModuleLoggerWritesOneJsonLineWithTsLevelMsg) {
  Capture cap;
  obs::get_logger("runtime").info("sampling started");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  json::object o = json::parse(lines[0]).as_object();
  EXPECT_EQ(keys(o), (std::vector<std::string>{"ts", "level", "msg"}));
  EXPECT_TRUE(o["ts"].is_double());
  // A lower bound of this size fits seconds since the Unix epoch and rules out a clock that counts
  // from start-up.
  EXPECT_GT(o["ts"].as_double(), 1.6e9);
  EXPECT_EQ(o["level"], "info");
  EXPECT_EQ(o["msg"], "sampling started");
}

TEST(Observability, LogEventKeepsMemberOrderAndLeavesOutEmptyFields) {
  Capture cap;
  // debit_id is left unset, so its key must be absent. The event name also serves as msg, and its
  // own key comes last although it is given first here.
  obs::log_event({.event = "debit_finalised", .uid = "u1", .turn_id = "t9", .source = "chat"});
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  json::object o = json::parse(lines[0]).as_object();
  EXPECT_EQ(keys(o),
            (std::vector<std::string>{"ts", "level", "msg", "uid", "turn_id", "source", "event"}));
  EXPECT_EQ(o["msg"], "debit_finalised");
  EXPECT_EQ(o["event"], "debit_finalised");
  EXPECT_FALSE(o.contains("debit_id"));
}

TEST(Observability, LevelsBelowInfoAreDroppedAndNamesAreLowerCase) {
  Capture cap;
  auto log = obs::get_logger("vexmoor.billing.meter");
  log.debug("hidden");
  log.warning("careful");
  log.error("broken", {.debit_id = "d1"});
  auto lines = cap.lines();
  // Three calls but two lines: the debug record was dropped.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0]).at("level"), "warning");
  EXPECT_EQ(json::parse(lines[1]).at("level"), "error");
  EXPECT_EQ(json::parse(lines[1]).at("debit_id"), "d1");
}

TEST(Observability, SetupTwiceAddsNoSecondHandler) {
  Capture cap;
  // Capture has already called setup_logging once; if a repeat added a handler, the record below
  // would appear more than once.
  obs::setup_logging();
  obs::setup_logging();
  obs::get_logger("x").info("once");
  EXPECT_EQ(cap.lines().size(), 1u);
}

TEST(Observability, RecordsOutsideThePackageDoNotReachTheJsonHandler) {
  Capture cap;
  std::vector<std::string> seen;
  obs::add_root_handler([&](const obs::LogRecord& r) { seen.push_back(r.logger + ":" + r.msg); });
  // Built directly instead of through get_logger, it logs under the plain name "desktop", outside
  // the package: the root handler sees it and the JSON sink doesn't.
  obs::Logger("desktop").info("window shown");
  EXPECT_TRUE(cap.lines().empty());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "desktop:window shown");
}

TEST(Observability, LinesStayWholeAcrossThreadsAndTextIsValidJson) {
  Capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      auto log = obs::get_logger("worker");
      for (int i = 0; i < 200; ++i)
        log.info("line \"" + std::to_string(t) + "\"\n\x01 bad\xff byte " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  auto lines = cap.lines();
  // 8 threads times 200 records. The message holds a raw newline, so an unescaped one would raise
  // the count just as a torn line would upset the parse.
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    std::error_code ec;
    auto v = json::parse(l, ec);
    ASSERT_FALSE(ec) << l;
    // The byte 0xff can't occur in UTF-8, and is replaced by U+FFFD, whose three bytes are
    // searched for here.
    EXPECT_NE(std::string(v.at("msg").as_string()).find("bad\xEF\xBF\xBD byte"), std::string::npos);
  }
}

TEST(Observability, ExceptionTextNamesKindAndNestedCauses) {
  Capture cap;
  try {
    try {
      throw std::invalid_argument("inner");
    } catch (...) {
      // Stores the exception being handled, "inner", inside the new one, which gives
      // exception_text a cause to follow.
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    auto text = obs::exception_text(std::current_exception());
    EXPECT_NE(text.find("outer"), std::string::npos);
    EXPECT_NE(text.find("caused by std::invalid_argument: inner"), std::string::npos);
    // Takes no exception argument: it picks up the one being handled, so the call belongs inside
    // the catch block.
    obs::get_logger("x").exception("request failed");
  }
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  json::object o = json::parse(lines[0]).as_object();
  EXPECT_EQ(o["level"], "error");
  EXPECT_NE(std::string(o["exc"].as_string()).find("inner"), std::string::npos);
}

// A failure let go on purpose is a warning that says why and what failed;
// the platform layer's, which has no logger, reaches the same log.
TEST(Observability, DroppedFailuresAreWarningsWithTheirReasonAndText) {
  Capture cap;
  try {
    throw std::runtime_error("disk gone");
  } catch (...) {
    obs::get_logger("store").dropped("could not close board.db");
  }
  try {
    // An int has no what() to quote, so the log must say that it was no std::exception.
    throw 7;
  } catch (...) {
    vexmoor::platform::report_dropped("tray: a menu action failed");
  }
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u) << cap.text;
  const std::vector<std::pair<std::string, std::string>> want{
      {"could not close board.db", "disk gone"},
      {"tray: a menu action failed", "no std::exception"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    json::object o = json::parse(lines[i]).as_object();
    EXPECT_EQ(o["level"], "warning");
    EXPECT_EQ(std::string(o["msg"].as_string()), want[i].first);
    EXPECT_NE(std::string(o["exc"].as_string()).find(want[i].second), std::string::npos) << lines[i];
  }
}

TEST(Observability, ErrorReportingStaysOffWithoutAClient) {
  vexmoor::platform::set_env("SENTRY_DSN", "https://key@sentry.invalid/1");
  // A configured address alone must not switch reporting on. EXPECT rather than ASSERT lets a
  // failing test still reach unset_env.
  EXPECT_FALSE(obs::init_error_reporting());
  EXPECT_FALSE(obs::error_reporting_enabled());
  vexmoor::platform::unset_env("SENTRY_DSN");
}
