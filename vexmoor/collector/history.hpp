// The board's recent history for the page's chart: the ring's last minutes
// or the minute rollups folded to at most HISTORY_MAX_POINTS points, with this
// machine's usual values for each hour of the day beside them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "vexmoor/base/record_json.hpp"
#include "vexmoor/base/sample_records.hpp"
#include "vexmoor/collector/triggers.hpp"

namespace vexmoor::collector {

inline constexpr std::size_t HISTORY_MAX_POINTS = 2000;

struct HistoryRange {
  std::string_view name;
  double span_s = 0;
  double step_s = 0;
  bool from_ring = false;  // one-second samples from the ring, not rollups
};

// "5m", "1h", "24h" or "14d"; none for anything else.
std::optional<HistoryRange> history_range(std::string_view name);
// The names accepted, for the refusal's text.
inline constexpr std::string_view HISTORY_RANGES_TEXT = "'5m', '1h', '24h' or '14d'";

// One point; NaN where no reading had the measure.
struct HistoryPoint {
  double ts = 0;
  double cpu = 0;
  double ram = 0;
  double disk_busy = 0;
};

// The ring's samples within the range's span of its newest one.
std::vector<HistoryPoint> ring_points(const Ring& ring, const HistoryRange& range);
// The rollups of [now - span, now], one point per step (the means of the rows
// in it, at the time of its last row); steps without rows are left out.
std::vector<HistoryPoint> rollup_points(const std::vector<RollupMinute>& rows,
                                        const HistoryRange& range, double now);
// The usual value of each measure for each UTC hour of [from, to]: the median
// of the rows of that hour of the day (at least 4 readings), as two points per
// hour (its start and end within the span) so it draws as steps. Hours
// without enough readings are left out; empty without any history.
std::vector<HistoryPoint> same_hour_baseline(const std::vector<RollupMinute>& rows, double from,
                                             double to);

// {"range", "step_s", "points": [{ts, cpu, ram, disk_busy}], "baseline": [...]};
// measures rounded to 0.1, unknown ones null.
json::object history_json(const HistoryRange& range, const std::vector<HistoryPoint>& points,
                          const std::vector<HistoryPoint>& baseline);

}  // namespace vexmoor::collector
