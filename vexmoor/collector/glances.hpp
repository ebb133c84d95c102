// The collector over Glances' statistics.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "vexmoor/collector/disk_io.hpp"
#include "vexmoor/collector/glances_source.hpp"
#include "vexmoor/collector/port.hpp"

namespace vexmoor::collector {

class GlancesCollector : public Collector {
 public:
  // Default reader: a LiveGlancesReader. Throws std::runtime_error when no
  // `glances` program is on the PATH.
  GlancesCollector();
  explicit GlancesCollector(std::unique_ptr<PluginReader> reader);

  Sample take() override;

 private:
  std::unique_ptr<PluginReader> reader_;
  std::optional<DiskPrev> disk_prev_;
  // The last process list and when it was new: Glances hands out the same
  // list until its slower process refresh comes round.
  std::vector<ProcessSnap> last_processes_;
  double processes_ts_ = 0.0;
};

}  // namespace vexmoor::collector
