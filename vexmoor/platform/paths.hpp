// Paths from and to UTF-8 text. Everything the board reads as text (the
// environment, configuration, databases, JSON, addresses) is UTF-8, and
// every path made from it or written into it goes through these: on
// Windows a path's narrow form is not UTF-8 (mingw's library reads each
// byte as one character, MSVC's uses the ANSI code page), so
// `fs::path(std::string)` and `path.string()` garble names outside ASCII.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vexmoor::platform {

std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace vexmoor::platform
