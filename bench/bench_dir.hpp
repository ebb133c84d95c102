// The benchmarks' working folder: one per program, made on first use in
// VEXMOOR_BENCH_DIR when set, else the system temp folder, and removed at
// exit.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vexmoor::bench {

// `prefix` names the folder ("<prefix>-XXXXXX"); only the first call's counts.
inline std::filesystem::path bench_dir(const char* prefix) {
  namespace fs = std::filesystem;
  // Plain storage: the clean-up runs at exit, after static objects are gone.
  static char dir[4096];
  if (dir[0] == 0) {
    const char* base = std::getenv("VEXMOOR_BENCH_DIR");
    fs::path root = (base && *base) ? fs::path(base) : fs::temp_directory_path();
    std::string tmpl = (root / (std::string(prefix) + "-XXXXXX")).string();
    if (tmpl.size() >= sizeof dir || ::mkdtemp(tmpl.data()) == nullptr) std::abort();
    tmpl.copy(dir, tmpl.size());
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::path(dir), ec);
    });
  }
  return fs::path(dir);
}

}  // namespace vexmoor::bench
