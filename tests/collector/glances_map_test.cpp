/*
 * Checks how a set of Glances plugin payloads becomes one Sample, mostly by feeding JSON text to
 * snapshot_from_glances and reading the fields of the result. That function returns the Sample
 * together with a DiskPrev, the disk counters to hand to the next call; the map helper drops the
 * second half, while the disk-rate and recorded tests pass it on. The recorded tests first send
 * fixture files through the Glances 3 normalisers with one shared Glances3DiskState, so their
 * rounds must be read in order.
 */
#include "vexmoor/collector/glances_map.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vexmoor/collector/glances_source.hpp"

namespace vexmoor::collector {
namespace {

json::value J(std::string_view text) { return json::parse(text); }

// The text must be a JSON object keyed by plugin name, since as_object throws on anything else.
// Odd shapes are therefore tested one level down, in the plugin values.
PluginPayloads plugins(std::string_view text) { return J(text).as_object(); }

// Time is fixed at 100.0 with no idle seconds and no hung pids, so a result depends on the
// payload, the earlier disk counters and the drive alone.
Sample map(std::string_view text, std::optional<DiskPrev> prev = {},
           std::optional<std::string> drive = {}) {
  return snapshot_from_glances(plugins(text), 100.0, 0.0, {}, prev, drive).first;
}

TEST(GlancesMap, CpuAndMemory) {
  EXPECT_EQ(map(R"({"cpu": {"total": 37.5}})").cpu, 37.5);
  EXPECT_EQ(map(R"({})").cpu, 0.0);
  EXPECT_EQ(map(R"({"cpu": [{"total": 37.5}]})").cpu, 0.0);  // not a map
  // Numbers given as strings are read too: "41.5" for a fractional field and "2000" for a whole
  // one.
  Sample s = map(R"({"mem": {"percent": "41.5", "used": 1000.9, "total": "2000"}})");
  EXPECT_EQ(s.ram_percent, 41.5);
  EXPECT_EQ(s.ram_used_bytes, 1000);  // integers truncate
  EXPECT_EQ(s.ram_total_bytes, 2000);
  // Each field that cannot be read falls back to zero by itself instead of failing the sample.
  Sample bad = map(R"({"mem": {"percent": null, "used": "12.5", "total": [1]}})");
  EXPECT_EQ(bad.ram_percent, 0.0);
  EXPECT_EQ(bad.ram_used_bytes, 0);  // not a plain integer
  EXPECT_EQ(bad.ram_total_bytes, 0);
}

// A list keeps only its objects. A map is either one row or a set of rows by name: with the name
// key, or with fields such as percent or total, it comes back whole as one row, while for "sda"
// and "sdb" the inner object is taken as it is and the plain 7 leaves a row holding just the name.
TEST(GlancesMap, PayloadRowsShapes) {
  struct Case {
    const char* payload;
    // Empty means that no name key is given, so a map entry whose value is not an object is
    // dropped: "sdb" then leaves no row.
    const char* name_key;
    const char* rows;
  } cases[] = {
      {"null", "", "[]"},
      {"5", "", "[]"},
      {R"([{"a":1}, 3, "x", {"b":2}])", "", R"([{"a":1},{"b":2}])"},
      {R"({"mnt_point": "/", "percent": 5})", "mnt_point", R"([{"mnt_point":"/","percent":5}])"},
      {R"({"percent": 5, "size": 9})", "", R"([{"percent":5,"size":9}])"},
      {R"({"total": 5})", "pid", R"([{"total":5}])"},
      {R"({"sda": {"x": 1}, "sdb": 7})", "disk_name", R"([{"x":1},{"disk_name":"sdb"}])"},
      {R"({"sda": {"x": 1}, "sdb": 7})", "", R"([{"x":1}])"},
      {R"({"k": 1})", "", "[]"},
      {R"({})", "pid", "[]"},
  };
  for (const auto& c : cases) {
    json::value p = J(c.payload);
    json::array got;
    for (auto& r : payload_rows(&p, c.name_key)) got.push_back(r);
    // Compared as text, so the order of rows and of the keys within a row has to match as well.
    EXPECT_EQ(dump_json(got), dump_json(J(c.rows))) << c.payload;
  }
  // if_contains gives a null pointer for an absent plugin, and that must read as no rows.
  EXPECT_TRUE(payload_rows(nullptr).empty());
}

TEST(GlancesMap, RootFileSystem) {
  const char* fs = R"({"fs": [{"mnt_point": "D:\\", "percent": 10, "size": 900},
                              {"mnt_point": "c:/", "percent": 20, "size": 100}]})";
  // The drive matches whatever its letter case and trailing slash: both "C:" and the form with a
  // backslash pick "c:/" at 20 percent, although D: is larger.
  EXPECT_EQ(map(fs, {}, "C:").disk_percent, 20.0);
  EXPECT_EQ(map(fs, {}, "C:\\").disk_percent, 20.0);
  EXPECT_EQ(map(fs, {}, "E:").disk_percent, 10.0);  // none matches: the largest
  EXPECT_EQ(map(fs).disk_percent, 10.0);           // no "/" elsewhere: the largest
  // An exact "/" wins over size: it is chosen with size 1 although /boot has size 5.
  EXPECT_EQ(map(R"({"fs": [{"mnt_point": "/boot", "percent": 3, "size": 5},
                           {"mnt_point": "/", "percent": 44, "size": 1}]})")
                .disk_percent,
            44.0);
  EXPECT_EQ(map(R"({"fs": [{"mnt_point": "/a", "percent": 3, "size": 5},
                           {"mnt_point": "/b", "percent": 4, "size": 5}]})")
                .disk_percent,
            3.0);  // the first of equals
  EXPECT_EQ(map(R"({"fs": []})").disk_percent, 0.0);
}

