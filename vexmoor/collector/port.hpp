// The collector contract: one Sample per call.
#pragma once

#include "vexmoor/base/sample_records.hpp"

namespace vexmoor::collector {

// Produces one health sample per call. Readings a platform lacks stay at zero;
// a general failure throws and the caller skips that tick. `ts` is the wall
// clock of the reading, `processes` holds at most 12 entries busiest first,
// and `hung_pids` never holds the board's own process id.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual Sample take() = 0;
};

}  // namespace vexmoor::collector
