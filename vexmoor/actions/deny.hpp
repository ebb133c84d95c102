// Targets that are never touched: kernel and core system processes, the board
// itself and its parent, and (without a clear ask and a second confirmation)
// security products. Pure functions over constant tables; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "vexmoor/base/sample_records.hpp"

namespace vexmoor::actions {

namespace json = boost::json;

inline constexpr std::array<std::int64_t, 5> ALWAYS_DENY_PIDS{0, 1, 2, 3, 4};

inline constexpr std::array<std::string_view, 17> ALWAYS_DENY_NAMES{
    "smss.exe", "csrss.exe", "lsass.exe", "wininit.exe", "services.exe", "winlogon.exe",
    "explorer.exe", "smss", "csrss", "lsass", "wininit", "services", "winlogon", "explorer",
    "idle", "system", "registry"};

inline constexpr std::array<std::string_view, 20> SECURITY_NAMES{
    "avp.exe", "avpui.exe", "egui.exe", "ekrn.exe", "wrsa.exe", "nissrv.exe", "vsserv.exe",
    "bdagent.exe", "msmpeng.exe", "mssense.exe", "sensecm.exe", "sophosui.exe",
    "sophossps.exe", "cylancesvc.exe", "sentinelone.exe", "sentinelagent.exe",
    "csfalconservice.exe", "csfalconcontainer.exe", "securityhealthservice.exe",
    "securityhealthsystray.exe"};

// Matched anywhere in the normalised name.
inline constexpr std::array<std::string_view, 17> SECURITY_FRAGMENTS{
    "defender", "antivirus", "anti-virus", "crowdstrike", "falcon", "sentinelone", "sophos",
    "kaspersky", "bitdefender", "malwarebytes", "eset", "symantec", "norton", "mcafee",
    "webroot", "carbonblack", "cb.exe"};

// Actions that need the security-product confirmation when aimed at one.
inline constexpr std::array<std::string_view, 4> DESTRUCTIVE_SECURITY_ACTIONS{
    "quit_process", "set_priority", "stop_service", "disable_startup"};

// Tested in the lower-cased command line.
inline constexpr std::array<std::string_view, 6> KILL_MARKERS{
    "taskkill", "stop-process", "kill ", "kill\t", "/im ", "-processname"};

// Further words that mark a host command as touching a security product.
inline constexpr std::array<std::string_view, 3> SECURITY_COMMAND_WORDS{
    "mppreference", "windefend", "tamperprotection"};

// Surrounding white space removed, lower case.
std::string normalize_name(std::string_view name);

// The normalised name is a listed security product or contains a fragment.
bool is_security_process(std::string_view name);

// The platform names the process as one of the system's own (a desktop
// shell, init, the session plumbing): never touched, never blamed.
bool is_system_process(std::string_view name);

// First non-empty of `name`, `process`, `service` as text; empty when none.
std::string process_name_from_args(const json::object& args);
std::string process_name_from_args(const json::object* args);

// The action is destructive for security products and the name is one.
bool needs_security_confirm(std::string_view action_id, std::string_view name);

// ALWAYS_DENY_PIDS, this process, its parent (when not 0), the helper
// children it keeps running (the collector's Glances server) and `extra`.
// They are read at each call.
std::set<std::int64_t> protected_pids(const std::vector<std::int64_t>& extra = {});

// The lower-cased command mentions a security product or its settings.
bool command_looks_security(std::string_view command);

// Reason a host command must not run, or none.
std::optional<std::string> command_deny_reason(std::string_view command,
                                               bool user_asked_and_confirmed = false);

// Arguments of `deny_reason`, passed by name:
//   deny_reason({.pid = 4, .name = "x", .action_id = "quit_process"})
struct DenyQuery {
  std::optional<std::int64_t> pid;
  std::string name;
  std::string action_id;
  // None means protected_pids() at the time of the call.
  std::optional<std::set<std::int64_t>> our_pids;
  bool user_asked_and_confirmed = false;
  std::string command;
};

// Reason the action must not run, or none.
std::optional<std::string> deny_reason(const DenyQuery& q);

// Sets each process's `protection` to the reason no fix may touch it (the
// kernel's and the system's own, the board), or clears it. A security
// product stays unmarked: a clear ask and a second confirmation let a fix
// reach it. `ours` as protected_pids() answers it.
void mark_protected(std::vector<ProcessSnap>& processes, const std::set<std::int64_t>& ours);

}  // namespace vexmoor::actions
