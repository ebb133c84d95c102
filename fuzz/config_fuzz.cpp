// The configuration files a user edits: ".env" lines and "config.json". The
// first byte picks the file; the rest is its text. Neither may crash, and a
// load sets exactly the variables it says it set, never one that was set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vexmoor/base/config.hpp"

extern char** environ;

using namespace vexmoor;

namespace {

std::set<std::string> environment_names() {
  std::set<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    names.emplace(entry.substr(0, entry.find('=')));
  }
  return names;
}

std::string value_of(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

void dotenv(std::string_view text) {
  const auto before = environment_names();
  const std::string path_before = value_of("PATH");
  int set = config::load_dotenv(fuzz::write_scratch(".env", text));
  const auto after = environment_names();
  std::size_t added = 0;
  for (const auto& name : after) {
    if (before.count(name)) continue;
    ++added;
    VX_FUZZ_EXPECT(!name.empty());
    ::unsetenv(name.c_str());
  }
  // The environment wins over the file.
  VX_FUZZ_EXPECT(value_of("PATH") == path_before);
  VX_FUZZ_EXPECT(set >= 0 && static_cast<std::size_t>(set) == added);
}

void public_config(std::string_view text) {
  for (auto key : config::PUBLIC_KEYS) ::unsetenv(std::string(key).c_str());
  ::setenv("SUPPORT_EMAIL", "kept@example.com", 1);
  config::apply_public_config(std::vector<std::filesystem::path>{
      fuzz::write_scratch("config.json", text)});
  VX_FUZZ_EXPECT(value_of("SUPPORT_EMAIL") == "kept@example.com");
  for (auto key : config::PUBLIC_KEYS) {
    std::string v = value_of(std::string(key));
    VX_FUZZ_EXPECT(v == config::trim(v));
    ::unsetenv(std::string(key).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) dotenv(text);
  else public_config(text);
  return 0;
}
