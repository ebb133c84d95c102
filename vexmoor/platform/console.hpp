// The process's standard streams and the error alert of a program without a
// console.
#pragma once

#include <filesystem>
#include <string_view>

namespace vexmoor::platform {

// True when standard error already writes to a file whose name ends with
// `suffix`.
bool stderr_writes_to(std::string_view suffix);

// Sends standard output and standard error to `file`, opened for appending
// (created private to this account), flushed at every line. False when the
// file cannot be opened; the streams are then left as they were.
bool redirect_std_streams(const std::filesystem::path& file);

// A modal error box with the caption "Vexmoor" where the system has one;
// nothing elsewhere.
void alert_box(std::string_view message);

}  // namespace vexmoor::platform
