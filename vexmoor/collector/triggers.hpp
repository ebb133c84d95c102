// Trigger detection and the load trend over the ring of recent samples.
//
// Pure computation: the current time is passed in (callers pass the newest
// sample's ts) and the only state is the MemoryTracker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmoor/base/sample_records.hpp"
#include "vexmoor/collector/compact_sample.hpp"

namespace vexmoor::collector {

inline constexpr double SPIKE_LOOKBACK_S = 40.0;
inline constexpr double SPIKE_HOLD_S = 60.0;
inline constexpr double SPIKE_HOLD_COVERAGE = 0.7;
inline constexpr double SPIKE_DELTA = 25.0;
inline constexpr double SPIKE_MIN = 45.0;
inline constexpr double SUSTAIN_SECONDS = 90.0;
inline constexpr double SUSTAIN_LEVEL = 85.0;
inline constexpr double SUSTAIN_COVERAGE = 0.7;
inline constexpr double MEM_HOG_SECONDS = 180.0;
inline constexpr std::int64_t MEM_HOG_BYTES = 1610612736;
inline constexpr double MEM_HOG_RAM_FRAC = 0.15;
inline constexpr double SLOW_CPU = 60.0;
inline constexpr double SLOW_DISK_UTIL = 70.0;
inline constexpr double SLOW_IDLE_MAX = 45.0;
inline constexpr double SLOW_SECONDS = 60.0;
inline constexpr double DISK_FULL_PERCENT = 92.0;
// Disk space the baseline already calls unusual, short of full.
inline constexpr double DISK_UNUSUAL_PERCENT = 90.0;
inline constexpr double HIGH_CPU = 80.0;
// One process busy on one core, whatever the number of cores: percent of
// one core (process figures are per core) and the time it must hold.
inline constexpr double CORE_HOG_CPU = 90.0;
inline constexpr double CORE_HOG_SECONDS = 180.0;

// The ring of recent samples, oldest first, at most RING_MAX of them.
using Ring = SampleRing;

struct TriggerEvent {
  std::string kind;
  std::string detail;
  std::string fingerprint;
  std::optional<std::int64_t> pid;
  std::optional<std::string> process;
  static constexpr std::array<std::string_view, 3> required_fields{"kind", "detail",
                                                                   "fingerprint"};
  bool operator==(const TriggerEvent&) const = default;
};
BOOST_DESCRIBE_STRUCT(TriggerEvent, (), (kind, detail, fingerprint, pid, process))
VEXMOOR_CHECK_REQUIRED_FIELDS(TriggerEvent);

// Per-process resident-size history, ids in first-added order. Rows keep
// interned names and sit in buffers that are reused from tick to tick.
class MemoryTracker {
 public:
  struct Row {
    double ts = 0.0;
    std::int64_t rss = 0;
    Name name;
  };
  // One id's rows, oldest first: appended at the back, dropped from the
  // front without moving the rest each time.
  class Rows {
   public:
    std::size_t size() const { return buf_.size() - head_; }
    bool empty() const { return size() == 0; }
    const Row& operator[](std::size_t i) const { return buf_[head_ + i]; }
    const Row& front() const { return buf_[head_]; }
    const Row& back() const { return buf_.back(); }
    const Row* begin() const { return buf_.data() + head_; }
    const Row* end() const { return buf_.data() + buf_.size(); }
    void push_back(Row r);
    // Drops every row older than `cutoff`.
    void drop_before(double cutoff);

   private:
    std::vector<Row> buf_;
    std::size_t head_ = 0;
  };
  struct Entry {
    std::int64_t pid = 0;
    Rows rows;
  };

  // Appends the sample's processes and forgets rows older than 210 s.
  void update(const Sample& sample);
  void update(const CompactSample& sample);
  // Processes that held at least the hog floor for MEM_HOG_SECONDS.
  std::vector<TriggerEvent> hogs(const Sample& sample) const;
  std::vector<TriggerEvent> hogs(const CompactSample& sample) const;

  const std::vector<Entry>& history() const { return history_; }

 private:
  template <class S>
  void update_from(const S& sample);
  std::vector<TriggerEvent> hogs_at(double ts, std::int64_t ram_total_bytes) const;

  std::vector<Entry> history_;
  std::vector<char> touched_;  // scratch of update, kept for its capacity
};

// Length in seconds of the unbroken run of samples with `attr` >= threshold
// that reaches the newest sample at or before `now` (none: no limit). `attr`
// is "cpu", "ram_percent" or "disk_util" (other names throw
// std::invalid_argument).
double elevated_seconds(const Ring& ring, std::string_view attr, double threshold,
                        std::optional<double> now = std::nullopt);

// The same run for "process `pid` is listed with CPU >= min_cpu".
double process_hot_seconds(const Ring& ring, std::int64_t pid, std::optional<double> now,
                           double min_cpu = SPIKE_MIN);

// A process that kept one core busy: its mean share of one core over the
// hold and its name as sampled.
struct CoreHog {
  std::int64_t pid = 0;
  std::string name;
  double cpu = 0.0;
};

// The processes of the newest sample at or before `now` that were listed in
// every sample of the last CORE_HOG_SECONDS (and in one at least that old)
// and averaged at least CORE_HOG_CPU % of one core there, in sample order.
std::vector<CoreHog> core_hogs(const Ring& ring, std::optional<double> now = std::nullopt);

// "python3 has kept one core busy for 3 minutes."
std::string core_hog_detail(std::string_view name);

// Events in the order: spikes, sustained loads, core hogs, memory hogs, slow, hung;
// one per fingerprint. `now` defaults to the newest sample's ts.
std::vector<TriggerEvent> detect_triggers(const Ring& ring, const MemoryTracker& tracker,
                                          std::optional<double> now = std::nullopt);

// The triggers whose hold window is filling at `now` (default: the newest
// sample's ts): a level, a process on one core, a process's memory or a slow
// machine that already holds but not yet for as long as its trigger needs.
// Nearest to a card first; one per fingerprint. A burst that its spike would
// not count (no rise over the level before it) is left out.
std::vector<Watch> watching(const Ring& ring, const MemoryTracker& tracker,
                            std::optional<double> now = std::nullopt);

// Whether the periodic health check should investigate. `sample` is the
// newest sample or null; `now` defaults to its ts.
bool should_run_heartbeat(const Ring& ring, const MemoryTracker& tracker, const Sample* sample,
                          std::optional<double> now = std::nullopt);
bool should_run_heartbeat(const Ring& ring, const MemoryTracker& tracker,
                          const CompactSample* sample, std::optional<double> now = std::nullopt);
bool should_run_heartbeat(const Ring& ring, const MemoryTracker& tracker,
                          const std::optional<Sample>& sample,
                          std::optional<double> now = std::nullopt);

// How long CPU, memory, disk and the top process stayed high, against the
// grace time: {cpu_high_for_s, ram_high_for_s, disk_busy_for_s, top_process,
// grace_seconds, note}.
json::object load_trend(const Ring& ring, std::optional<double> now = std::nullopt);

}  // namespace vexmoor::collector
