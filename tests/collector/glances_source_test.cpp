/*
 * Checks the way from a Glances answer to a Sample, first on literal JSON and then against running
 * child processes. The early tests cover the normalisers, plugins_from_all, and the launcher's
 * choice of interpreter and command line. The live tests drive LiveGlancesReader or
 * GlancesCollector and watch the child through /proc, signals and real sleeps, so they need Linux,
 * an installed glances and some seconds of time. Because the process list may be empty at first,
 * several of them poll in a bounded loop before they assert.
 */
#include "vexmoor/collector/glances_source.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vexmoor/collector/glances.hpp"
#include "vexmoor/collector/procfs.hpp"
#include "vexmoor/platform/child.hpp"
#include "support/temp_dir.hpp"

namespace vexmoor::collector {
namespace {

TEST(Glances3Diskio, DeltasBecomeCumulativeCountersAndRates) {
  // One state serves every round below, so the expected totals depend on the order of the calls.
  Glances3DiskState state;
  auto round = [&](double since, int r, int w) {
    json::array rows{json::object{{"disk_name", "vda"}, {"read_bytes", r}, {"write_bytes", w},
                                  {"time_since_update", since}, {"key", "disk_name"}},
                     json::string("junk")};
    return normalise_glances3_diskio(rows, state).as_array();
  };
  // 1000 and 400 bytes over 2.0 seconds give rates of 500 and 200. The entry that is not an object
  // passes through in its place.
  auto a = round(2.0, 1000, 400);
  EXPECT_EQ(a[0].at("read_bytes").as_int64(), 1000);
  EXPECT_EQ(a[0].at("read_bytes_rate_per_sec").as_double(), 500.0);
  EXPECT_EQ(a[0].at("write_bytes_rate_per_sec").as_double(), 200.0);
  EXPECT_EQ(a[1].as_string(), "junk");
  // The same refresh read again is not counted twice.
  auto same = round(2.0, 1000, 400);
  EXPECT_EQ(same[0].at("read_bytes").as_int64(), 1000);
  // New figures count as a new refresh: 1000 + 300 makes 1300, while the write total stays at 400
  // + 0.
  auto b = round(1.0, 300, 0);
  EXPECT_EQ(b[0].at("read_bytes").as_int64(), 1300);
  EXPECT_EQ(b[0].at("write_bytes").as_int64(), 400);
  EXPECT_EQ(b[0].at("read_bytes_rate_per_sec").as_double(), 300.0);
  // An interval of zero must give a rate of 0 instead of a division by zero.
  auto zero = round(0.0, 5, 5);
  EXPECT_EQ(zero[0].at("read_bytes_rate_per_sec").as_double(), 0.0);
  // A payload that is not a list comes back without being turned into rows.
  EXPECT_TRUE(normalise_glances3_diskio(json::object{{"a", 1}}, state).is_object());
}

TEST(GlancesProcesslist, MemoryInfoListAndStateLetters) {
  json::value v = json::parse(
      R"([{"pid": 1, "memory_info": [100, 200, 3], "status": "R"},
          {"pid": 2, "memory_info": [], "status": "?"},
          {"pid": 3, "memory_info": {"rss": 7}, "status": "sleeping"}, 5])");
  auto a = normalise_glances3_processlist(v).as_array();
  // The first two list elements become rss and vms, and the rest are dropped.
  EXPECT_EQ(dump_json(a[0]), R"({"pid":1,"memory_info":{"rss":100,"vms":200},"status":"running"})");
  // An empty list still becomes a map, just without fields, and an unknown state letter is kept as
  // it is.
  EXPECT_EQ(dump_json(a[1]), R"({"pid":2,"memory_info":{},"status":"?"})");
  EXPECT_EQ(dump_json(a[2]), R"({"pid":3,"memory_info":{"rss":7},"status":"sleeping"})");
  // With false the memory_info list is left alone, and only the state letters are turned into
  // words. Rows held in a map by pid are handled like rows in a list.
  auto v4 = normalise_processlist(json::parse(R"({"9": {"memory_info": [1], "status": "Z"}})"), false);
  EXPECT_EQ(dump_json(v4), R"({"9":{"memory_info":[1],"status":"zombie"}})");
}

// Python's json module writes these words for such numbers, but they are not valid JSON. The
// replacement works on the text before parsing, so it has to tell words inside strings from bare
// ones.
TEST(GlancesJson, NanAndInfinityReadAsNull) {
  EXPECT_EQ(sanitise_json(R"({"a": NaN, "b": [Infinity, -Infinity], "c": "NaN Infinity"})"),
            R"({"a": null, "b": [null, null], "c": "NaN Infinity"})");
  // The escaped quote does not end the string. Taking it for the end would put NaN outside the
  // quotes and rewrite it.
  EXPECT_EQ(sanitise_json(R"(["\"NaN"])"), R"(["\"NaN"])");
}

// The total is held within 0 to 100: an idle of 100.3 with 0.1 iowait would give -0.4 and reads as
// 0, and an idle of -4 would give 104 and reads as 100. A missing iowait counts as zero, so an
// idle of 80 gives 20.
TEST(Glances3Cpu, TotalOfThisRefreshFromTheTimeShares) {
  struct Case {
    const char* payload;
    double total;
  } cases[] = {
      // The cached total (10) gives way to 100 - idle - iowait.
      {R"({"total": 10.0, "idle": 35.7, "iowait": 1.2, "user": 39.7})", 63.1},
      {R"({"total": 10.0, "idle": 80})", 20.0},
      {R"({"idle": 100.3, "iowait": 0.1})", 0.0},
      {R"({"idle": -4})", 100.0},
      // Without idle the total stays as Glances gave it.
      {R"({"total": 12.5, "idle": null})", 12.5},
      {R"({"total": 12.5})", 12.5},
  };
  for (const auto& c : cases) {
    json::value out = normalise_glances3_cpu(json::parse(c.payload));
    // Compared with a small tolerance, since 100 - 35.7 - 1.2 need not come out as exactly 63.1 in
    // binary.
    EXPECT_DOUBLE_EQ(out.at("total").to_number<double>(), c.total) << c.payload;
  }
  // The total is added even where the payload had none, and the other fields stay.
  json::value out = normalise_glances3_cpu(json::parse(R"({"idle": 50, "user": 40})"));
  EXPECT_EQ(out.at("user").to_number<double>(), 40.0);
  EXPECT_TRUE(normalise_glances3_cpu(json::array{1, 2}).is_array());
}

TEST(GlancesAllAnswer, TheNinePluginsNormalisedForTheirVersion) {
  json::value all = json::parse(R"({
    "cpu": {"total": 5.0, "idle": 70.0, "iowait": 0.0},
    "mem": {"percent": 40.0, "used": 4000, "total": 10000},
    "diskio": [{"disk_name": "vda", "read_bytes": 100, "write_bytes": 50,
                "time_since_update": 2.0}],
    "processlist": [{"pid": 7, "name": "a", "memory_info": [10, 20], "status": "R"}],
    "gpu": [], "sensors": null, "quicklook": {"cpu": 3}, "network": [{"x": 1}],
    "processcount": {"total": 1}})");
  Glances3DiskState state;
  PluginPayloads p = plugins_from_all(all, 3, state);
  std::vector<std::string> names;
  for (const auto& kv : p) names.emplace_back(kv.key());
  // Plugins outside the known nine, such as quicklook and network, are dropped, and so is sensors
  // because it is null. The empty gpu list is an answer and stays.
  EXPECT_EQ(names, (std::vector<std::string>{"cpu", "mem", "diskio", "processlist", "gpu"}));
  // 100 - 70 - 0 replaces the reported 5.0, and below it 100 bytes over 2.0 seconds give the disk
  // rate of 50.
  EXPECT_EQ(p.at("cpu").at("total").to_number<double>(), 30.0);
  EXPECT_EQ(p.at("diskio").at(0).at("read_bytes_rate_per_sec").to_number<double>(), 50.0);
  EXPECT_EQ(dump_json(p.at("processlist").at(0).at("memory_info")), R"({"rss":10,"vms":20})");
  EXPECT_EQ(p.at("processlist").at(0).at("status").as_string(), "running");
  // The second answer of the same refresh adds nothing to the disk counters.
  EXPECT_EQ(plugins_from_all(all, 3, state).at("diskio").at(0).at("read_bytes").as_int64(), 100);