// Which rows were counted shows in the library rates: 1, 10, 100, 1000.
double read_rate(std::string_view names) {
  json::array rows;
  double rate = 1;
  std::istringstream in{std::string(names)};
  std::string n;
  while (in >> n) {
    rows.push_back(json::object{{"disk_name", n}, {"read_bytes_rate_per_sec", rate}});
    rate *= 10;
  }
  PluginPayloads p;
  p["diskio"] = rows;
  // No earlier counters are passed, so the figure can come only from the library rates in the
  // rows.
  return snapshot_from_glances(p, 1.0).first.disk_read_bps;
}

TEST(GlancesMap, PhysicalDisks) {
  EXPECT_EQ(read_rate("PhysicalDrive0 C:"), 1.0);
  // C: has rate 1 and the two drives 10 and 100. The sum 110 shows that drive names match in any
  // letter case and that the drive letter is left out wherever it stands in the list.
  EXPECT_EQ(read_rate("C: physicaldrive1 PHYSICALDRIVE2"), 110.0);
  // The rates are 1, 10 and 100, so 101 is sda plus sdb. Counting sda1 would count its traffic
  // twice, as the whole disk's counters include it.
  EXPECT_EQ(read_rate("sda sda1 sdb"), 101.0);
  EXPECT_EQ(read_rate("nvme0n1 nvme0n1p1 nvme0n1p2"), 1.0);
  // zram0 ends in a digit and is still counted, so a trailing digit alone must not mark a
  // partition.
  EXPECT_EQ(read_rate("vda zram0"), 11.0);
}

