/*
 * Turns cumulative disk counters into rates and a load percentage. A row is first reduced to busy
 * milliseconds, then throughput() compares the totals with the previous reading and returns the
 * new one for the caller to pass in next time. Nothing is stored here, and odd counters end in
 * zero or a limit instead of an overflow.
 */
#include "vexmoor/collector/disk_io.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vexmoor/collector/numeric.hpp"

namespace vexmoor::collector {

namespace {
// Casting a double outside the 64-bit range is undefined, so values near the limit (about
// 9.22e18), infinities and NaN become 0.
std::int64_t ms(double d) {
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<std::int64_t>(d);
}
}  // namespace

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // Only operands of the same sign can overflow, so the sign of b tells which limit was passed.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t busy_ms(const DiskTimes& row) {
  if (row.busy_time) return ms(*row.busy_time);
  return sat_add(ms(row.read_time), ms(row.write_time));
}

std::int64_t busy_ms(const json::object& row) {
  if (auto it = row.find("busy_time"); it != row.end() && !it->value().is_null())
    return lenient_int(&it->value());
  return sat_add(lenient_int(row.if_contains("read_time")),
                 lenient_int(row.if_contains("write_time")));
}

Throughput throughput(const std::optional<DiskPrev>& prev, double ts, std::int64_t read_bytes,
                      std::int64_t write_bytes, std::int64_t busy) {
  Throughput out;
  out.prev = DiskPrev{ts, read_bytes, write_bytes, busy};
  if (!prev) return out;
  // A clock that stood still or went back would give a zero or negative divisor; one microsecond
  // is the least interval.
  double dt = std::max(ts - prev->ts, 0.000001);
  auto diff = [](std::int64_t a, std::int64_t b) {
    return static_cast<double>(a) - static_cast<double>(b);
  };
  // Counters that restarted give a negative difference, which is reported as 0.
  out.read_bps = std::max(diff(read_bytes, prev->read_bytes) / dt, 0.0);
  out.write_bps = std::max(diff(write_bytes, prev->write_bytes) / dt, 0.0);
  // Milliseconds over seconds times 10 is already a percentage: 500 ms busy in 2 s is 500 / 20 =
  // 25 %.
  out.busy_percent = std::clamp(diff(busy, prev->busy_ms) / (dt * 10.0), 0.0, 100.0);
  if (std::isnan(out.busy_percent)) out.busy_percent = 0.0;
  return out;
}

double busy_percent(double util, double read_bps, double write_bps) {
  if (util > 1.0) return std::min(util, 100.0);
  double combined = (read_bps > 0 ? read_bps : 0.0) + (write_bps > 0 ? write_bps : 0.0);
  if (combined <= 0.0) return 0.0;
  // 78643200 bytes/s, half the ceiling, gives 50 %.
  return std::min(combined / BUSY_THROUGHPUT_CEILING_BPS * 100.0, 100.0);
}

}  // namespace vexmoor::collector
