#include "vexmoor/collector/glances_source.hpp"

#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vexmoor/collector/glances.hpp"
#include "vexmoor/collector/procfs.hpp"

namespace vexmoor::collector {
namespace {

TEST(Glances3Diskio, DeltasBecomeCumulativeCountersAndRates) {
  Glances3DiskState state;
  auto round = [&](double since, int r, int w) {
    json::array rows{json::object{{"disk_name", "vda"}, {"read_bytes", r}, {"write_bytes", w},
                                  {"time_since_update", since}, {"key", "disk_name"}},
                     json::string("junk")};
    return normalise_glances3_diskio(rows, state).as_array();
  };
  auto a = round(2.0, 1000, 400);
  EXPECT_EQ(a[0].at("read_bytes").as_int64(), 1000);
  EXPECT_EQ(a[0].at("read_bytes_rate_per_sec").as_double(), 500.0);
  EXPECT_EQ(a[0].at("write_bytes_rate_per_sec").as_double(), 200.0);
  EXPECT_EQ(a[1].as_string(), "junk");
  // The same refresh read again is not counted twice.
  auto same = round(2.0, 1000, 400);
  EXPECT_EQ(same[0].at("read_bytes").as_int64(), 1000);
  auto b = round(1.0, 300, 0);
  EXPECT_EQ(b[0].at("read_bytes").as_int64(), 1300);
  EXPECT_EQ(b[0].at("write_bytes").as_int64(), 400);
  EXPECT_EQ(b[0].at("read_bytes_rate_per_sec").as_double(), 300.0);
  auto zero = round(0.0, 5, 5);
  EXPECT_EQ(zero[0].at("read_bytes_rate_per_sec").as_double(), 0.0);
  EXPECT_TRUE(normalise_glances3_diskio(json::object{{"a", 1}}, state).is_object());
}

TEST(GlancesProcesslist, MemoryInfoListAndStateLetters) {
  json::value v = json::parse(
      R"([{"pid": 1, "memory_info": [100, 200, 3], "status": "R"},
          {"pid": 2, "memory_info": [], "status": "?"},
          {"pid": 3, "memory_info": {"rss": 7}, "status": "sleeping"}, 5])");
  auto a = normalise_glances3_processlist(v).as_array();
  EXPECT_EQ(dump_json(a[0]), R"({"pid":1,"memory_info":{"rss":100,"vms":200},"status":"running"})");
  EXPECT_EQ(dump_json(a[1]), R"({"pid":2,"memory_info":{},"status":"?"})");
  EXPECT_EQ(dump_json(a[2]), R"({"pid":3,"memory_info":{"rss":7},"status":"sleeping"})");
  auto v4 = normalise_processlist(json::parse(R"({"9": {"memory_info": [1], "status": "Z"}})"), false);
  EXPECT_EQ(dump_json(v4), R"({"9":{"memory_info":[1],"status":"zombie"}})");
}

TEST(GlancesJson, NanAndInfinityReadAsNull) {
  EXPECT_EQ(sanitise_json(R"({"a": NaN, "b": [Infinity, -Infinity], "c": "NaN Infinity"})"),
            R"({"a": null, "b": [null, null], "c": "NaN Infinity"})");
  EXPECT_EQ(sanitise_json(R"(["\"NaN"])"), R"(["\"NaN"])");
}

TEST(FindProgram, PathLookup) {
  EXPECT_EQ(find_program("/bin/sh"), "/bin/sh");
  EXPECT_EQ(find_program("/nonexistent/glances"), "");
  EXPECT_EQ(find_program(""), "");
  EXPECT_EQ(find_program("vexmoor-no-such-program"), "");
  EXPECT_FALSE(find_program("glances").empty());
}

// ------------------------------------------------------- the real glances

std::int64_t mem_total() {
  std::ifstream in("/proc/meminfo");
  std::stringstream ss;
  ss << in.rdbuf();
  return procfs::parse_meminfo(ss.str())->total;
}

bool alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH); }

