// The one place where an allowlisted fix touches the machine. `execute`
// re-checks the deny rules right before acting and never throws: every
// outcome is an action result (status ok, error, denied, need_admin or
// cancelled; `undo_hint` on every result past the argument checks; `command`
// and `returncode` from the host-command runner).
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
#include <vector>

#include <boost/json.hpp>

#include "vexmoor/actions/result.hpp"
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
  // Further process ids never to touch, besides protected_pids(): the
  // board's own helpers (such as the collector's child), and in the elevated
  // helper the board's protected ids from the job. An elevated hand-over
  // passes the whole set on.
  std::vector<std::int64_t> protected_extra;
};

// Who a process is: its name and, where known, its start time (seconds since
// the epoch). A proposal aimed at a pid carries the name in `name` or
// `process` and may carry the start time in `create_time`.
struct ProcessIdentity {
  std::string name;
  std::optional<double> create_time;
};

// Start times read at different moments may differ by the rounding of the
// boot time.
inline constexpr double START_TIME_SLACK_S = 1.0;

// The same program's name: equal once normalised, with or without ".exe", or
// one the other cut at the system's 15-character limit.
bool same_process_name(std::string_view a, std::string_view b);

// Why the process that now holds `pid` is not the one proposed, or none. An
// empty live name (the process is gone or unreadable) is no mismatch: the
// action then fails on its own.
std::optional<std::string> identity_mismatch(std::int64_t pid, const ProcessIdentity& proposed,
                                             const ProcessIdentity& live);

// Who holds `pid` now; an empty name when nothing readable does.
ProcessIdentity live_identity(std::int64_t pid);

// Writes the start time of the process now on the arguments' pid into
// `create_time`, when that process is the one they name (or they name none),
// so that a run later refuses a program that got the pid meanwhile. Nothing
// changes without a pid, when the process is gone or unreadable, when it has
// another name (the name check refuses it), or, with `keep`, when the
// arguments already carry a start time (the one stamped when the proposal
// was made).
void stamp_start_time(json::object& args, bool keep = false);

// Runs one allowlisted action; blocks the calling thread until it is over
// (up to 90 s for a host command, about 160 s for an elevated run).
//   execute("quit_process", {{"pid", 123}}, {.diagnosed_pid = 123})
ActionResult execute(std::string_view action_id, const json::object& args = {},
                     const ExecuteOptions& opt = {});

// In an elevated process: execute in-process (without `elevated`, as asked and
// confirmed). Otherwise launch_elevated with {action_id, args,
// protected_pids}: the helper refuses to touch `protect` as well as its own.
// Never throws.
ActionResult run_elevated_job(std::string_view action_id, const json::object& args,
                              double timeout = terminal::ELEVATED_TIMEOUT_S,
                              const std::vector<std::int64_t>& protect = {});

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
ActionResult sc_stop_outcome(const std::string& name, int code, const std::string& output);
//   SHEmptyRecycleBinW's return value:
ActionResult recycle_bin_outcome(std::int32_t hr);
//   `powercfg /setactive GUID` for `plan` (as the caller gave it):
ActionResult power_plan_outcome(const std::string& plan, int code, const std::string& output);
//   Windows Update paused through `stop` (one service stop each for wuauserv
//   and UsoSvc):
ActionResult pause_update_outcome(
    const std::function<ActionResult(const std::string& service)>& stop);

// The scheme GUID of a plan name in any letter case; empty when unknown.
std::string_view power_scheme_guid(std::string_view plan);

// ------------------------------------------------------- system settings

// The Windows-only fixes over the platform's system settings, as action
// results (without the registry's undo hint unless their own); elsewhere the
// "Windows-only in v1." errors. Each may throw PermissionFailure.
ActionResult empty_recycle_bin_action();
ActionResult stop_service_action(const std::string& name);
ActionResult disable_startup_action(const std::string& name);
ActionResult set_power_plan_action(const std::string& plan);
// The desktop's file indexer (WSearch on Windows) and the automatic updates.
ActionResult pause_wsearch_action();
ActionResult pause_windows_update_action();

}  // namespace vexmoor::actions
