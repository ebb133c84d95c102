// Paths are UTF-16 here; the char8_t forms convert as UTF-8, where the
// narrow ones would use the ANSI code page.
#include "vexmoor/platform/paths.hpp"

namespace vexmoor::platform {

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

}  // namespace vexmoor::platform
