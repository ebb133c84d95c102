#include "vexmoor/collector/glances.hpp"

#include <chrono>
#include <stdexcept>

#include "vexmoor/collector/windows.hpp"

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
  using namespace std::chrono;
  double ts = duration<double>(system_clock::now().time_since_epoch()).count();
  auto [sample, prev] = snapshot_from_glances(plugins, ts, seconds_since_input(), hung_pids(),
                                              disk_prev_, system_drive());
  disk_prev_ = prev;
  return std::move(sample);
}

}  // namespace vexmoor::collector
