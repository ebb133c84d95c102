// Everything sensing offers, in one include.
#pragma once

#include "vexmoor/collector/baseline.hpp"
#include "vexmoor/collector/disk_io.hpp"
#include "vexmoor/collector/factory.hpp"
#include "vexmoor/collector/glances.hpp"
#include "vexmoor/collector/port.hpp"
#include "vexmoor/collector/sampler.hpp"
#include "vexmoor/collector/triggers.hpp"
#include "vexmoor/collector/windows.hpp"

namespace vexmoor::collector {
// The collector contract's name for a Sample.
using HealthSnapshot = vexmoor::HealthSnapshot;
}  // namespace vexmoor::collector
