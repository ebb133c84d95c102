// Whole-file reads, the one way every module takes a small file in (also
// re-exported as vexmoor::read_file by base/files.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vexmoor::platform {

// The file's bytes; none when it cannot be opened or read, with the reason
// in `error` when given (std::errc::no_such_file_or_directory for a missing
// file, std::errc::is_a_directory for a folder).
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::error_code* error = nullptr);

}  // namespace vexmoor::platform
