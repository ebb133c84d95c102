// Small pieces the fuzz targets share: a private scratch folder for parsers
// that read files, and a failure that libFuzzer reports with its input.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vexmoor::fuzz {

// Reports a broken expectation and aborts, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "expectation broken: %s\n", what);
  std::abort();
}

#define VX_FUZZ_EXPECT(cond) \
  do {                       \
    if (!(cond)) ::vexmoor::fuzz::fail(#cond); \
  } while (0)

// A folder of this process, removed at exit.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("vexmoor-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("vexmoor-fuzz-" + std::to_string(::getpid())),
                                  ec);
    });
    return d;
  }();
  return dir;
}

// Writes `bytes` to a file of the scratch folder and returns its path.
inline std::filesystem::path write_scratch(std::string_view name, std::string_view bytes) {
  auto p = scratch_dir() / std::string(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write the scratch file");
  return p;
}

}  // namespace vexmoor::fuzz
