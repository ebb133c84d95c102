// Disk-throughput arithmetic shared by both collectors.
#pragma once

#include <cstdint>
#include <optional>

#include "vexmoor/base/record_json.hpp"

namespace vexmoor::collector {

// Full speed assumed for a laptop solid-state disk: 150 MiB/s.
inline constexpr double BUSY_THROUGHPUT_CEILING_BPS = 157286400.0;

// The previous cumulative disk reading.
struct DiskPrev {
  double ts = 0.0;
  std::int64_t read_bytes = 0;
  std::int64_t write_bytes = 0;
  std::int64_t busy_ms = 0;
  bool operator==(const DiskPrev&) const = default;
};

// A counters row as a record: busy_time when the platform has it, else the
// read and write times (all milliseconds).
struct DiskTimes {
  std::optional<double> busy_time;
  double read_time = 0.0;
  double write_time = 0.0;
};

// Busy milliseconds of a row: `busy_time` when present (zero included), else
// `read_time` + `write_time`; missing or non-numeric values count as 0.
std::int64_t busy_ms(const DiskTimes& row);
std::int64_t busy_ms(const json::object& row);

// a + b, saturating instead of overflowing on absurd counters.
std::int64_t sat_add(std::int64_t a, std::int64_t b);

struct Throughput {
  double read_bps = 0.0;
  double write_bps = 0.0;
  double busy_percent = 0.0;
  DiskPrev prev;
};

// Rates since `prev` (none: zeros) and the new previous reading.
Throughput throughput(const std::optional<DiskPrev>& prev, double ts, std::int64_t read_bytes,
                      std::int64_t write_bytes, std::int64_t busy);

// The one disk-load percentage (0-100): the busy time when it says more than
// 1 %, else the throughput against BUSY_THROUGHPUT_CEILING_BPS.
double busy_percent(double util, double read_bps, double write_bps);

}  // namespace vexmoor::collector
