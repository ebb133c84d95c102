// The records of one sample of the machine and of its minute rollups: what
// the collectors produce and the sampling keeps, apart from the cards, chats
// and settings records so that the sensing side does not rebuild with them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "vexmoor/base/record_check.hpp"
#include "vexmoor/base/record_json.hpp"

namespace vexmoor {

struct ProcessSnap {
  std::int64_t pid = 0;
  std::string name;
  double cpu = 0.0;
  std::int64_t rss = 0;
  std::string status;
  bool hung = false;
  // The account it runs as and its command line (arguments joined by
  // spaces, cut at PROCESS_COMMAND_MAX bytes); empty where the system does
  // not tell.
  std::string user;
  std::string command;
  // Why no fix may touch it (the deny rules' words); empty when fixes may.
  std::string protection;
  static constexpr std::array<std::string_view, 2> required_fields{"pid", "name"};
};
BOOST_DESCRIBE_STRUCT(ProcessSnap, (), (pid, name, cpu, rss, status, hung, user, command,
                                        protection))

// The machine's absolute figures beside the percentages; 0 where the
// collector cannot tell (load averages on Windows, uptime under Glances).
struct SystemFigures {
  std::int64_t disk_total_bytes = 0;  // the file system of the system's root
  std::int64_t disk_free_bytes = 0;   // what an ordinary user may still write there
  std::int64_t cores = 0;             // logical processors
  double load_1 = 0.0;
  double load_5 = 0.0;
  double load_15 = 0.0;
  double uptime_s = 0.0;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(SystemFigures, (),
                      (disk_total_bytes, disk_free_bytes, cores, load_1, load_5, load_15,
                       uptime_s))

struct Sample {
  double ts = 0.0;
  double cpu = 0.0;
  double ram_percent = 0.0;
  std::int64_t ram_used_bytes = 0;
  std::int64_t ram_total_bytes = 0;
  double disk_percent = 0.0;
  double disk_read_bps = 0.0;
  double disk_write_bps = 0.0;
  double disk_util = 0.0;
  double idle_seconds = 0.0;
  SystemFigures system;
  std::vector<std::int64_t> hung_pids;
  std::vector<ProcessSnap> processes;
  // When `processes` was read: a collector that reads the process list less
  // often than the rest hands on an older list (0: with the sample).
  double processes_ts = 0.0;
  json::object extra;
  static constexpr std::array<std::string_view, 6> required_fields{
      "ts", "cpu", "ram_percent", "ram_used_bytes", "ram_total_bytes", "disk_percent"};
};
BOOST_DESCRIBE_STRUCT(Sample, (),
                      (ts, cpu, ram_percent, ram_used_bytes, ram_total_bytes, disk_percent,
                       disk_read_bps, disk_write_bps, disk_util, idle_seconds, system,
                       hung_pids, processes, processes_ts, extra))
using HealthSnapshot = Sample;

// "green", "yellow" or "red" for each gauge, by the levels at which the
// board itself starts to look closer.
struct GaugeLevels {
  std::string cpu = "green";
  std::string ram = "green";
  std::string disk = "green";
  std::string disk_busy = "green";
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(GaugeLevels, (), (cpu, ram, disk, disk_busy))

struct Gauges {
  double cpu = 0.0;
  double ram = 0.0;
  double disk = 0.0;
  double disk_busy = 0.0;
  double disk_read_bps = 0.0;
  double disk_write_bps = 0.0;
  std::int64_t ram_used_bytes = 0;
  std::int64_t ram_total_bytes = 0;
  SystemFigures system;
  GaugeLevels levels;
  static constexpr std::array<std::string_view, 3> required_fields{"cpu", "ram", "disk"};
};
BOOST_DESCRIBE_STRUCT(Gauges, (),
                      (cpu, ram, disk, disk_busy, disk_read_bps, disk_write_bps, ram_used_bytes,
                       ram_total_bytes, system, levels))

// A trigger whose hold window is filling: what the board watches before it
// opens a card. `kind` and `fingerprint` are those of the card it would
// open; `what` names the reading ("CPU 100 %", "python3 at 98 % of one
// core"); `held_s` is how long it has held so far and `needs_s` how long it
// must hold.
struct Watch {
  std::string kind;
  std::string fingerprint;
  std::string what;
  double value = 0.0;
  std::optional<std::int64_t> pid;
  std::optional<std::string> process;
  double held_s = 0.0;
  double needs_s = 0.0;
  static constexpr std::array<std::string_view, 5> required_fields{"kind", "fingerprint", "what",
                                                                   "held_s", "needs_s"};
};
BOOST_DESCRIBE_STRUCT(Watch, (), (kind, fingerprint, what, value, pid, process, held_s, needs_s))

// One process of a minute rollup's top list, as the `top_json` column holds
// it.
struct TopProcess {
  std::int64_t pid = 0;
  std::string name;
  double cpu = 0.0;
  std::int64_t rss = 0;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(TopProcess, (), (pid, name, cpu, rss))

// One minute rollup: the means of a window's samples and the top list of the
// sample that closed it, as the samples table keeps it (a measure stored as
// NULL reads back as NaN).
struct RollupMinute {
  double ts = 0.0;
  double cpu = 0.0;
  double ram_percent = 0.0;
  double ram_used = 0.0;
  double disk_percent = 0.0;
  double disk_read_bps = 0.0;
  double disk_write_bps = 0.0;
  double disk_util = 0.0;
  std::vector<TopProcess> top;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(RollupMinute, (),
                      (ts, cpu, ram_percent, ram_used, disk_percent, disk_read_bps,
                       disk_write_bps, disk_util, top))

VEXMOOR_CHECK_REQUIRED_FIELDS(SystemFigures);
VEXMOOR_CHECK_REQUIRED_FIELDS(GaugeLevels);
VEXMOOR_CHECK_REQUIRED_FIELDS(ProcessSnap);
VEXMOOR_CHECK_REQUIRED_FIELDS(TopProcess);
VEXMOOR_CHECK_REQUIRED_FIELDS(RollupMinute);
VEXMOOR_CHECK_REQUIRED_FIELDS(Sample);
VEXMOOR_CHECK_REQUIRED_FIELDS(Gauges);
VEXMOOR_CHECK_REQUIRED_FIELDS(Watch);

}  // namespace vexmoor