TEST(LiveGlances, ReadsEveryPluginFromARealChild) {
  // A descriptor the board holds open must not leak into the child.
  char tmpl[] = "/tmp/vexmoor-glances-fd-XXXXXX";
  int held = ::mkstemp(tmpl);
  ASSERT_GE(held, 0);
  LiveGlancesReader reader;
  PluginPayloads p = reader.read();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(reader.child_pid()) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    EXPECT_NE(target.string(), std::string(tmpl));
  }
  ::close(held);
  ::unlink(tmpl);
  EXPECT_EQ(reader.api_version(), 3);  // Debian's glances is 3.3
  EXPECT_GT(reader.port(), 0);
  for (auto plugin : GLANCES_PLUGINS) EXPECT_TRUE(p.contains(plugin)) << plugin;
  EXPECT_EQ(p.at("mem").at("total").to_number<std::int64_t>(), mem_total());
  // Glances fills its process list after its first refresh.
  for (int i = 0; i < 20 && payload_rows(p.if_contains("processlist"), "pid").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    p = reader.read();
  }
  auto rows = payload_rows(p.if_contains("processlist"), "pid");
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(rows[0].at("memory_info").is_object());
  for (const auto& r : payload_rows(p.if_contains("diskio"), "disk_name"))
    EXPECT_TRUE(r.contains("read_bytes_rate_per_sec"));
}

TEST(LiveGlances, ADeadChildIsReplacedAndTheLastIsStoppedWithTheReader) {
  auto reader = std::make_unique<LiveGlancesReader>();
  reader->read();
  long first = reader->child_pid();
  ASSERT_GT(first, 0);
  ::kill(static_cast<pid_t>(first), SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  PluginPayloads p;
  // The read that notices may fail; a later one starts a new child.
  for (int i = 0; i < 3 && p.empty(); ++i) {
    try {
      p = reader->read();
    } catch (const std::exception&) {
    }
  }
  ASSERT_FALSE(p.empty());
  long second = reader->child_pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  reader.reset();
  EXPECT_FALSE(alive(second));
}

TEST(LiveGlances, AProgramThatCannotStartIsRetriedAfterABackoff) {
  GlancesOptions opt;
  opt.program = "/bin/false";
  opt.restart_backoff = std::chrono::milliseconds(300);
  LiveGlancesReader reader(opt);
  auto message = [&] {
    try {
      reader.read();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(message(), "glances exited during start");
  EXPECT_EQ(message(), "glances failed to start; waiting to retry");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(message(), "glances exited during start");
  EXPECT_EQ(reader.child_pid(), 0);
}

TEST(LiveGlances, CollectorSamplesThroughARealChild) {
  GlancesCollector collector;
  Sample s = collector.take();
  for (int i = 0; i < 20 && s.processes.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s = collector.take();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  s = collector.take();
  using namespace std::chrono;
  double wall = duration<double>(system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(s.ts, wall, 5.0);
  EXPECT_GE(s.cpu, 0.0);
  EXPECT_LE(s.cpu, 100.0);
  EXPECT_EQ(s.ram_total_bytes, mem_total());
  EXPECT_GT(s.ram_used_bytes, 0);
  struct statvfs v {};
  ASSERT_EQ(::statvfs("/", &v), 0);
  double used = static_cast<double>(v.f_blocks - v.f_bfree);
  EXPECT_NEAR(s.disk_percent, used / (used + static_cast<double>(v.f_bavail)) * 100.0, 1.0);
  ASSERT_FALSE(s.processes.empty());
  EXPECT_LE(s.processes.size(), 12u);
  for (const auto& p : s.processes) {
    EXPECT_GT(p.pid, 0);
    EXPECT_FALSE(p.name.empty());
  }
  EXPECT_TRUE(s.extra.contains("load"));
  EXPECT_EQ(s.idle_seconds, 0.0);
  EXPECT_TRUE(s.hung_pids.empty());
}

}  // namespace
}  // namespace vexmoor::collector
