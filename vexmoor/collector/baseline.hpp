// Minute rollups and the comparison of now with this machine's history.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vexmoor/base/sample_records.hpp"

namespace vexmoor::collector {

inline constexpr int BASELINE_DAYS = 14;

// The first five processes of a sample, as a rollup's top list keeps them.
std::vector<TopProcess> top_payload(const Sample& sample);

// The hour of the day (UTC) of a unix time; -1 when it has none.
int utc_hour(double ts);
// The median of the values (sorts them); the values must not be empty.
double median(std::vector<double>& values);

// Folds per-second samples into one rollup per window.
class RollupBuffer {
 public:
  explicit RollupBuffer(double window_s = 60.0);

  // Counts the sample; when it closes the window returns the rollup (the
  // window's means, `ts` and `top` of the closing sample) and starts the next
  // window at its ts.
  std::optional<RollupMinute> add(const Sample& sample);

  double window_s() const { return window_s_; }
  int count() const { return n_; }

 private:
  double window_s_;
  std::optional<double> start_;
  int n_ = 0;
  double cpu_ = 0, ram_percent_ = 0, ram_used_ = 0, disk_percent_ = 0, read_ = 0, write_ = 0,
         util_ = 0;
  std::vector<TopProcess> last_top_;
};

// Rollups with ts >= t, oldest first (the store's samples_since).
using SamplesSince = std::function<std::vector<RollupMinute>(double)>;

// The sample against the usual values of the last 14 days: {samples_kept,
// same_hour_samples, cpu_now, cpu_usual, cpu_unusual, ram_now, ram_usual,
// ram_unusual, disk_now, disk_usual, disk_unusual, disk_busy_now,
// disk_busy_usual, disk_busy_unusual, disk_read_mbps, disk_write_mbps,
// usual_hot_processes, window_days, generated_at}. `now` is generated_at
// (default: the wall clock).
json::object compare_baseline(const SamplesSince& samples_since, const Sample& sample,
                              std::optional<double> now = std::nullopt);

}  // namespace vexmoor::collector
