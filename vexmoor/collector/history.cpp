/*
 * Builds the chart's series from two sources: single samples in the ring, or minute rollups
 * averaged into steps. A range found by history_range supplies the span and step, ring_points or
 * rollup_points turns the readings into points, same_hour_baseline adds the usual values, and
 * history_json writes both series out. NaN stands for an unknown measure all the way through and
 * becomes null only when the JSON is made.
 */
#include "vexmoor/collector/history.hpp"

#include <array>
#include <cmath>
#include <algorithm>
#include <limits>

#include "vexmoor/collector/baseline.hpp"
#include "vexmoor/collector/disk_io.hpp"
#include "vexmoor/collector/numeric.hpp"

namespace vexmoor::collector {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t BASELINE_MIN_READINGS = 4;

constexpr std::array<HistoryRange, 4> RANGES{{
    {"5m", 300, 1, true},
    {"1h", 3600, 60, false},
    {"24h", 86400, 60, false},
    // 14 days of minutes folded into 11-minute steps: 1,833 points.
    {"14d", BASELINE_DAYS * 86400.0, 660, false},
}};

// An unknown utilisation makes the result unknown, while an unknown transfer rate merely counts as
// 0.
double rollup_busy(const RollupMinute& r) {
  if (!std::isfinite(r.disk_util)) return NaN;
  return busy_percent(r.disk_util, std::isfinite(r.disk_read_bps) ? r.disk_read_bps : 0.0,
                      std::isfinite(r.disk_write_bps) ? r.disk_write_bps : 0.0);
}

// Skips unknown values in both the sum and the count, so 10, NaN and 20 average to 15. With
// nothing added the mean is NaN, not 0.
struct Mean {
  double sum = 0;
  int n = 0;
  void add(double v) {
    if (!std::isfinite(v)) return;
    sum += v;
    ++n;
  }
  double value() const { return n ? sum / n : NaN; }
};

double median_of_enough(std::vector<double>& v) {
  return v.size() < BASELINE_MIN_READINGS ? NaN : median(v);
}

json::value measure(double v) {
  if (!std::isfinite(v)) return nullptr;
  return py_round(v, 1);
}

json::array to_array(const std::vector<HistoryPoint>& points) {
  json::array a;
  a.reserve(points.size());
  for (const HistoryPoint& p : points)
    a.push_back(json::object{{"ts", py_round(p.ts, 3)},
                             {"cpu", measure(p.cpu)},
                             {"ram", measure(p.ram)},
                             {"disk_busy", measure(p.disk_busy)}});
  return a;
}

}  // namespace

std::optional<HistoryRange> history_range(std::string_view name) {
  for (const HistoryRange& r : RANGES)
    if (r.name == name) return r;
  return std::nullopt;
}

// The span is counted back from the newest sample and not from the clock: with the newest at 1000
// and a span of 300, samples from 700 on are kept.
std::vector<HistoryPoint> ring_points(const Ring& ring, const HistoryRange& range) {
  std::vector<HistoryPoint> out;
  if (ring.empty()) return out;
  const double from = ring.back().ts - range.span_s;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const CompactSample& s = ring[i];
    if (s.ts < from) continue;
    out.push_back({s.ts, s.cpu, s.ram_percent,
                   busy_percent(s.disk_util, s.disk_read_bps, s.disk_write_bps)});
  }
  // Over the limit, the points at the front go first, which are the oldest.
  if (out.size() > HISTORY_MAX_POINTS) out.erase(out.begin(), out.end() - HISTORY_MAX_POINTS);
  return out;
}

// Rows are expected in time order, because a step is closed as soon as a row of another step
// appears. With now at 1200 and steps of 660, a row at 600 falls in step 0 and one at 500 in step
// 1.
std::vector<HistoryPoint> rollup_points(const std::vector<RollupMinute>& rows,
                                        const HistoryRange& range, double now) {
  std::vector<HistoryPoint> out;
  const double from = now - range.span_s;
  std::int64_t bucket = std::numeric_limits<std::int64_t>::min();
  double last_ts = 0;
  Mean cpu, ram, busy;
  auto flush = [&] {
    // Before the first row there is nothing to emit. A step whose rows had no usable measure still
    // yields a point, with NaN in each measure.
    if (cpu.n + ram.n + busy.n == 0 && bucket == std::numeric_limits<std::int64_t>::min()) return;
    out.push_back({last_ts, cpu.value(), ram.value(), busy.value()});
    cpu = ram = busy = Mean{};
  };
  for (const RollupMinute& r : rows) {
    if (!std::isfinite(r.ts) || r.ts < from || r.ts > now) continue;
    // Steps counted back from now: the newest one ends at now.
    const auto b = static_cast<std::int64_t>(std::floor((now - r.ts) / range.step_s));
    // The flush must come before bucket and last_ts change, as it emits the previous step at the
    // time of its last row.
    if (b != bucket) {
      flush();
      bucket = b;
    }
    last_ts = r.ts;
    cpu.add(r.cpu);
    ram.add(r.ram_percent);
    busy.add(rollup_busy(r));
  }
  // No later row closes the last step, so it is emitted here.
  flush();
  if (out.size() > HISTORY_MAX_POINTS) out.erase(out.begin(), out.end() - HISTORY_MAX_POINTS);
  return out;
}

std::vector<HistoryPoint> same_hour_baseline(const std::vector<RollupMinute>& rows, double from,
                                             double to) {
  // Readings are grouped by hour of day and then by measure: 0 is cpu, 1 is ram and 2 is disk
  // busy. Each measure is filtered separately, so a row lacking one still counts for the others.
  std::array<std::array<std::vector<double>, 3>, 24> by_hour;
  for (const RollupMinute& r : rows) {
    const int h = utc_hour(r.ts);
    if (h < 0) continue;
    for (auto [i, v] : {std::pair{0, r.cpu}, {1, r.ram_percent}, {2, rollup_busy(r)}})
      if (std::isfinite(v)) by_hour[h][i].push_back(v);
  }
  std::array<std::array<double, 3>, 24> usual;
  bool any = false;
  for (int h = 0; h < 24; ++h)
    for (int i = 0; i < 3; ++i) {
      usual[h][i] = median_of_enough(by_hour[h][i]);
      any = any || std::isfinite(usual[h][i]);
    }
  std::vector<HistoryPoint> out;
  if (!any || !(to > from)) return out;
  for (double start = from; start < to;) {
    // Each piece ends at the next full hour or at `to`. From 5000 to 8000 the pieces are 5000 to
    // 7200 and 7200 to 8000, and the shared time 7200 draws the vertical edge.
    const double end = std::min(to, (std::floor(start / 3600.0) + 1.0) * 3600.0);
    const int h = utc_hour(start);
    if (h >= 0 && (std::isfinite(usual[h][0]) || std::isfinite(usual[h][1]) ||
                   std::isfinite(usual[h][2]))) {
      out.push_back({start, usual[h][0], usual[h][1], usual[h][2]});
      out.push_back({end, usual[h][0], usual[h][1], usual[h][2]});
    }
    start = end;
  }
  return out;
}

json::object history_json(const HistoryRange& range, const std::vector<HistoryPoint>& points,
                          const std::vector<HistoryPoint>& baseline) {
  return json::object{{"range", range.name},
                      {"step_s", range.step_s},
                      {"points", to_array(points)},
                      {"baseline", to_array(baseline)}};
}

}  // namespace vexmoor::collector
