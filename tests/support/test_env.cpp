// Every test program gets its own data directory, so no test reads or writes
// the developer's real board data. Set before main, before config resolves.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct TestDataDir {
  std::string dir;
  pid_t owner = 0;
  TestDataDir() {
    const char* given = std::getenv("VEXMOOR_DATA_DIR");
    if (given && *given) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexmoor-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    owner = ::getpid();
    ::setenv("VEXMOOR_DATA_DIR", dir.c_str(), 1);
  }
  ~TestDataDir() {
    // Forked children (death tests) must not remove the parent's folder.
    if (dir.empty() || ::getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

TestDataDir test_data_dir;

}  // namespace
