// The host command runner: one confirmed command line in the system shell,
// its outcome classified (refusals for lack of administrator rights included).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "vexmoor/platform/shell.hpp"
#include "vexmoor/platform/spawn.hpp"

#include "vexmoor/terminal/result.hpp"

namespace vexmoor::terminal {

namespace json = boost::json;

// Unicode code points, counted after trimming.
inline constexpr std::size_t MAX_COMMAND = 8000;
inline constexpr double TIMEOUT_S = 90.0;

// Matched anywhere in the lower-cased combined output.
inline constexpr std::array<std::string_view, 15> NEED_ADMIN_MARKERS{
    "access is denied", "access denied", "0x80070005", "0xc0000142", "requires elevation",
    "run as administrator", "requested operation requires elevation",
    "must be run from an elevated", "not running as administrator", "privilege not held",
    "enough permissions", "not enough permission", "error: 5", "error 5", "winerror 5"};
inline constexpr std::array<int, 2> NEED_ADMIN_CODES{740, 5};

// Runs the trimmed command through the shell ("/bin/sh -c", PowerShell on
// Windows) in the board's working directory and environment, waiting at most
// `timeout` seconds; never throws. Results:
//   {status "need_admin", detail, command, returncode}
//   {status "error", detail, command, returncode}
//   {status "ok", detail, command, returncode 0}
//   {status "error", detail "Need a command." | "Command is too long." |
//    "Command timed out after {n}s."}
ActionResult run_command(std::string_view command, double timeout = TIMEOUT_S);

// The result of a finished command from its raw output and exit code.
ActionResult command_result(const std::string& command, std::string_view out,
                            std::string_view err, int returncode);

// The exit code is 740 or 5, or the lower-cased text holds a marker.
bool looks_like_need_admin(std::string_view text, std::optional<int> returncode = std::nullopt);

// Surrounding white space removed.
std::string_view trim(std::string_view s);

// Number of UTF-8 code points.
std::size_t code_points(std::string_view s);

// The bytes as valid UTF-8 (invalid sequences become U+FFFD).
std::string to_text(std::string_view bytes);

// ---------------------------------------------------------------- platform

// Child processes and the system shell are platform facilities.
using vexmoor::platform::shell_argv;
using vexmoor::platform::spawn_and_capture;
using vexmoor::platform::SpawnOptions;
using vexmoor::platform::SpawnOutcome;

}  // namespace vexmoor::terminal