  // Glances 4 payloads pass as they are, bar the state words.
  Glances3DiskState unused;
  PluginPayloads p4 = plugins_from_all(all, 4, unused);
  EXPECT_EQ(p4.at("cpu").at("total").to_number<double>(), 5.0);
  EXPECT_FALSE(p4.at("diskio").at(0).as_object().contains("read_bytes_rate_per_sec"));
  EXPECT_TRUE(p4.at("processlist").at(0).at("memory_info").is_array());
  EXPECT_TRUE(plugins_from_all(json::array{}, 3, state).empty());

  // The mapping reads the answer like the single plugins.
  auto [sample, prev] = snapshot_from_glances(p, 1000.0);
  EXPECT_EQ(sample.cpu, 30.0);
  EXPECT_EQ(sample.ram_used_bytes, 4000);
  EXPECT_EQ(sample.disk_read_bps, 50.0);
  ASSERT_EQ(sample.processes.size(), 1u);
  // This holds only because memory_info was normalised to a map first; the mapping reads a list as
  // 0.
  EXPECT_EQ(sample.processes[0].rss, 10);
}

TEST(GlancesLauncher, PythonInterpreterFromTheFirstLine) {
  testing::TempDir dir("vexmoor-shebang");
  ASSERT_FALSE(dir.path().empty());
  // A line counts when it names a python by absolute path, directly or through env, with at most
  // one further word. Spaces after the marker and a carriage return at the end are tolerated. A
  // bare "python3", a shell, two flags or a binary header give an empty result.
  struct Case {
    std::string first_line;
    std::vector<std::string> interpreter;
  } cases[] = {
      {"#!/usr/bin/python3", {"/usr/bin/python3"}},
      {"#! /usr/bin/python3.11 \r", {"/usr/bin/python3.11"}},
      {"#!/usr/bin/env python3", {"/usr/bin/env", "python3"}},
      {"#!/opt/venv/bin/python -s", {"/opt/venv/bin/python", "-s"}},
      {"#!/bin/sh", {}},
      {"#!/usr/bin/env bash", {}},
      {"#!python3", {}},
      {"#!/usr/bin/python3 -s -E", {}},
      {"\x7f" "ELF\x02\x01", {}},
      {"", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto file = dir.path() / ("p" + std::to_string(n++));
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read back.
    std::ofstream(file) << c.first_line << "\nimport sys\n";
    EXPECT_EQ(python_interpreter(file.string()), c.interpreter) << c.first_line;
  }
  EXPECT_TRUE(python_interpreter((dir.path() / "missing").string()).empty());
}

TEST(GlancesLauncher, RunsTheProgramItselfWhenGlancesCannotBeImported) {
  // Python without its site folders cannot import glances; the launcher then
  // hands over to the program with the same arguments.
  std::string python = find_program("/usr/bin/python3");
  if (python.empty()) GTEST_SKIP() << "no /usr/bin/python3";
  testing::TempDir dir("vexmoor-launcher");
  ASSERT_FALSE(dir.path().empty());
  auto program = dir.path() / "fake-glances";
  auto out = dir.path() / "args";
  // The script writes its own path and then each argument on a line of its own, so the file can be
  // compared with argv entry by entry.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << out.string() << "'\n";
  // A file made through ofstream has no execute permission, and without it the launcher could not
  // hand over to the program.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  GlancesOptions opt;
  auto argv = glances_command(program.string(), {python, "-S"}, 4321, "/nowhere.conf", opt);
  ASSERT_EQ(argv[0], python);
  platform::ChildProcess child;
  child.start(argv);
  // Waits at most 100 times 50 ms, about five seconds, so a child that hangs cannot block the test
  // for good.
  for (int i = 0; i < 100 && child.running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(out);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  // The first four entries belong to the interpreter and the launcher. The list from index 4
  // begins with the program's path, which is also what the script prints first as $0.
  std::vector<std::string> want(argv.begin() + 4, argv.end());  // from the program on
  EXPECT_EQ(got, want);
  EXPECT_NE(std::find(got.begin(), got.end(), "-p"), got.end());
}

TEST(FindProgram, PathLookup) {
  EXPECT_EQ(find_program("/bin/sh"), "/bin/sh");
  EXPECT_EQ(find_program("/nonexistent/glances"), "");
  EXPECT_EQ(find_program(""), "");
  EXPECT_EQ(find_program("vexmoor-no-such-program"), "");
  // Looked up by bare name, so this check needs glances to be installed on the search path.
  EXPECT_FALSE(find_program("glances").empty());
}

// ------------------------------------------------------- the real glances

std::int64_t mem_total() {
  // Read straight from the kernel as an independent figure to hold against the total that Glances
  // reports.
  std::ifstream in("/proc/meminfo");
  std::stringstream ss;
  ss << in.rdbuf();
  return procfs::parse_meminfo(ss.str())->total;
}

// Signal 0 delivers nothing and only asks whether the process exists. A refusal for lack of
// permission still means that it does, so only ESRCH counts as gone. Pids of 0 and below are ruled
// out first because kill treats them as process groups. A process that has ended but was not yet
// waited for still counts as alive.
bool alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH); }

