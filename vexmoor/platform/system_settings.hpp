// The Windows system settings a fix may change: the Recycle Bin, services,
// the current user's startup entries and the power scheme. Each answers none
// where the system has no such facility.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexmoor::platform {

// The system refused for lack of rights.
class AccessDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A system tool's exit code and its trimmed output (standard output, then
// standard error).
struct ToolRun {
  int code = 0;
  std::string output;
};

// SHEmptyRecycleBinW for all drives without confirmation, progress or sound:
// its return value.
std::optional<std::int32_t> empty_recycle_bin();

// `sc stop NAME`.
std::optional<ToolRun> stop_service(const std::string& name);

// True where power schemes can be switched.
bool has_power_schemes();
// `powercfg /setactive GUID`.
std::optional<ToolRun> set_power_scheme(std::string_view guid);

// Removes the current user's Run-key value of that name (exact, else the
// first that matches ignoring case), else renames the matching Startup
// folder entry to "<name>.disabled". True when an entry was disabled.
// Throws AccessDenied when the Run key cannot be opened or the rename is
// refused, std::runtime_error on other rename failures.
std::optional<bool> disable_startup_entry(const std::string& name);

}  // namespace vexmoor::platform
