// Picks the collector from a preference or VEXMOOR_COLLECTOR.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "vexmoor/collector/port.hpp"

namespace vexmoor::collector {

// The choice word that selects the Sampler (operating-system statistics).
inline constexpr std::string_view NATIVE_COLLECTOR = "native";
// The default choice: the Glances collector.
inline constexpr std::string_view GLANCES_COLLECTOR = "glances";

using CollectorFactory = std::function<std::unique_ptr<Collector>()>;

// Options passed by name; empty factories mean the plain constructors.
struct CollectorChoice {
  std::string_view prefer;
  CollectorFactory glances_factory;
  CollectorFactory sampler_factory;
};

// The choice is `prefer` when non-empty, else VEXMOOR_COLLECTOR when
// non-empty, else "glances"; the chosen text is then trimmed and lower-cased. "native" builds a Sampler;
// anything else a GlancesCollector, falling back to a Sampler when that
// construction fails in any way.
std::unique_ptr<Collector> default_collector(const CollectorChoice& choice = {});
std::unique_ptr<Collector> default_collector(std::string_view prefer,
                                             CollectorFactory glances_factory = {},
                                             CollectorFactory sampler_factory = {});

}  // namespace vexmoor::collector
