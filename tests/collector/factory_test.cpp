/*
 * Checks which collector default_collector builds and what happens when that fails. The choice
 * comes from the preference, then from VEXMOOR_COLLECTOR, then from the platform default; if the
 * Glances factory throws, the sampler factory is tried. Most tests pass factories that return a
 * Tagged object, so the result tells which one ran, while the last two build real collectors.
 * EnvGuard keeps changes to the environment within one test.
 */
#include "vexmoor/collector/factory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "vexmoor/collector/collector.hpp"
#include "vexmoor/collector/glances.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/collector/sampler.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/machine_counters.hpp"

namespace vexmoor::collector {
namespace {

// Carries the name of the factory that made it; take exists only to satisfy the interface.
struct Tagged : Collector {
  explicit Tagged(std::string t) : tag(std::move(t)) {}
  Sample take() override { return {}; }
  std::string tag;
};

// Sets or clears an environment variable for one test and restores it.
class EnvGuard {
 public:
  // The old value is read in the initialiser list, before the body changes the variable.
  EnvGuard(const char* name, const char* value) : name_(name), old_(platform::get_env(name)) {
    if (value) platform::set_env(name, value);
    else platform::unset_env(name);
  }
  // A variable that was not set is removed again and not left empty, since unset and empty are
  // different states.
  ~EnvGuard() {
    if (old_) platform::set_env(name_, *old_);
    else platform::unset_env(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs the choice with marked factories and returns the tag of the winner. A result that came from
// neither factory shows up as "other".
std::string chosen(std::string_view prefer, CollectorFactory glances = {}) {
  if (!glances) glances = [] { return std::make_unique<Tagged>("glances"); };
  auto c = default_collector(prefer, glances, [] { return std::make_unique<Tagged>("sampler"); });
  auto* t = dynamic_cast<Tagged*>(c.get());
  return t ? t->tag : "other";
}

struct ChoiceCase {
  const char* prefer;
  const char* env;  // nullptr: unset
  const char* expect;
};

TEST(DefaultCollector, ChoiceTable) {
  // Windows comes without Glances: there the native sampler is the default.
  const char* def = platform::machine_counters_native() ? "sampler" : "glances";
  EXPECT_EQ(default_collector_word(), platform::machine_counters_native() ? "native" : "glances");
  // An empty preference defers to the variable, and an empty variable to the platform default.
  // Words are trimmed and compared without regard to case; an unknown word selects glances, on
  // every platform.
  const ChoiceCase cases[] = {
      {" Glances ", nullptr, "glances"},
      {"", nullptr, def},
      {"", "", def},
      {"", "   ", "glances"},  // a blank variable is a choice: no known word
      {"native", nullptr, "sampler"},
      {" NATIVE\t", "glances", "sampler"},
      {"", "native", "sampler"},
      {"", " Native ", "sampler"},
      {"glances", "native", "glances"},  // prefer wins over the variable
      {"something-else", nullptr, "glances"},
      // A blank preference is still the choice: it trims to no known word.
      {"  ", "native", "glances"},
  };
  for (const auto& c : cases) {
    // The guard lasts for one pass of the loop, so each case starts from the environment as it was
    // outside.
    EnvGuard env("VEXMOOR_COLLECTOR", c.env);
    EXPECT_EQ(chosen(c.prefer), c.expect)
        << "prefer='" << c.prefer << "' env=" << (c.env ? c.env : "(unset)");
  }
}

TEST(DefaultCollector, FailingGlancesConstructionFallsBackToTheSampler) {
  EnvGuard env("VEXMOOR_COLLECTOR", nullptr);
  EXPECT_EQ(chosen("glances", []() -> std::unique_ptr<Collector> {
              throw std::runtime_error("no library");
            }),
            "sampler");
  // An int is not derived from std::exception, so the fallback has to catch everything, not just
  // standard errors.
  EXPECT_EQ(chosen("glances", []() -> std::unique_ptr<Collector> { throw 42; }), "sampler");
}

// When both factories fail there is nothing usable to return, so the error must name both reasons.
// When only Glances fails, its reason has to reach the log.
TEST(DefaultCollector, NeverFallsBackToASamplerThatCannotWorkAndLogsWhy) {
  EnvGuard env("VEXMOOR_COLLECTOR", nullptr);
  std::vector<std::string> lines;
  observability::setup_logging();
  observability::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  auto failing = [](const char* why) {
    return [why]() -> std::unique_ptr<Collector> { throw std::runtime_error(why); };
  };
  try {
    default_collector(CollectorChoice{"glances", failing("glances is not installed"),
                                      failing("no statistics here")});
    ADD_FAILURE() << "a collector was returned";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("glances is not installed"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("no statistics here"), std::string::npos) << e.what();
  }
  // A working fallback is taken, and the log says why.
  lines.clear();
  auto c = default_collector(CollectorChoice{"glances", failing("glances is not installed"),
                                             [] { return std::make_unique<Tagged>("sampler"); }});
  // The sink refers to the local lines, so it is removed before the ASSERT, which may leave the
  // function early.
  observability::set_sink({});
  ASSERT_NE(dynamic_cast<Tagged*>(c.get()), nullptr);
  bool said = false;
  // Both parts must be in the same line, the notice of the fallback and its cause.
  for (const auto& l : lines)
    said = said || (l.find("collector: native, as Glances cannot run: ") != std::string::npos &&
                    l.find("glances is not installed") != std::string::npos);
  EXPECT_TRUE(said) << (lines.empty() ? "(nothing logged)" : lines.back());
}

TEST(DefaultCollector, NoGlancesProgramOnPathGivesARealSampler) {
  EnvGuard env("VEXMOOR_COLLECTOR", nullptr);
  // With no glances program to be found, constructing the real GlancesCollector throws, which is
  // checked first on its own.
  EnvGuard path("PATH", "/nonexistent-vexmoor-dir");
  EXPECT_THROW(GlancesCollector(), std::runtime_error);
  auto c = default_collector();
  EXPECT_NE(dynamic_cast<Sampler*>(c.get()), nullptr);
  // Takes a real reading from this machine; total memory is a value that must be above zero
  // anywhere.
  Sample s = c->take();
  EXPECT_GT(s.ram_total_bytes, 0);
}

TEST(DefaultCollector, NativeBuildsTheSamplerWithDefaultFactories) {
  EnvGuard env("VEXMOOR_COLLECTOR", "native");
  // Without arguments the real factories are used, so this covers the variable and the sampler
  // construction together.
  auto c = default_collector();
  EXPECT_NE(dynamic_cast<Sampler*>(c.get()), nullptr);
  // The package's own name for what take() returns.
  static_assert(std::is_same_v<decltype(c->take()), vexmoor::collector::HealthSnapshot>);
}

}  // namespace
}  // namespace vexmoor::collector