TEST(LiveGlances, ReadsEveryPluginFromARealChild) {
  // A descriptor the board holds open must not leak into the child.
  char tmpl[] = "/tmp/vexmoor-glances-fd-XXXXXX";
  // mkstemp does not set close-on-exec, so this descriptor would be inherited by the child unless
  // the start of the child prevents it.
  int held = ::mkstemp(tmpl);
  ASSERT_GE(held, 0);
  LiveGlancesReader reader;
  PluginPayloads p = reader.read();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(reader.child_pid()) + "/fd", ec)) {
    // A descriptor may close between the listing and this call; with an error code that gives an
    // empty path instead of an exception.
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

TEST(LiveGlances, OneRequestPerReadingAndNoTopProcessExtras) {
  LiveGlancesReader reader;
  reader.read();
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    PluginPayloads p = reader.read();
    for (const auto& row : payload_rows(p.if_contains("processlist"), "pid")) {
      // The top process's memory maps and sockets are not gathered.
      EXPECT_FALSE(row.contains("extended_stats")) << row.at("pid");
      EXPECT_FALSE(row.contains("memory_swap"));
    }
  }
  // One reading before the loop and four in it make five. A fallback to single plugins would add a
  // request for each plugin and break the count.
  EXPECT_EQ(reader.reading_requests(), 5u);
  // The process list shows the child under the program's name.
  std::ifstream comm("/proc/" + std::to_string(reader.child_pid()) + "/comm");
  // comm is the kernel's name for the process. A child run through python would carry the
  // interpreter's name unless it is set to the program's.
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "glances");
}