TEST(GlancesMap, DiskRates) {
  // Library rates win even on the first sample.
  auto [s, prev] = snapshot_from_glances(
      plugins(R"({"diskio": [{"disk_name": "sda", "read_bytes": 5000, "write_bytes": 100,
                              "read_bytes_rate_per_sec": 1000, "write_bytes_rate_per_sec": 0,
                              "busy_time": 50}]})"),
      10.0);
  EXPECT_EQ(s.disk_read_bps, 1000.0);
  EXPECT_EQ(s.disk_write_bps, 0.0);
  // Utilisation comes from the growth of the busy time, so a first sample has none to show even
  // though busy_time is 50.
  EXPECT_EQ(s.disk_util, 0.0);
  // The fields are the time, the bytes read, the bytes written and the busy time. They are
  // returned even when library rates were used, so the next call can work from them.
  EXPECT_EQ(prev, (DiskPrev{10.0, 5000, 100, 50}));
  // Without library rates the cumulative counters give them.
  auto [s2, prev2] = snapshot_from_glances(
      plugins(R"({"diskio": {"sda": {"disk_name": "sda", "read_bytes": 9000, "write_bytes": 2100,
                                     "read_time": 100, "write_time": 150},
                             "sda1": {"disk_name": "sda1", "read_bytes": 1}}})"),
      12.0, 0.0, {}, prev);
  // (9000 - 5000) bytes over 12.0 - 10.0 seconds is 2000 per second; for writes, (2100 - 100) / 2
  // is 1000.
  EXPECT_EQ(s2.disk_read_bps, 2000.0);
  EXPECT_EQ(s2.disk_write_bps, 1000.0);
  EXPECT_EQ(s2.disk_util, 10.0);  // 200 ms busy in 2 s
  // Without busy_time the busy counter is read_time plus write_time, 100 + 150. The partition sda1
  // must stay out here too, or the bytes read would be 9001.
  EXPECT_EQ(prev2, (DiskPrev{12.0, 9000, 2100, 250}));
}

TEST(GlancesMap, Processes) {
  Sample s = map(R"({"processlist": {"1234": {"pid": 1234, "name": "a", "cpu_percent": 5}}})");
  ASSERT_EQ(s.processes.size(), 1u);
  EXPECT_EQ(s.processes[0].name, "a");
  EXPECT_EQ(s.processes[0].cpu, 5.0);
  EXPECT_EQ(s.processes[0].status, "");

  // Six rows give four: pid 0 is dropped despite its 99 percent, and so is the pid that is not a
  // number. The numeric name 42 becomes text and the empty name becomes "?".
  Sample l = map(R"({"processlist": [
      {"pid": 1, "name": "", "cpu_percent": 1, "memory_info": [999]},
      {"pid": 0, "name": "idle", "cpu_percent": 99},
      {"pid": "x", "name": "bad"},
      {"pid": 7, "name": "b", "cpu_percent": 1, "memory_info": {"rss": 50}, "status": "sleeping"},
      {"pid": 8, "name": 42, "cpu_percent": 3.5},
      {"pid": 9, "name": "c", "cpu_percent": 1, "memory_info": {"rss": 50}}]})");
  ASSERT_EQ(l.processes.size(), 4u);
  EXPECT_EQ(l.processes[0].pid, 8);
  EXPECT_EQ(l.processes[0].name, "42");
  EXPECT_EQ(l.processes[1].pid, 7);  // ties: larger rss, then the library's order
  EXPECT_EQ(l.processes[1].status, "sleeping");
  EXPECT_EQ(l.processes[2].pid, 9);
  // Pid 1 ties with 7 and 9 on cpu, but its rss reads as 0 against their 50, so it comes last.
  EXPECT_EQ(l.processes[3].pid, 1);
  EXPECT_EQ(l.processes[3].name, "?");
  EXPECT_EQ(l.processes[3].rss, 0);  // memory_info as a list is not read

  json::array many;
  for (int i = 1; i <= 30; ++i) many.push_back(json::object{{"pid", i}, {"name", "p"}, {"cpu_percent", i}});
  PluginPayloads p;
  p["processlist"] = many;
  auto [m, prev] = snapshot_from_glances(p, 1.0, 3.5, {30, 2, 29});
  // Cpu equals the pid here, so the busiest 12 of 30 are pids 30 down to 19.
  ASSERT_EQ(m.processes.size(), 12u);
  EXPECT_EQ(m.processes[0].pid, 30);
  EXPECT_TRUE(m.processes[0].hung);
  EXPECT_TRUE(m.processes[1].hung);
  EXPECT_FALSE(m.processes[2].hung);
  // Pid 2 is not among the 12 kept processes, yet the list passes through whole and in the order
  // given.
  EXPECT_EQ(m.hung_pids, (std::vector<std::int64_t>{30, 2, 29}));
  EXPECT_EQ(m.idle_seconds, 3.5);
}

