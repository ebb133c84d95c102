/*
 * Chooses and builds the collector, settling first on a word and then on an object. Only "native"
 * goes straight to the sampler; other words try Glances, and its failure leads to the sampler as a
 * substitute. The failure text is carried along so that the log, or the final exception, can tell
 * why each attempt was given up.
 */
#include "vexmoor/collector/factory.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "vexmoor/base/observability.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/collector/glances.hpp"
#include "vexmoor/collector/numeric.hpp"
#include "vexmoor/collector/sampler.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/machine_counters.hpp"

namespace vexmoor::collector {

namespace {

const observability::Logger& log() {
  static const observability::Logger l = observability::get_logger("collector");
  return l;
}

// Shared by the direct choice and the fallback. Exceptions from the factory or the Sampler
// constructor pass through, and the fallback relies on that to report both reasons.
std::unique_ptr<Collector> native(const CollectorFactory& f) {
  if (f) return f();
  auto s = std::make_unique<Sampler>();
  log().info("collector: the native sampler reads the " + std::string(s->source()));
  return s;
}

}  // namespace

std::string_view default_collector_word() {
  return platform::machine_counters_native() ? NATIVE_COLLECTOR : GLANCES_COLLECTOR;
}

std::unique_ptr<Collector> default_collector(const CollectorChoice& c) {
  // The first non-empty text wins; it is trimmed only afterwards, so a blank
  // preference does not fall through to the variable.
  std::string_view picked = default_collector_word();
  std::string said = "the default";
  // Kept in a local for the whole function because picked may be a view into it.
  const std::optional<std::string> env = platform::get_env("VEXMOOR_COLLECTOR");
  if (!c.prefer.empty()) {
    picked = c.prefer;
    said = "the preference";
  } else if (env && !env->empty()) {
    picked = *env;
    said = "VEXMOOR_COLLECTOR";
  }
  std::string choice = lower(text::trim_ascii(picked));
  // Other words, misspelt or blank ones included, take the Glances path: " Native " becomes
  // "native" and matches, while "natve" tries Glances.
  if (choice == NATIVE_COLLECTOR) {
    log().info("collector: native, chosen by " + said);
    return native(c.sampler_factory);
  }
  std::exception_ptr glances_failed;
  try {
    // A factory that returns null counts as a failure too, though without an exception; the reason
    // then reads "no collector was made".
    if (auto g = c.glances_factory ? c.glances_factory() : std::make_unique<GlancesCollector>()) {
      log().info("collector: Glances, chosen by " + said);
      return g;
    }
  } catch (...) {
    // Stored because the reason is needed after this handler has ended, both in the warning and in
    // the final error.
    glances_failed = std::current_exception();
  }
  const std::string glances_why = glances_failed ? observability::exception_text(glances_failed) : "no collector was made";
  // The native sampler only when it can work here: else both reasons.
  try {
    // Built before the warning is written, so the log does not announce a fallback that then
    // fails.
    auto n = native(c.sampler_factory);
    log().warning("collector: native, as Glances cannot run: " + glances_why);
    return n;
  } catch (...) {
    throw std::runtime_error("no collector can work here: Glances: " + glances_why +
                             "; native sampler: " + observability::exception_text(std::current_exception()));
  }
}

std::unique_ptr<Collector> default_collector(std::string_view prefer,
                                             CollectorFactory glances_factory,
                                             CollectorFactory sampler_factory) {
  return default_collector(
      CollectorChoice{prefer, std::move(glances_factory), std::move(sampler_factory)});
}

}  // namespace vexmoor::collector
