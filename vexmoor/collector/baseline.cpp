/*
 * Condenses a stream of samples into averaged rollups and judges a current sample against stored
 * ones. RollupBuffer keeps running sums and gives out a rollup when its window closes; storing it
 * is the caller's job. compare_baseline reads such rollups back through a callback, takes medians
 * per measure and adds flags, rates and the names often on top. The two halves share no state
 * beyond the rollup record.
 */
#include "vexmoor/collector/baseline.hpp"
#include "vexmoor/base/sample_records.hpp"
#include "vexmoor/base/ids.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>

#include "vexmoor/collector/numeric.hpp"
#include "vexmoor/collector/triggers.hpp"
#include "vexmoor/platform/time.hpp"

namespace vexmoor::collector {

// Takes the first five in the order the sample lists them, without sorting, so the sample must
// already have its top processes in front.
std::vector<TopProcess> top_payload(const Sample& sample) {
  std::size_t n = std::min<std::size_t>(sample.processes.size(), 5);
  std::vector<TopProcess> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ProcessSnap& p = sample.processes[i];
    out.push_back(TopProcess{p.pid, p.name, p.cpu, p.rss});
  }
  return out;
}

RollupBuffer::RollupBuffer(double window_s) : window_s_(window_s) {}

// The closing sample counts in the window it closes, and only its time carries over. With a 60 s
// window and samples at 0, 1, 2 and so on, the first rollup averages 61 samples (0 to 60) and the
// next one 60 (61 to 120).
std::optional<RollupMinute> RollupBuffer::add(const Sample& s) {
  if (!start_) start_ = s.ts;
  ++n_;
  cpu_ += s.cpu;
  ram_percent_ += s.ram_percent;
  ram_used_ += static_cast<double>(s.ram_used_bytes);
  disk_percent_ += s.disk_percent;
  read_ += s.disk_read_bps;
  write_ += s.disk_write_bps;
  util_ += s.disk_util;
  // Overwritten in place: this runs every second, the window closes once a
  // minute.
  std::size_t top_n = std::min<std::size_t>(s.processes.size(), 5);
  last_top_.resize(top_n);
  for (std::size_t i = 0; i < top_n; ++i) {
    const ProcessSnap& p = s.processes[i];
    TopProcess& t = last_top_[i];
    t.pid = p.pid;
    t.name.assign(p.name);
    t.cpu = p.cpu;
    t.rss = p.rss;
  }
  if (s.ts - *start_ < window_s_) return std::nullopt;

  // `n_` is at least 1 here, as this sample has already been counted.
  double n = static_cast<double>(std::max(n_, 1));
  RollupMinute r;
  r.ts = s.ts;
  r.cpu = cpu_ / n;
  r.ram_percent = ram_percent_ / n;
  r.ram_used = ram_used_ / n;
  r.disk_percent = disk_percent_ / n;
  r.disk_read_bps = read_ / n;
  r.disk_write_bps = write_ / n;
  r.disk_util = util_ / n;
  r.top = last_top_;
  // The next window is measured from this sample, not from the next one to arrive, so there is no
  // gap between windows.
  start_ = s.ts;
  n_ = 0;
  cpu_ = ram_percent_ = ram_used_ = disk_percent_ = read_ = write_ = util_ = 0.0;
  last_top_.clear();
  return r;
}

int utc_hour(double ts) {
  // Must precede the cast: converting NaN or infinity to an integer is undefined.
  if (!std::isfinite(ts)) return -1;
  // Rounds down also before 1970: -0.5 becomes -1, in the previous day, where a bare cast would
  // give 0.
  std::time_t t = static_cast<std::time_t>(std::floor(ts));
  std::tm tm{};
  if (!platform::utc_time(t, tm)) return -1;
  return tm.tm_hour;
}

// For 9, 1, 5, 3 the sorted middle pair is 3 and 5, giving 4. NaN would break the ordering that
// sort relies on, so `usual` filters it out first.
double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

namespace {

// The usual value of one measure: the median of the same-hour rows when
// there are at least 4 values, else of all rows; the current value when no
// row has one. NULL columns read as NaN and are skipped.
double usual(const std::vector<const RollupMinute*>& same_hour,
             const std::vector<RollupMinute>& rows, double RollupMinute::*measure,
             double current) {
  std::vector<double> vals;
  for (const RollupMinute* r : same_hour)
    if (std::isfinite(r->*measure)) vals.push_back(r->*measure);
  if (vals.size() < 4) {
    // Dropped first because `rows` contains the same-hour rows too, and they would otherwise count
    // twice.
    vals.clear();
    for (const RollupMinute& r : rows)
      if (std::isfinite(r.*measure)) vals.push_back(r.*measure);
  }
  if (vals.empty()) return current;
  return median(vals);
}

}  // namespace