// A Glances whose all-plugins answer fails (one plugin raising makes it
// refuse the whole answer): a loopback stand-in speaking its REST API.
TEST(LiveGlances, AFailedAllAnswerFallsBackToSinglePlugins) {
  std::string python = find_program("/usr/bin/python3");
  if (python.empty()) GTEST_SKIP() << "no /usr/bin/python3";
  testing::TempDir dir("vexmoor-glances-stand-in");
  ASSERT_FALSE(dir.path().empty());
  auto program = dir.path() / "glances";
  // The shell part looks for the value after -p and passes it to python as the port; exec keeps
  // the pid, so the process that the reader started is the server itself. Only the plugin list,
  // cpu and mem are answered, and other paths, the one for all plugins included, get a 404. The
  // python code sits in single quotes for the shell and so must not contain one.
  std::ofstream(program) << R"(#!/bin/sh
port=""
while [ $# -gt 0 ]; do [ "$1" = "-p" ] && port="$2"; shift; done
exec )" << python << R"( -c '
import http.server, json, sys
answers = {"/api/3/pluginslist": ["cpu", "mem"],
           "/api/3/cpu": {"total": 1.0, "idle": 60.0, "iowait": 0.0},
           "/api/3/mem": {"percent": 50.0, "used": 5, "total": 10}}
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        # Compression on loopback would only cost the child: never asked for.
        if "gzip" in (self.headers.get("Accept-Encoding") or ""):
            self.send_response(406)
            self.end_headers()
            return
        body = answers.get(self.path)
        self.send_response(200 if body is not None else 404)
        self.end_headers()
        self.wfile.write(json.dumps(body if body is not None else {"detail": "no"}).encode())
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
' "$port"
)";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  GlancesOptions opt;
  opt.program = program.string();
  LiveGlancesReader reader(opt);
  PluginPayloads p = reader.read();
  EXPECT_EQ(reader.api_version(), 3);
  // One request for the refused answer, then one for each known plugin, including those that end
  // in a 404.
  EXPECT_EQ(reader.reading_requests(), 1u + GLANCES_PLUGINS.size());
  ASSERT_TRUE(p.contains("cpu"));
  // 100 - 60 - 0 is 40, not the served 1.0, so the fallback path has to normalise the payloads as
  // well.
  EXPECT_EQ(p.at("cpu").at("total").to_number<double>(), 40.0);
  EXPECT_EQ(p.at("mem").at("used").to_number<std::int64_t>(), 5);
  // A plugin that fails by itself is left out, and the reading still succeeds with the others.
  EXPECT_FALSE(p.contains("diskio"));
  EXPECT_EQ(p.size(), 2u);
}

