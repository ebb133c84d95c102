#include "vexmoor/collector/glances.hpp"
#include "vexmoor/base/sample_records.hpp"
#include "vexmoor/base/ids.hpp"

#include <chrono>
#include <stdexcept>

#include "vexmoor/collector/windows.hpp"
#include "vexmoor/platform/time.hpp"

namespace vexmoor::collector {

namespace {
std::unique_ptr<PluginReader> live_reader() {
  if (find_program("glances").empty()) throw std::runtime_error("glances is not installed");
  return std::make_unique<LiveGlancesReader>();
}
}  // namespace

GlancesCollector::GlancesCollector() : reader_(live_reader()) {}

GlancesCollector::GlancesCollector(std::unique_ptr<PluginReader> reader)
    : reader_(reader ? std::move(reader) : live_reader()) {}

Sample GlancesCollector::take() {
  PluginPayloads plugins = reader_->read();
  double ts = unix_now();
  auto [sample, prev] = snapshot_from_glances(plugins, ts, seconds_since_input(), hung_pids(),
                                              disk_prev_, system_drive());
  disk_prev_ = prev;
  sample.system.uptime_s = platform::uptime_seconds();
  return std::move(sample);
}

}  // namespace vexmoor::collector
