// Minute rollups and the comparison of now with this machine's history.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vexmoor/base/models.hpp"

namespace vexmoor::collector {

inline constexpr int BASELINE_DAYS = 14;

// The first five processes of a sample as [{pid, name, cpu, rss}, ...].
json::array top_payload(const Sample& sample);

// Folds per-second samples into one rollup per window.
class RollupBuffer {
 public:
  explicit RollupBuffer(double window_s = 60.0);

  // Counts the sample; when it closes the window returns the rollup
  // {ts, cpu, ram_percent, ram_used, disk_percent, disk_read_bps,
  //  disk_write_bps, disk_util, top} and starts the next window at its ts.
  std::optional<json::object> add(const Sample& sample);

  double window_s() const { return window_s_; }
  int count() const { return n_; }

 private:
  double window_s_;
  std::optional<double> start_;
  int n_ = 0;
  double cpu_ = 0, ram_percent_ = 0, ram_used_ = 0, disk_percent_ = 0, read_ = 0, write_ = 0,
         util_ = 0;
  json::array last_top_;
};

// Rows with ts >= t, oldest first, each a map of the samples columns with
// `top` parsed (the store's samples_since).
using SamplesSince = std::function<std::vector<json::object>(double)>;

// The sample against the usual values of the last 14 days: {samples_kept,
// same_hour_samples, cpu_now, cpu_usual, cpu_unusual, ram_now, ram_usual,
// ram_unusual, disk_now, disk_usual, disk_unusual, disk_busy_now,
// disk_busy_usual, disk_busy_unusual, disk_read_mbps, disk_write_mbps,
// usual_hot_processes, window_days, generated_at}. `now` is generated_at
// (default: the wall clock).
json::object compare_baseline(const SamplesSince& samples_since, const Sample& sample,
                              std::optional<double> now = std::nullopt);

}  // namespace vexmoor::collector