TEST(GlancesMap, Extras) {
  json::array gpus;
  for (int i = 0; i < 20; ++i) gpus.push_back(json::object{{"name", "g"}, {"proc", i}, {"fan", 1}});
  PluginPayloads p;
  p["gpu"] = gpus;
  p["sensors"] = J(R"([{"label": "Core 0", "type": "temperature_core", "unit": "C", "value": 50,
                        "warning": 90}, {"other": 1}])");
  p["load"] = J(R"({"cpucount": 4})");
  p["memswap"] = J(R"({"percent": 5, "used": 10, "total": 200, "sin": 1})");
  Sample s = snapshot_from_glances(p, 1.0).first;
  // Rows beyond the first eight are cut, and fields outside the known set, such as fan, are left
  // out of each row.
  ASSERT_EQ(s.extra.at("gpu").as_array().size(), 8u);
  EXPECT_EQ(dump_json(s.extra.at("gpu").as_array()[0]), R"({"name":"g","proc":0})");
  EXPECT_EQ(dump_json(s.extra.at("sensors")),
            R"([{"label":"Core 0","type":"temperature_core","unit":"C","value":50}])");
  // A load map that has fields but no known one leaves an empty entry, whereas the empty load map
  // further down leaves no entry.
  EXPECT_EQ(dump_json(s.extra.at("load")), "{}");
  EXPECT_EQ(dump_json(s.extra.at("memswap")), R"({"percent":5,"used":10,"total":200})");
  std::vector<std::string> keys;
  for (const auto& kv : s.extra) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"gpu", "sensors", "load", "memswap"}));

  Sample none = map(R"({"gpu": [{"fan": 1}], "sensors": [], "load": {}, "memswap": [1]})");
  EXPECT_TRUE(none.extra.empty());
}

// An exception escaping from map fails the test by itself, so the only explicit check is the cap
// of 12 processes. The cases include a pid of 1e300, which fits no 64-bit integer.
TEST(GlancesMap, NothingFailsOnOddShapes) {
  const char* cases[] = {
      R"({"cpu": null, "mem": 5, "fs": "x", "diskio": 7, "processlist": true, "gpu": {}, "sensors": null,
          "load": [], "memswap": "s"})",
      R"({"fs": [{"mnt_point": 5, "size": "big"}], "diskio": [{"disk_name": null}, {"disk_name": ""}],
          "processlist": [{"pid": 1e300, "cpu_percent": "nan"}, {"pid": -5}, {"pid": 3, "memory_info": {"rss": "12"}}]})",
  };
  for (const char* c : cases) {
    Sample s = map(c);
    EXPECT_LE(s.processes.size(), 12u);
  }
}

// --------------------------------------------------------- recorded payloads

