// Every test program gets its own data directory, so no test reads or writes
// the developer's real board data. Set before main, before config resolves.
#include <filesystem>
#include <string>
#include <system_error>

#include "support/temp_dir.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/process.hpp"

namespace {

struct TestDataDir {
  std::filesystem::path dir;
  std::int64_t owner = 0;
  TestDataDir() {
    if (auto given = vexmoor::platform::get_env("VEXMOOR_DATA_DIR"); given && !given->empty())
      return;
    try {
      dir = vexmoor::testing::make_temp_dir("vexmoor-test");
    } catch (const std::exception&) {
      return;
    }
    owner = vexmoor::platform::own_pid();
    vexmoor::platform::set_env("VEXMOOR_DATA_DIR", dir.string());
  }
  ~TestDataDir() {
    // Forked children (death tests) must not remove the parent's folder.
    if (dir.empty() || vexmoor::platform::own_pid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

TestDataDir test_data_dir;

}  // namespace
