#include "vexmoor/collector/factory.hpp"

#include <cstdlib>
#include <string>

#include "vexmoor/base/text.hpp"
#include "vexmoor/collector/glances.hpp"
#include "vexmoor/collector/numeric.hpp"
#include "vexmoor/collector/sampler.hpp"

namespace vexmoor::collector {

namespace {

std::unique_ptr<Collector> build(const CollectorFactory& f, bool glances) {
  if (f) return f();
  if (glances) return std::make_unique<GlancesCollector>();
  return std::make_unique<Sampler>();
}

}  // namespace

std::unique_ptr<Collector> default_collector(const CollectorChoice& c) {
  // The first non-empty text wins; it is trimmed only afterwards, so a blank
  // preference does not fall through to the variable.
  std::string_view picked = GLANCES_COLLECTOR;
  const char* env = std::getenv("VEXMOOR_COLLECTOR");
  if (!c.prefer.empty()) picked = c.prefer;
  else if (env && *env) picked = env;
  std::string choice = lower(text::trim_ascii(picked));
  if (choice == NATIVE_COLLECTOR) return build(c.sampler_factory, false);
  try {
    if (auto g = build(c.glances_factory, true)) return g;
  } catch (...) {
  }
  return build(c.sampler_factory, false);
}

std::unique_ptr<Collector> default_collector(std::string_view prefer,
                                             CollectorFactory glances_factory,
                                             CollectorFactory sampler_factory) {
  return default_collector(
      CollectorChoice{prefer, std::move(glances_factory), std::move(sampler_factory)});
}

}  // namespace vexmoor::collector
