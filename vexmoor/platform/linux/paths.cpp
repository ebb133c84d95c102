// A path's narrow form is its bytes here, which the board keeps as UTF-8.
#include "vexmoor/platform/paths.hpp"

namespace vexmoor::platform {

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace vexmoor::platform