json::value fixture(const std::string& name) {
  std::ifstream in(std::string(VEXMOOR_TEST_DIR) + "/collector/fixtures/glances3/" + name);
  std::stringstream ss;
  // If the file cannot be opened, nothing is copied and parsing the empty text throws, so a wrong
  // fixture name fails the test loudly.
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// The state gathers the disk deltas across calls, so round 1 must come before round 2 with the
// same state. Cpu is passed on as recorded, without normalise_glances3_cpu, which is why the test
// can compare with the total in the fixture.
PluginPayloads recorded(int round, Glances3DiskState& state) {
  PluginPayloads p;
  for (auto plugin : GLANCES_PLUGINS) {
    std::string name(plugin);
    json::value v = fixture(name + "_" + std::to_string(round) + ".json");
    if (name == "diskio") v = normalise_glances3_diskio(v, state);
    if (name == "processlist") v = normalise_glances3_processlist(v);
    p[name] = std::move(v);
  }
  return p;
}

TEST(GlancesMapRecorded, Glances33Payloads) {
  Glances3DiskState state;
  auto p1 = recorded(1, state);
  auto [s1, prev1] = snapshot_from_glances(p1, 1000.0);
  auto cpu = fixture("cpu_1.json").as_object();
  auto mem = fixture("mem_1.json").as_object();
  EXPECT_EQ(s1.cpu, cpu.at("total").to_number<double>());
  EXPECT_EQ(s1.ram_percent, mem.at("percent").to_number<double>());
  EXPECT_EQ(s1.ram_used_bytes, mem.at("used").to_number<std::int64_t>());
  EXPECT_EQ(s1.ram_total_bytes, mem.at("total").to_number<std::int64_t>());
  EXPECT_EQ(s1.disk_percent, fixture("fs_1.json").as_array()[0].at("percent").to_number<double>());
  const json::value root_fs = fixture("fs_1.json").as_array()[0];
  EXPECT_EQ(s1.system.disk_total_bytes, root_fs.at("size").to_number<std::int64_t>());
  EXPECT_EQ(s1.system.disk_free_bytes, root_fs.at("free").to_number<std::int64_t>());
  const json::value load = fixture("load_1.json");
  EXPECT_EQ(s1.system.load_1, load.at("min1").to_number<double>());
  EXPECT_EQ(s1.system.load_5, load.at("min5").to_number<double>());
  EXPECT_EQ(s1.system.load_15, load.at("min15").to_number<double>());
  EXPECT_EQ(s1.system.cores, load.at("cpucore").to_number<std::int64_t>());

  // Disk: Glances 3 deltas over its refresh time become the rates.
  double d_read = 0, d_write = 0;
  // Kept in a named variable because a loop directly over fixture(...).as_array() would refer into
  // a temporary that may already be gone.
  json::value disk1 = fixture("diskio_1.json");
  for (const auto& r : disk1.as_array()) {
    double since = r.at("time_since_update").to_number<double>();
    d_read += r.at("read_bytes").to_number<double>() / since;
    d_write += r.at("write_bytes").to_number<double>() / since;
  }
  EXPECT_NEAR(s1.disk_read_bps, d_read, 1e-6);
  EXPECT_NEAR(s1.disk_write_bps, d_write, 1e-6);

  // Processes: the busiest 12, words for states, rss from memory_info.
  ASSERT_EQ(s1.processes.size(), 12u);
  for (std::size_t i = 1; i < s1.processes.size(); ++i) {
    const auto& a = s1.processes[i - 1];
    const auto& b = s1.processes[i];
    // Equal cpu needs the larger rss first; equal rss as well is allowed.
    EXPECT_TRUE(a.cpu > b.cpu || (a.cpu == b.cpu && a.rss >= b.rss)) << i;
  }
  const auto& top = s1.processes[0];
  bool found = false;
  json::value procs1 = fixture("processlist_1.json");
  for (const auto& r : procs1.as_array()) {
    if (r.at("pid").as_int64() != top.pid) continue;
    found = true;
    EXPECT_EQ(top.name, r.at("name").as_string());
    EXPECT_EQ(top.cpu, r.at("cpu_percent").to_number<double>());
    // The fixture still has the Glances 3 list, whose first element is the rss, while the sample
    // was read from the normalised map.
    EXPECT_EQ(top.rss, r.at("memory_info").as_array()[0].as_int64());
  }
  EXPECT_TRUE(found);
  for (const auto& p : s1.processes) {
    EXPECT_FALSE(p.status.empty());
    EXPECT_GT(p.status.size(), 1u) << p.status;  // a word, not a letter
  }
  EXPECT_TRUE(s1.extra.contains("load"));
  EXPECT_TRUE(s1.extra.contains("memswap"));
  EXPECT_FALSE(s1.extra.contains("gpu"));  // this machine has none

  // Second round: cumulative counters grew by the second round's deltas.
  auto p2 = recorded(2, state);
  auto [s2, prev2] = snapshot_from_glances(p2, 1003.0, 0.0, {}, prev1);
  std::int64_t grown = 0;
  json::value disk2 = fixture("diskio_2.json");
  for (const auto& r : disk2.as_array()) grown += r.at("write_bytes").as_int64();
  EXPECT_EQ(prev2.write_bytes - prev1.write_bytes, grown);
  EXPECT_GT(s2.disk_write_bps, 1e6);  // the 64 MiB write between the rounds
}

}  // namespace
}  // namespace vexmoor::collector
