// Shared by the Linux fixes (inline, so they stay this side's own helpers): one program from PATH with an argument vector,
// its exit code and trimmed output, and the user's XDG folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <cstdlib>
#include <string_view>

#include "vexmoor/platform/child.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/native_fixes.hpp"
#include "vexmoor/platform/spawn.hpp"

namespace vexmoor::platform::linux_tools {

struct Run {
  int code = 0;
  std::string out;     // trimmed standard output
  std::string output;  // trimmed standard output, then standard error
};

// Seconds a system tool may take before it is killed.
inline constexpr double TOOL_TIMEOUT_S = 30.0;

// Runs argv[0] found on PATH; none when there is no such program. A time-out
// or a start failure comes back as a non-zero code with its reason.
std::optional<Run> run_tool(const std::vector<std::string>& argv, double timeout = TOOL_TIMEOUT_S);

// $XDG_CONFIG_HOME, else ~/.config; $XDG_DATA_HOME, else ~/.local/share
// (a relative value is ignored, as the base-directory rules say).
std::filesystem::path config_home();
std::filesystem::path data_home();
// $XDG_CONFIG_DIRS, else /etc/xdg, in order.
std::vector<std::filesystem::path> config_dirs();

// A systemd unit name: letters, digits and ":_.@-\", not starting with "-";
// NAME without a unit suffix gets ".service".
std::optional<std::string> unit_name(const std::string& name);

NativeOutcome ok(std::string detail, std::string undo = {});
NativeOutcome error(std::string detail);
NativeOutcome need_admin(std::string detail);

// The systemd manager's word for a unit ("loaded", "not-found", "masked"…);
// empty when the manager cannot be asked.
std::string load_state(const std::string& unit, bool user);

// The output says the refusal was for lack of rights.
bool refused_for_rights(const std::string& output);

// ------------------------------------------------------------ definitions


namespace detail {

inline std::string trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

inline std::optional<std::filesystem::path> absolute_env(const char* var) {
  const char* v = std::getenv(var);
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

inline std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace detail

inline std::optional<Run> run_tool(const std::vector<std::string>& argv, double timeout) {
  const std::string program = find_program(argv.at(0));
  if (program.empty()) return std::nullopt;
  std::vector<std::string> args = argv;
  args[0] = program;
  Run r;
  try {
    const SpawnOutcome o = spawn_and_capture(args, {.timeout = timeout, .drain_after_exit = 0.5});
    if (o.timed_out) {
      r.code = -1;
      r.output = argv[0] + " did not finish within " + std::to_string(static_cast<int>(timeout)) + "s.";
      return r;
    }
    r.code = o.returncode;
    r.out = detail::trim(o.out);
    const std::string err = detail::trim(o.err);
    r.output = r.out.empty() ? err : (err.empty() ? r.out : r.out + "\n" + err);
  } catch (const std::exception& e) {
    r.code = -1;
    r.output = std::string("Could not start ") + argv[0] + ": " + e.what();
  }
  return r;
}

inline std::filesystem::path config_home() {
  if (auto p = detail::absolute_env("XDG_CONFIG_HOME")) return *p;
  return home_dir() / ".config";
}

inline std::filesystem::path data_home() {
  if (auto p = detail::absolute_env("XDG_DATA_HOME")) return *p;
  return home_dir() / ".local" / "share";
}

inline std::vector<std::filesystem::path> config_dirs() {
  std::vector<std::filesystem::path> out;
  if (const char* v = std::getenv("XDG_CONFIG_DIRS"); v && *v) {
    std::string_view s(v);
    while (!s.empty()) {
      const auto colon = s.find(':');
      const std::string_view part = s.substr(0, colon);
      if (!part.empty() && part.front() == '/') out.emplace_back(std::string(part));
      if (colon == std::string_view::npos) break;
      s.remove_prefix(colon + 1);
    }
  }
  if (out.empty()) out.emplace_back("/etc/xdg");
  return out;
}

inline std::optional<std::string> unit_name(const std::string& name) {
  if (name.empty() || name.front() == '-' || name.front() == '.' || name.size() > 255)
    return std::nullopt;
  for (char c : name) {
    const bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == ':' || c == '_' || c == '.' || c == '@' || c == '-' || c == '\\';
    if (!good) return std::nullopt;
  }
  for (std::string_view suffix : {".service", ".timer", ".socket", ".target", ".path"})
    if (name.size() > suffix.size() && name.ends_with(suffix)) return name;
  return name + ".service";
}

inline NativeOutcome ok(std::string detail, std::string undo) {
  return {NativeOutcome::Kind::ok, std::move(detail), std::move(undo)};
}
inline NativeOutcome error(std::string detail) { return {NativeOutcome::Kind::error, std::move(detail), {}}; }
inline NativeOutcome need_admin(std::string detail) {
  return {NativeOutcome::Kind::need_admin, std::move(detail), {}};
}

inline std::string load_state(const std::string& unit, bool user) {
  std::vector<std::string> argv{"systemctl"};
  if (user) argv.emplace_back("--user");
  for (const char* a : {"show", "--property=LoadState", "--value"}) argv.emplace_back(a);
  argv.push_back(unit);
  const auto r = run_tool(argv);
  if (!r || r->code != 0) return {};
  return r->out;
}

inline bool refused_for_rights(const std::string& output) {
  const std::string low = detail::lower(output);
  // systemctl's and polkit's words, and D-Bus's own refusal.
  for (std::string_view m : {"access denied", "permission denied", "authentication is required",
                             "authentication required", "interactive authentication",
                             "not permitted", "not authorized", "error.accessdenied"})
    if (low.find(m) != std::string::npos) return true;
  return false;
}

}  // namespace vexmoor::platform::linux_tools
