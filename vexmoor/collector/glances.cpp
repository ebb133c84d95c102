/*
 * Produces samples from a plugin reader and keeps the state that one reading cannot supply. Each
 * take() reads the plugins, maps them together with the previous disk counters, and stores the new
 * counters for the next call. It also recognises a process list handed out again, so that the list
 * keeps the time when it was new.
 */
#include "vexmoor/collector/glances.hpp"
#include "vexmoor/base/sample_records.hpp"
#include "vexmoor/base/ids.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "vexmoor/collector/windows.hpp"
#include "vexmoor/platform/time.hpp"

namespace vexmoor::collector {

namespace {
std::unique_ptr<PluginReader> live_reader() {
  // Checked at construction, so that default_collector() can fall back at once and not at the
  // first reading.
  if (find_program("glances").empty()) throw std::runtime_error("glances is not installed");
  return std::make_unique<LiveGlancesReader>();
}
}  // namespace

GlancesCollector::GlancesCollector() : reader_(live_reader()) {}

GlancesCollector::GlancesCollector(std::unique_ptr<PluginReader> reader)
    : reader_(reader ? std::move(reader) : live_reader()) {}

Sample GlancesCollector::take() {
  // If this throws, the disk counters and the last list stay as they were, and the next good
  // reading spans the longer interval.
  PluginPayloads plugins = reader_->read();
  double ts = unix_now();
  auto [sample, prev] = snapshot_from_glances(plugins, ts, seconds_since_input(), hung_pids(),
                                              disk_prev_, system_drive());
  disk_prev_ = prev;
  sample.system.uptime_s = platform::uptime_seconds();
  // A refreshed list never comes back identical to the figure: measured CPU
  // shares and resident sizes move.
  auto same = [](const ProcessSnap& a, const ProcessSnap& b) {
    return a.pid == b.pid && a.cpu == b.cpu && a.rss == b.rss;
  };
  // An empty list is never a repeat, and the four-iterator std::equal also rejects lists of
  // different lengths.
  const bool repeated = processes_ts_ > 0 && !sample.processes.empty() &&
                        std::equal(sample.processes.begin(), sample.processes.end(),
                                   last_processes_.begin(), last_processes_.end(), same);
  if (!repeated) {
    processes_ts_ = ts;
    last_processes_ = sample.processes;
  }
  sample.processes_ts = processes_ts_;
  // A structured binding is not moved implicitly on return; without std::move the sample would be
  // copied.
  return std::move(sample);
}

}  // namespace vexmoor::collector
