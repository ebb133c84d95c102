// The one place where an allowlisted fix touches the machine. `execute`
// re-checks the deny rules right before acting and never throws: every
// outcome is an action result.
//
// Action result: {status, detail} with status "ok", "error", "denied",
// "need_admin" or "cancelled"; `undo_hint` on every result past the argument
// checks; `command` and `returncode` from the host-command runner.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>

#include "vexmoor/terminal/elevate.hpp"

namespace vexmoor::actions {

namespace json = boost::json;

// SHEmptyRecycleBinW flags.
inline constexpr unsigned SHERB_NOCONFIRMATION = 1;
inline constexpr unsigned SHERB_NOPROGRESSUI = 2;
inline constexpr unsigned SHERB_NOSOUND = 4;

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> POWER_SCHEMES{{
    {"saver", "a1841308-3541-4fab-bc81-f71556f20b4a"},
    {"balanced", "381b4222-f694-41f0-9685-ff5bb260df2e"},
    {"performance", "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"},
}};

// The system refused for lack of rights; becomes "need_admin".
class PermissionFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ExecuteOptions {
  // Passed to the deny rules: the user asked clearly and confirmed twice.
  bool user_asked_and_confirmed = false;
  // The process named by the incident's diagnosis (quit_process only).
  std::optional<std::int64_t> diagnosed_pid;
};

// Runs one allowlisted action; blocks the calling thread until it is over
// (up to 90 s for a host command, about 160 s for an elevated run).
//   execute("quit_process", {{"pid", 123}}, {.diagnosed_pid = 123})
json::object execute(std::string_view action_id, const json::object& args = {},
                     const ExecuteOptions& opt = {});

// In an elevated process: execute in-process (without `elevated`, as asked and
// confirmed). Otherwise launch_elevated with {action_id, args}. Never throws.
json::object run_elevated_job(std::string_view action_id, const json::object& args,
                              double timeout = terminal::ELEVATED_TIMEOUT_S);

// A failure's kind name as shown in "Administrator run failed: {kind}: ...".
std::string failure_kind(const std::exception& e);

// The argument rules, exposed for reuse and tests.
bool truthy(const json::value* v);
std::optional<std::int64_t> parse_pid(const json::value* v);

// The name of a running process; empty when it cannot be read.
std::string process_name(std::int64_t pid);

// How the answers of the Windows facilities are read, apart from the calls so
// that every platform checks them. Each returns an action result or throws
// PermissionFailure.
//   `sc stop NAME` that exited with `code`, its output trimmed:
json::object sc_stop_outcome(const std::string& name, int code, const std::string& output);
//   SHEmptyRecycleBinW's return value:
json::object recycle_bin_outcome(std::int32_t hr);
//   `powercfg /setactive GUID` for `plan` (as the caller gave it):
json::object power_plan_outcome(const std::string& plan, int code, const std::string& output);
//   Windows Update paused through `stop` (one service stop each for wuauserv
//   and UsoSvc):
json::object pause_update_outcome(
    const std::function<json::object(const std::string& service)>& stop);

// The scheme GUID of a plan name in any letter case; empty when unknown.
std::string_view power_scheme_guid(std::string_view plan);

// ---------------------------------------------------------------- platform

namespace platform {

struct ClearCount {
  std::int64_t removed = 0;
  std::int64_t skipped = 0;
};

std::string process_name(std::int64_t pid);
// Each throws std::runtime_error with the system's message when the process
// has gone or refuses. lower_priority returns the level it applied
// ("below-normal", "idle", "normal").
std::string lower_priority(std::int64_t pid, std::string_view level);
void quit_process(std::int64_t pid);
// Each returns an action result (without undo hint unless its own) or
// throws PermissionFailure.
json::object empty_recycle_bin();
json::object stop_service(const std::string& name);
json::object disable_startup(const std::string& name);
json::object set_power_plan(const std::string& plan);
// Deletes the direct entries of the folder, counting what went and what is
// in use.
ClearCount clear_folder(const std::filesystem::path& folder);

}  // namespace platform

}  // namespace vexmoor::actions
