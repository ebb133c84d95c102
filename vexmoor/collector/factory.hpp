// Picks the collector from a preference or VEXMOOR_COLLECTOR.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "vexmoor/collector/port.hpp"

namespace vexmoor::collector {

// The choice word that selects the Sampler (operating-system statistics).
inline constexpr std::string_view NATIVE_COLLECTOR = "native";
// The choice word of the Glances collector.
inline constexpr std::string_view GLANCES_COLLECTOR = "glances";

using CollectorFactory = std::function<std::unique_ptr<Collector>()>;

// Options passed by name; empty factories mean the plain constructors.
struct CollectorChoice {
  std::string_view prefer;
  CollectorFactory glances_factory;
  CollectorFactory sampler_factory;
};

// The choice word when none is given: "native" where the system counters
// are the system's statistics (Windows, which comes without Glances), else
// "glances".
std::string_view default_collector_word();

// The choice is `prefer` when non-empty, else VEXMOOR_COLLECTOR when
// non-empty, else default_collector_word(); the chosen text is then trimmed
// and lower-cased. "native" builds a Sampler; anything else a
// GlancesCollector, falling back to a Sampler when that construction fails
// in any way. Throws std::runtime_error with both reasons when the Sampler
// cannot be built either. The choice and its reason go to the log.
std::unique_ptr<Collector> default_collector(const CollectorChoice& choice = {});
std::unique_ptr<Collector> default_collector(std::string_view prefer,
                                             CollectorFactory glances_factory = {},
                                             CollectorFactory sampler_factory = {});

}  // namespace vexmoor::collector