TEST(LiveGlances, ADeadChildIsReplacedAndTheLastIsStoppedWithTheReader) {
  // Held by pointer so that the reader can be destroyed in the middle of the test, before the last
  // check.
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
  // As alive also counts a process that nobody has waited for, this asks the destructor both to
  // end the child and to collect it.
  EXPECT_FALSE(alive(second));
}

TEST(LiveGlances, AProgramThatCannotStartIsRetriedAfterABackoff) {
  GlancesOptions opt;
  // This program starts and then exits at once, which makes it a child that dies before it can
  // answer.
  opt.program = "/bin/false";
  opt.restart_backoff = std::chrono::milliseconds(300);
  LiveGlancesReader reader(opt);
  // Turns the exception into its text so that each reading can be compared; a reading that works
  // gives "no failure", which matches none of the expected messages.
  auto message = [&] {
    try {
      reader.read();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(message(), "glances exited during start");
  // This call falls within the 300 ms backoff and is refused without another start. The 400 ms
  // sleep then outlasts the backoff, so the next call tries again.
  EXPECT_EQ(message(), "glances failed to start; waiting to retry");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(message(), "glances exited during start");
  // A pid of 0 means that no child is held.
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
  // The sample's time is in wall-clock seconds since the epoch, with 5 seconds allowed for the
  // reading itself.
  EXPECT_NEAR(s.ts, wall, 5.0);
  EXPECT_GE(s.cpu, 0.0);
  EXPECT_LE(s.cpu, 100.0);
  EXPECT_EQ(s.ram_total_bytes, mem_total());
  EXPECT_GT(s.ram_used_bytes, 0);
  struct statvfs v {};
  ASSERT_EQ(::statvfs("/", &v), 0);
  // f_bfree includes the blocks reserved for root and f_bavail does not, so the share is taken of
  // used plus available, not of all blocks. With 100 blocks, 20 free and 15 available, it is 80 /
  // 95, about 84.2 percent, not 80.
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

// A stale reading repeats the previous one exactly; CPU and memory readings
// of a machine under a changing load differ from second to second. On a
// small or busy machine the child may miss a second now and then, so the
// test reads once a second until it has seen enough changes, with a deadline:
// a reader that hands out stale readings never gets there.
TEST(LiveGlancesFreshSerial, CpuAndMemoryChangeEverySecondUnderLoad) {
  GlancesCollector collector;
  Sample s = collector.take();
  for (int i = 0; i < 20 && s.processes.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s = collector.take();
  }
  // Atomic because the load thread reads it while this thread sets it.
  std::atomic<bool> stop{false};
  // One busy core whose share of each second varies, and a block of a
  // different size each round, mapped and unmapped directly: memory the
  // allocator kept would leave the machine's used figure unchanged, and a
  // quiet machine's own changes are too few to count on.
  std::thread load([&] {
    void* block = nullptr;
    std::size_t block_size = 0;
    for (int round = 0; !stop; ++round) {
      // Busy for 200 to 799 ms: round 0 gives 200, round 1 gives 337, and round 5 wraps to 200 +
      // 685 % 600 = 285.
      auto busy_until = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(200 + (round * 137) % 600);
      // The empty body is intended, since spinning is what produces the cpu load.
      while (std::chrono::steady_clock::now() < busy_until && !stop) {
      }
      if (block) ::munmap(block, block_size);
      // 4 to 10 MiB. The remainder changes with each round, so two blocks in a row never have the
      // same size.
      block_size = static_cast<std::size_t>(4 + round % 7) << 20;
      block = ::mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      // mmap reports failure with MAP_FAILED, not null, so it is turned into null to keep the
      // munmap calls from being given it.
      if (block == MAP_FAILED) {
        block = nullptr;
      } else {
        // Anonymous pages take up memory only once they are written, so without this the used
        // figure would hardly move.
        std::memset(block, round | 1, block_size);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    if (block) ::munmap(block, block_size);
  });
  constexpr int WANTED = 5;
  // The first sample is only the baseline, so 16 readings give at most 15 comparisons in about 15
  // seconds.
  constexpr int MAX_READS = 16;
  std::vector<Sample> samples{collector.take()};
  int cpu_changed = 0, ram_changed = 0;
  auto next = std::chrono::steady_clock::now();
  while ((cpu_changed < WANTED || ram_changed < WANTED) &&
         static_cast<int>(samples.size()) < MAX_READS) {
    // The wake-up times are counted from a fixed start, so the time spent in take does not add up
    // from round to round.
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
    samples.push_back(collector.take());
    const Sample& a = samples[samples.size() - 2];
    const Sample& b = samples.back();
    // Exact comparison of floating-point values is meant here, because a stale reading repeats the
    // same value bit for bit.
    cpu_changed += b.cpu != a.cpu;
    ram_changed += b.ram_used_bytes != a.ram_used_bytes;
    // A failed ASSERT would return from the test and destroy the load thread before it is joined,
    // which terminates the program; EXPECT lets the loop reach the join.
    EXPECT_GT(b.ts, a.ts + 0.5);
  }
  // Has to come before the join, as the load thread runs until it sees this flag.
  stop = true;
  load.join();
  // 12 samples make 11 pairs, and the last check then needs 6 changes of each figure, since 2 * 5
  // is below 11.
  const int pairs = static_cast<int>(samples.size()) - 1;
  auto readings = [&] {
    std::ostringstream o;
    for (const Sample& x : samples) o << " " << x.cpu << "%/" << x.ram_used_bytes;
    return o.str();
  };
  EXPECT_GE(cpu_changed, WANTED) << "of " << pairs << "; cpu/ram:" << readings();
  EXPECT_GE(ram_changed, WANTED) << "of " << pairs << "; cpu/ram:" << readings();
  // Mostly fresh: at most every other reading may repeat.
  EXPECT_GE(2 * std::min(cpu_changed, ram_changed), pairs)
      << "of " << pairs << "; cpu/ram:" << readings();
}

}  // namespace
}  // namespace vexmoor::collector
