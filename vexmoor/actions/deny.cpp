#include "vexmoor/actions/deny.hpp"

#include <algorithm>

#include "vexmoor/base/record_json.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/platform/child.hpp"
#include "vexmoor/platform/process.hpp"
#include "vexmoor/platform/protected.hpp"

namespace vexmoor::actions {

namespace {

// Process names and commands are matched as ASCII, as the deny lists are written.
using text::lower_ascii;

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The text of an argument value, empty when it is "empty" (null, false, 0,
// blank text, an empty list or map).
std::string arg_text(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return std::string(v.get_string());
    case json::kind::bool_: return v.get_bool() ? "true" : "";
    case json::kind::int64: return v.get_int64() == 0 ? "" : std::to_string(v.get_int64());
    case json::kind::uint64: return v.get_uint64() == 0 ? "" : std::to_string(v.get_uint64());
    case json::kind::double_: return v.get_double() == 0.0 ? "" : dump_json(v);
    case json::kind::array: return v.get_array().empty() ? "" : dump_json(v);
    case json::kind::object: return v.get_object().empty() ? "" : dump_json(v);
    case json::kind::null: return "";
  }
  return "";
}

}  // namespace

std::string normalize_name(std::string_view name) {
  return lower_ascii(text::trim_ascii(name));
}

bool is_security_process(std::string_view name) {
  const std::string n = normalize_name(name);
  if (n.empty()) return false;
  if (in_list(SECURITY_NAMES, n) || vexmoor::platform::is_security_product_name(n)) return true;
  return std::any_of(SECURITY_FRAGMENTS.begin(), SECURITY_FRAGMENTS.end(),
                     [&](std::string_view f) { return contains(n, f); });
}

bool is_system_process(std::string_view name) {
  return vexmoor::platform::is_system_process_name(normalize_name(name));
}

std::string process_name_from_args(const json::object& args) {
  for (const char* key : {"name", "process", "service"}) {
    if (auto it = args.find(key); it != args.end()) {
      std::string t = arg_text(it->value());
      if (!t.empty()) return t;
    }
  }
  return {};
}

std::string process_name_from_args(const json::object* args) {
  return args ? process_name_from_args(*args) : std::string{};
}

bool needs_security_confirm(std::string_view action_id, std::string_view name) {
  return in_list(DESTRUCTIVE_SECURITY_ACTIONS, action_id) && is_security_process(name);
}

std::set<std::int64_t> protected_pids(const std::vector<std::int64_t>& extra) {
  std::set<std::int64_t> out(ALWAYS_DENY_PIDS.begin(), ALWAYS_DENY_PIDS.end());
  out.insert(vexmoor::platform::own_pid());
  if (std::int64_t ppid = vexmoor::platform::parent_pid(); ppid != 0) out.insert(ppid);
  // The helper children the board keeps running (the Glances web server) are
  // the board too, however busy they look.
  for (std::int64_t child : vexmoor::platform::board_children()) out.insert(child);
  // The system's own: kernel threads, init and the session the board runs in.
  for (std::int64_t pid : vexmoor::platform::system_protected_pids()) out.insert(pid);
  out.insert(extra.begin(), extra.end());
  return out;
}

bool command_looks_security(std::string_view command) {
  if (command.empty()) return false;
  const std::string c = lower_ascii(command);
  for (std::string_view w : SECURITY_COMMAND_WORDS)
    if (contains(c, w)) return true;
  for (std::string_view f : SECURITY_FRAGMENTS)
    if (contains(c, f)) return true;
  return false;
}

std::optional<std::string> command_deny_reason(std::string_view command,
                                               bool user_asked_and_confirmed) {
  if (normalize_name(command).empty()) return "Need a command.";
  const std::string c = lower_ascii(command);
  const bool kills = std::any_of(KILL_MARKERS.begin(), KILL_MARKERS.end(),
                                 [&](std::string_view m) { return contains(c, m); });
  if (kills) {
    // The longest match names the entry the command aims at ("lsass.exe"
    // rather than "lsass").
    std::string_view hit;
    for (std::string_view d : ALWAYS_DENY_NAMES)
      if (contains(c, d) && d.size() > hit.size()) hit = d;
    if (!hit.empty()) return std::string(hit) + " is on the deny list.";
  }
  if (!user_asked_and_confirmed && command_looks_security(command))
    return "This command touches a security product \xE2\x80\x94 needs a clear ask and a second "
           "confirm.";
  return std::nullopt;
}

std::optional<std::string> deny_reason(const DenyQuery& q) {
  if (q.action_id == "run_command")
    return command_deny_reason(q.command.empty() ? q.name : q.command, q.user_asked_and_confirmed);
  if (q.pid) {
    if (std::find(ALWAYS_DENY_PIDS.begin(), ALWAYS_DENY_PIDS.end(), *q.pid) !=
        ALWAYS_DENY_PIDS.end())
      return "PID " + std::to_string(*q.pid) + " is a kernel/system process.";
    if (vexmoor::platform::is_kernel_or_init_pid(*q.pid))
      return "PID " + std::to_string(*q.pid) + " is a kernel/system process.";
    // A system process named by the platform is refused as such, not as the board.
    if (vexmoor::platform::is_system_process_name(normalize_name(q.name)))
      return q.name + " is on the deny list.";
    const std::set<std::int64_t> ours = q.our_pids ? *q.our_pids : protected_pids();
    if (ours.count(*q.pid)) return "Refusing to touch this health app.";
  }
  const std::string n = normalize_name(q.name);
  const std::string shown = q.name.empty() ? n : q.name;
  if (in_list(ALWAYS_DENY_NAMES, n) || is_system_process(n)) return shown + " is on the deny list.";
  if (needs_security_confirm(q.action_id, n) && !q.user_asked_and_confirmed)
    return shown + " is a security product \xE2\x80\x94 needs a clear ask and a second confirm.";
  return std::nullopt;
}

void mark_protected(std::vector<ProcessSnap>& processes, const std::set<std::int64_t>& ours) {
  for (ProcessSnap& p : processes)
    p.protection = deny_reason({.pid = p.pid,
                                .name = p.name,
                                .action_id = "quit_process",
                                .our_pids = ours,
                                .user_asked_and_confirmed = true})
                       .value_or("");
}

}  // namespace vexmoor::actions
