#include "vexmoor/actions/executor.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <typeinfo>

#include "vexmoor/actions/deny.hpp"
#include "vexmoor/actions/registry.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/base/record_json.hpp"
#include "vexmoor/terminal/elevate.hpp"
#include "vexmoor/terminal/shell.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/paths.hpp"
#include "vexmoor/platform/process.hpp"
#include "vexmoor/platform/temp.hpp"
#include "vexmoor/platform/words.hpp"

namespace vexmoor::actions {

namespace fs = std::filesystem;

namespace {

using S = ActionStatus;

ActionResult result(S status, std::string detail) {
  return ActionResult::make(status, std::move(detail));
}

ActionResult result(S status, std::string detail, std::string_view hint) {
  return ActionResult::make(status, std::move(detail), std::string(hint));
}

// The text of an argument ("" when missing or empty).
std::string text_arg(const json::object& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return {};
  const json::value& v = it->value();
  if (v.is_string()) return std::string(v.get_string());
  if (!truthy(&v)) return {};
  return dump_json(v);
}

std::string trimmed(std::string_view s) { return std::string(terminal::trim(s)); }

// Drops the final full stop of a sentence.
std::string_view without_stop(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool has(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

ActionResult clear_temp() {
  std::string folder;
  for (const std::string& var : platform::temp_folder_variables()) {
    if (auto v = platform::get_env(var); v && !v->empty()) {
      folder = *v;
      break;
    }
  }
  if (folder.empty()) folder = platform::fallback_temp_folder();
  std::error_code ec;
  const fs::path dir = platform::path_from_utf8(folder);
  if (!fs::is_directory(dir, ec)) return result(S::error, "Temp folder missing: " + folder);
  const platform::ClearCount c = platform::clear_folder(dir);
  return result(S::ok, "Cleared " + std::to_string(c.removed) + " temp items (" +
                          std::to_string(c.skipped) + " in use).");
}

ActionResult run_action(const ActionDef& def, const json::object& args, std::int64_t pid,
                        const std::string& name, const std::string& command) {
  const std::string_view id = def.id;
  if (id == "set_priority") {
    std::string level = text_arg(args, "level");
    if (level.empty()) level = "below_normal";
    const std::string applied = platform::lower_priority(pid, level);
    std::string shown = platform::process_name(pid);
    if (shown.empty()) shown = name;
    const platform::PlatformWords& w = platform::words();
    return result(S::ok, std::string(w.priority_verb) + " " + shown + " (pid " +
                             std::to_string(pid) + ") to " + applied +
                             std::string(w.priority_tail));
  }
  if (id == "quit_process") {
    std::string shown = platform::process_name(pid);
    if (shown.empty()) shown = name;
    platform::quit_process(pid);
    return result(S::ok, "Quit " + shown + " (pid " + std::to_string(pid) + ").");
  }
  if (id == "empty_recycle_bin") return empty_recycle_bin_action();
  if (id == "clear_temp") return clear_temp();
  if (id == "pause_wsearch") return pause_wsearch_action();
  if (id == "stop_service") {
    std::string svc = text_arg(args, "service");
    if (svc.empty()) svc = text_arg(args, "name");
    svc = trimmed(svc);
    if (svc.empty()) return result(S::error, "Need a service name.");
    return stop_service_action(svc);
  }
  if (id == "pause_windows_update") return pause_windows_update_action();
  if (id == "disable_startup") {
    const std::string entry = trimmed(text_arg(args, "name"));
    if (entry.empty()) return result(S::error, "Need a startup entry name.");
    return disable_startup_action(entry);
  }
  if (id == "set_power_plan") {
    std::string plan = text_arg(args, "plan");
    if (plan.empty()) plan = "balanced";
    return set_power_plan_action(plan);
  }
  if (id == "run_command") {
    ActionResult r = terminal::run_command(command);
    r.undo_hint = std::string(def.undo_hint);
    return r;
  }
  return result(S::error, "Unknown action " + std::string(id));
}

ActionResult execute_checked(std::string_view action_id, const json::object& args_in,
                             const ExecuteOptions& opt) {
  json::object args = args_in;
  const ActionDef* def = get_action(action_id);
  if (!def) return result(S::error, "Unknown action " + std::string(action_id));

  bool elevated = false;
  if (auto it = args.find("elevated"); it != args.end()) {
    elevated = truthy(&it->value());
    args.erase(it);
  }
  // In an elevated process the flag is simply dropped.
  if (elevated && terminal::is_elevated()) elevated = false;

  auto pid_it = args.find("pid");
  const std::optional<std::int64_t> pid =
      parse_pid(pid_it == args.end() ? nullptr : &pid_it->value());
  std::string proposed_name = text_arg(args, "name");
  if (proposed_name.empty()) proposed_name = text_arg(args, "process");
  std::string name = proposed_name;
  std::string command;
  if (auto it = args.find("command"); it != args.end() && it->value().is_string())
    command = std::string(it->value().get_string());
  if (pid && *pid != 0 && name.empty()) name = process_name(*pid);

  if (def->needs_pid) {
    if (!pid) return result(S::error, "This action needs a pid.");
    if (def->id == "quit_process" && opt.diagnosed_pid && *opt.diagnosed_pid != *pid)
      return result(S::error, "Quit is limited to the PID named in the diagnosis.");
  }

  // The deny rules hold before any hand-over to the elevated helper, which
  // checks them again with this process's protected ids.
  const std::set<std::int64_t> ours = protected_pids(opt.protected_extra);
  auto denied = [&](const std::string& checked_name) {
    return deny_reason({.pid = pid,
                        .name = checked_name,
                        .action_id = std::string(def->id),
                        .our_pids = ours,
                        .user_asked_and_confirmed = opt.user_asked_and_confirmed,
                        .command = command});
  };
  if (auto reason = denied(name)) return result(S::denied, *reason, def->undo_hint);
  if (def->needs_pid && *pid != 0) {
    // The caller's name may be wrong or stale (a reused pid): the process the
    // action would really touch is checked under its own name too, and it
    // must still be the one proposed.
    const ProcessIdentity live = live_identity(*pid);
    if (!live.name.empty() && normalize_name(live.name) != normalize_name(name))
      if (auto reason = denied(live.name)) return result(S::denied, *reason, def->undo_hint);
    ProcessIdentity proposed{.name = proposed_name};
    if (auto it = args.find("create_time"); it != args.end() && it->value().is_number())
      proposed.create_time = it->value().to_number<double>();
    if (auto why = identity_mismatch(*pid, proposed, live))
      return result(S::error, *why, def->undo_hint);
  }

  if (elevated) {
    args["elevated"] = true;
    try {
      return run_elevated_job(action_id, args, terminal::ELEVATED_TIMEOUT_S,
                              std::vector<std::int64_t>(ours.begin(), ours.end()));
    } catch (const std::exception& e) {
      return result(S::error, "Administrator run failed: " + failure_kind(e) + ": " + e.what());
    }
  }

  ActionResult r;
  try {
    r = run_action(*def, args, pid.value_or(0), name, command);
  } catch (const PermissionFailure& e) {
    return result(S::need_admin, std::string("Need administrator rights: ") + e.what(),
                  def->undo_hint);
  } catch (const std::exception& e) {
    return result(S::error, e.what(), def->undo_hint);
  }
  if (!r.undo_hint) r.undo_hint = std::string(def->undo_hint);
  return r;
}

}  // namespace

bool truthy(const json::value* v) {
  if (!v) return false;
  switch (v->kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return v->get_bool();
    case json::kind::int64: return v->get_int64() != 0;
    case json::kind::uint64: return v->get_uint64() != 0;
    case json::kind::double_: return v->get_double() != 0.0;
    case json::kind::string: return !v->get_string().empty();
    case json::kind::array: return !v->get_array().empty();
    case json::kind::object: return !v->get_object().empty();
  }
  return false;
}

std::optional<std::int64_t> parse_pid(const json::value* v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case json::kind::int64: return v->get_int64();
    case json::kind::uint64:
      if (v->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(v->get_uint64());
    case json::kind::double_: {
      const double d = v->get_double();
      if (d != d || d < -9.0e18 || d > 9.0e18 || d != static_cast<double>(static_cast<std::int64_t>(d)))
        return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    case json::kind::string: {
      std::string_view s = terminal::trim(std::string_view(v->get_string()));
      if (s.empty()) return std::nullopt;
      bool neg = false;
      if (s.front() == '+' || s.front() == '-') {
        neg = s.front() == '-';
        s.remove_prefix(1);
      }
      if (s.empty() || s.size() > 18) return std::nullopt;
      std::int64_t n = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
      }
      return neg ? -n : n;
    }
    default: return std::nullopt;
  }
}

ActionResult sc_stop_outcome(const std::string& name, int code, const std::string& output) {
  // Error 1062: the service was not running, which is what was wanted.
  if (code != 0 && !has(output, "1062")) {
    const std::string low = lower_ascii(output);
    if (has(low, "failed 5:") || has(low, "error 5") || has(low, "access is denied"))
      throw PermissionFailure(output.empty() ? "Access denied stopping " + name : output);
    return result(S::error, output.empty()
                                ? "sc stop " + name + " failed (" + std::to_string(code) + ")"
                                : output);
  }
  return result(S::ok, "Stopped service " + name + ".", "Start it again with: sc start " + name);
}

ActionResult recycle_bin_outcome(std::int32_t hr) {
  // E_FAIL also comes back when the bin was already empty.
  if (hr == 0 || static_cast<std::uint32_t>(hr) == 0x80004005u)
    return result(S::ok, "Emptied the Recycle Bin.");
  return result(S::error, "SHEmptyRecycleBinW returned " + std::to_string(hr));
}

std::string_view power_scheme_guid(std::string_view plan) {
  const std::string key = lower_ascii(plan);
  for (const auto& [k, g] : POWER_SCHEMES)
    if (k == key) return g;
  return {};
}

ActionResult power_plan_outcome(const std::string& plan, int code, const std::string& output) {
  if (code != 0) {
    if (has(lower_ascii(output), "denied") || code == 5)
      throw PermissionFailure(output.empty() ? "Access denied changing power plan" : output);
    return result(S::error, output.empty() ? "powercfg failed" : output);
  }
  return result(S::ok, "Set power plan to " + plan + ".");
}

ActionResult pause_update_outcome(
    const std::function<ActionResult(const std::string& service)>& stop) {
  const ActionResult a = stop("wuauserv");
  const ActionResult b = stop("UsoSvc");
  if (a.ok() && b.ok())
    return result(S::ok, "Paused Windows Update (stopped wuauserv and UsoSvc).",
                  "sc start wuauserv & sc start UsoSvc \xE2\x80\x94 or open Windows Update settings.");
  if (a.ok() || b.ok()) {
    const ActionResult& good = a.ok() ? a : b;
    const ActionResult& bad = a.ok() ? b : a;
    return result(S::ok,
                  "Partially paused Update: " + std::string(without_stop(good.detail_text())) +
                      ". Also: " + bad.detail_text(),
                  "sc start wuauserv & sc start UsoSvc");
  }
  return a;
}

std::string process_name(std::int64_t pid) {
  try {
    return platform::process_name(pid);
  } catch (...) {
    return {};
  }
}

bool same_process_name(std::string_view a, std::string_view b) {
  std::string x = normalize_name(a), y = normalize_name(b);
  if (x == y) return true;
  for (std::string* n : {&x, &y})
    if (n->size() > 4 && n->ends_with(".exe")) n->resize(n->size() - 4);
  if (x == y) return true;
  // Linux keeps 15 characters of a program's name in its own record.
  constexpr std::size_t COMM_MAX = 15;
  const std::string& shorter = x.size() < y.size() ? x : y;
  const std::string& longer = x.size() < y.size() ? y : x;
  return shorter.size() == COMM_MAX && longer.starts_with(shorter);
}

std::optional<std::string> identity_mismatch(std::int64_t pid, const ProcessIdentity& proposed,
                                             const ProcessIdentity& live) {
  if (live.name.empty()) return std::nullopt;
  const std::string at = "Process " + std::to_string(pid);
  if (!normalize_name(proposed.name).empty() && !same_process_name(proposed.name, live.name))
    return at + " is no longer " + proposed.name + ": it is now " + live.name +
           ". Nothing was done.";
  if (proposed.create_time && live.create_time &&
      std::abs(*proposed.create_time - *live.create_time) > START_TIME_SLACK_S)
    return at + " (" + live.name +
           ") is not the one proposed: it started at another time. Nothing was done.";
  return std::nullopt;
}

ProcessIdentity live_identity(std::int64_t pid) {
  ProcessIdentity id;
  id.name = process_name(pid);
  if (id.name.empty()) return id;
  try {
    const double t = platform::read_process(pid, false).create_time;
    if (t > 0) id.create_time = t;
  } catch (...) {
    observability::get_logger("actions").dropped(
        "no start time for pid " + std::to_string(pid) +
        " (gone meanwhile or unreadable): the name alone is checked");
  }
  return id;
}

void stamp_start_time(json::object& args, bool keep) {
  if (keep) {
    if (auto it = args.find("create_time"); it != args.end() && it->value().is_number()) return;
  }
  auto pid_it = args.find("pid");
  const std::optional<std::int64_t> pid =
      parse_pid(pid_it == args.end() ? nullptr : &pid_it->value());
  if (!pid || *pid <= 0) return;
  std::string named = text_arg(args, "name");
  if (named.empty()) named = text_arg(args, "process");
  const ProcessIdentity live = live_identity(*pid);
  if (live.name.empty() || !live.create_time) return;
  if (!normalize_name(named).empty() && !same_process_name(named, live.name)) return;
  args["create_time"] = *live.create_time;
}

std::string failure_kind(const std::exception& e) {
  if (dynamic_cast<const PermissionFailure*>(&e)) return "PermissionError";
  if (dynamic_cast<const fs::filesystem_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const ValidationError*>(&e)) return "ValidationError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return terminal::kind_of(e);
}

ActionResult execute(std::string_view action_id, const json::object& args,
                     const ExecuteOptions& opt) {
  try {
    return execute_checked(action_id, args, opt);
  } catch (const std::exception& e) {
    ActionResult r = result(S::error, e.what());
    if (const ActionDef* d = get_action(action_id)) r.undo_hint = std::string(d->undo_hint);
    return r;
  } catch (...) {
    return result(S::error, "Unexpected failure in " + std::string(action_id));
  }
}

ActionResult run_elevated_job(std::string_view action_id, const json::object& args,
                              double timeout, const std::vector<std::int64_t>& protect) {
  try {
    if (terminal::is_elevated()) {
      json::object a = args;
      a.erase("elevated");
      return execute(action_id, a, {.user_asked_and_confirmed = true, .protected_extra = protect});
    }
    json::array ids;
    for (std::int64_t id : protect) ids.push_back(id);
    json::object job{{"action_id", action_id}, {"args", args}, {"protected_pids", std::move(ids)}};
    return terminal::launch_elevated(job, {.timeout = timeout});
  } catch (const std::exception& e) {
    return result(S::error, "Administrator run failed: " + failure_kind(e) + ": " + e.what());
  }
}

}  // namespace vexmoor::actions
