#include "vexmoor/collector/factory.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "vexmoor/collector/collector.hpp"
#include "vexmoor/collector/glances.hpp"
#include "vexmoor/collector/sampler.hpp"

namespace vexmoor::collector {
namespace {

struct Tagged : Collector {
  explicit Tagged(std::string t) : tag(std::move(t)) {}
  Sample take() override { return {}; }
  std::string tag;
};

// Sets or clears an environment variable for one test and restores it.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
  const ChoiceCase cases[] = {
      {" Glances ", nullptr, "glances"},
      {"", nullptr, "glances"},
      {"", "", "glances"},
      {"", "   ", "glances"},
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
  EXPECT_EQ(chosen("glances", []() -> std::unique_ptr<Collector> { throw 42; }), "sampler");
}

TEST(DefaultCollector, NoGlancesProgramOnPathGivesARealSampler) {
  EnvGuard env("VEXMOOR_COLLECTOR", nullptr);
  EnvGuard path("PATH", "/nonexistent-vexmoor-dir");
  EXPECT_THROW(GlancesCollector(), std::runtime_error);
  auto c = default_collector();
  EXPECT_NE(dynamic_cast<Sampler*>(c.get()), nullptr);
  Sample s = c->take();
  EXPECT_GT(s.ram_total_bytes, 0);
}

TEST(DefaultCollector, NativeBuildsTheSamplerWithDefaultFactories) {
  EnvGuard env("VEXMOOR_COLLECTOR", "native");
  auto c = default_collector();
  EXPECT_NE(dynamic_cast<Sampler*>(c.get()), nullptr);
  // The package's own name for what take() returns.
  static_assert(std::is_same_v<decltype(c->take()), vexmoor::collector::HealthSnapshot>);
}

}  // namespace
}  // namespace vexmoor::collector
