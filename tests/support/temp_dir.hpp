// Small helpers the tests share: a unique temporary folder, a whole file
// read back, the wall clock in seconds and a JSON object read from text.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "vexmoor/base/files.hpp"
#include "vexmoor/base/record_json.hpp"

namespace vexmoor::testing {

// A new, empty folder under the system's temporary folder, named
// "<prefix>-" and random letters, so tests running in parallel never share
// one (made with create_directory, which refuses an existing one).
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                          static_cast<std::uint64_t>(std::chrono::steady_clock::now()
                                                                         .time_since_epoch()
                                                                         .count())};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[20];
    std::snprintf(name, sizeof name, "-%012llx",
                  static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
    const auto dir = base / (std::string(prefix) + name);
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
      return dir;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

// A unique temporary folder removed with everything in it when the object
// goes; its path is empty when the folder could not be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    try {
      path_ = make_temp_dir(prefix);
    } catch (const std::exception&) {
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file, byte for byte (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& p) {
  return vexmoor::read_file(p).value_or(std::string());
}

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text as a JSON object; throws when it is not one.
inline boost::json::object parse_obj(const std::string& text) {
  auto v = parse_json(text);
  if (!v || !v->is_object()) throw std::runtime_error("not a JSON object: " + text);
  return v->as_object();
}

}  // namespace vexmoor::testing