// Without a callback or stored rows, each usual value equals the current one, so the CPU and RAM
// flags stay false. The two disk flags use fixed limits and can still be set.
json::object compare_baseline(const SamplesSince& samples_since, const Sample& sample,
                              std::optional<double> now) {
  std::vector<RollupMinute> rows =
      samples_since ? samples_since(sample.ts - BASELINE_DAYS * 86400.0)
                    : std::vector<RollupMinute>{};
  int hour = utc_hour(sample.ts);
  // Holds pointers into `rows`, which must therefore not change size while these are in use.
  std::vector<const RollupMinute*> same_hour;
  for (const RollupMinute& r : rows)
    if (std::isfinite(r.ts) && utc_hour(r.ts) == hour) same_hour.push_back(&r);
  double cpu_usual = usual(same_hour, rows, &RollupMinute::cpu, sample.cpu);
  double ram_usual = usual(same_hour, rows, &RollupMinute::ram_percent, sample.ram_percent);
  double disk_usual = usual(same_hour, rows, &RollupMinute::disk_percent, sample.disk_percent);
  double busy_usual = usual(same_hour, rows, &RollupMinute::disk_util, sample.disk_util);
  // Now and usual are the same measure: the busy time the rollups store.
  double busy_now = sample.disk_util;

  // Names usually on top, over the newest 240 rows.
  std::vector<std::pair<std::string, int>> counts;
  // Rows come oldest first, so the newest are at the end: of 300 rows, counting starts at index
  // 60.
  std::size_t first = rows.size() > 240 ? rows.size() - 240 : 0;
  for (std::size_t i = first; i < rows.size(); ++i) {
    for (const TopProcess& p : rows[i].top) {
      if (p.name.empty()) continue;
      auto it = std::find_if(counts.begin(), counts.end(),
                             [&](const auto& c) { return c.first == p.name; });
      if (it == counts.end()) counts.emplace_back(p.name, 1);
      else ++it->second;
    }
  }
  // The stable sort leaves names with equal counts in the order they were first seen.
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  json::array hot;
  for (std::size_t i = 0; i < counts.size() && i < 8; ++i) hot.emplace_back(counts[i].first);

  json::object out;
  out["samples_kept"] = static_cast<std::int64_t>(rows.size());
  out["same_hour_samples"] = static_cast<std::int64_t>(same_hour.size());
  out["cpu_now"] = sample.cpu;
  out["cpu_usual"] = py_round(cpu_usual, 1);
  // Both conditions must hold. With a usual value of 20, a reading of 48 passes the first limit
  // (45) but not the second, while 52 is flagged. The comparison uses the unrounded median.
  out["cpu_unusual"] = sample.cpu >= cpu_usual + 25.0 && sample.cpu >= 50.0;
  out["ram_now"] = sample.ram_percent;
  out["ram_usual"] = py_round(ram_usual, 1);
  // With a usual value of 60, 74 is not flagged and 75 is.
  out["ram_unusual"] = sample.ram_percent >= ram_usual + 15.0 && sample.ram_percent >= 70.0;
  out["disk_now"] = sample.disk_percent;
  out["disk_usual"] = py_round(disk_usual, 1);
  out["disk_unusual"] = sample.disk_percent >= DISK_UNUSUAL_PERCENT;
  out["disk_busy_now"] = py_round(busy_now, 1);
  out["disk_busy_usual"] = py_round(busy_usual, 1);
  out["disk_busy_unusual"] = busy_now >= 70.0;
  // Divides by 2^20, so a rate of 5242880 is reported as 5.0.
  out["disk_read_mbps"] = py_round(sample.disk_read_bps / 1048576.0, 2);
  out["disk_write_mbps"] = py_round(sample.disk_write_bps / 1048576.0, 2);
  out["usual_hot_processes"] = std::move(hot);
  out["window_days"] = BASELINE_DAYS;
  out["generated_at"] = now ? *now : unix_now();
  return out;
}

}  // namespace vexmoor::collector
