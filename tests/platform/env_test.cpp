#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vexmoor/platform/dirs.hpp"

namespace vexmoor::platform {
namespace {

TEST(Environment, AnEmptyValueIsAValueAndUnsetIsNone) {
  const std::string name = "VEXMOOR_TEST_ENV_ROUND_TRIP";
  unset_env(name);
  EXPECT_EQ(get_env(name), std::nullopt);
  const std::string cases[] = {"plain", "", "caf\xc3\xa9 \xe2\x82\xac", "a=b;c", ""};
  for (const auto& v : cases) {
    set_env(name, v);
    EXPECT_EQ(get_env(name), std::optional<std::string>(v)) << "'" << v << "'";
  }
  // A long value (past any first buffer).
  const std::string big(5000, 'x');  // past the first buffer (Windows allows 32767)
  set_env(name, big);
  EXPECT_EQ(get_env(name), std::optional<std::string>(big));
  unset_env(name);
  EXPECT_EQ(get_env(name), std::nullopt);
}

}  // namespace
}  // namespace vexmoor::platform
