#include "vexmoor/agent/tools.hpp"

#include <cmath>
#include <cstdlib>

#include "vexmoor/actions/executor.hpp"
#include "vexmoor/actions/registry.hpp"
#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/memory.hpp"
#include "vexmoor/agent/screening.hpp"
#include "vexmoor/agent/text.hpp"
#include "vexmoor/collector/disk_io.hpp"
#include "vexmoor/terminal/dispatch.hpp"

namespace vexmoor::agent {

namespace {

constexpr double MB = 1048576.0;
constexpr double GB = 1073741824.0;

json::object error_object(std::string_view text) { return json::object{{"error", text}}; }

json::value as_records(const auto& items) {
  json::array a;
  for (const auto& item : items) a.push_back(to_json(item));
  return a;
}

Settings settings_of(const InvestigatorHost& host) {
  if (auto s = host.current_settings()) return *s;
  return Settings{};
}

std::string text_or_empty(const json::object& o, std::string_view key) { return text_at(o, key); }

}  // namespace

std::string model_json(const json::value& v) { return dump_json(v); }

double round_to(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  return std::strtod(fixed(x, decimals).c_str(), nullptr);
}

// ---------------------------------------------------------------- payloads

json::object sample_view(const Sample& s, bool rich) {
  json::object o;
  o["ts"] = s.ts;
  o["cpu"] = s.cpu;
  o["ram_percent"] = s.ram_percent;
  o["ram_used_gb"] = round_to(static_cast<double>(s.ram_used_bytes) / GB, 2);
  o["disk_percent"] = s.disk_percent;
  o["disk_read_mbps"] = round_to(s.disk_read_bps / MB, 2);
  o["disk_write_mbps"] = round_to(s.disk_write_bps / MB, 2);
  o["disk_util"] = s.disk_util;
  o["disk_busy"] = collector::busy_percent(s.disk_util, s.disk_read_bps, s.disk_write_bps);
  o["idle_seconds"] = s.idle_seconds;
  json::array hung;
  for (auto pid : s.hung_pids) hung.push_back(pid);
  o["hung_pids"] = std::move(hung);
  json::array procs;
  for (const auto& p : s.processes) {
    json::object e;
    e["pid"] = p.pid;
    e["name"] = p.name;
    e["cpu"] = round_to(p.cpu, 1);
    e["rss_mb"] = round_to(static_cast<double>(p.rss) / MB, 1);
    e["hung"] = p.hung;
    if (rich) e["status"] = p.status;
    procs.push_back(std::move(e));
  }
  o["processes"] = std::move(procs);
  o["rich_snapshot"] = rich;
  if (!s.extra.empty()) o["extra"] = s.extra;
  return o;
}

json::object disk_view(const Sample& s) {
  json::object o;
  o["space_percent"] = s.disk_percent;
  o["busy_percent"] = collector::busy_percent(s.disk_util, s.disk_read_bps, s.disk_write_bps);
  o["util_percent"] = s.disk_util;
  o["read_mbps"] = round_to(s.disk_read_bps / MB, 2);
  o["write_mbps"] = round_to(s.disk_write_bps / MB, 2);
  o["note"] = DISK_NOTE;
  return o;
}

std::string snapshot_json(const Sample* sample, bool rich) {
  if (!sample) return model_json(error_object(NO_SAMPLE_YET));
  return model_json(sample_view(*sample, rich));
}

std::string disk_json(const Sample* sample) {
  if (!sample) return model_json(error_object(NO_SAMPLE_YET));
  return model_json(disk_view(*sample));
}

std::string top_processes_json(const Sample* sample) {
  json::array out;
  if (sample) {
    for (const auto& p : sample->processes) {
      json::object e;
      e["pid"] = p.pid;
      e["name"] = p.name;
      e["cpu"] = round_to(p.cpu, 1);
      e["rss_mb"] = round_to(static_cast<double>(p.rss) / MB, 1);
      e["status"] = p.status;
      e["hung"] = p.hung;
      out.push_back(std::move(e));
    }
  }
  return model_json(out);
}

std::string baseline_json(const Sample* sample, const collector::SamplesSince& samples_since) {
  if (!sample) return model_json(error_object(NO_SAMPLE));
  return model_json(collector::compare_baseline(samples_since, *sample));
}

std::string trend_json(const collector::Ring& ring) {
  return model_json(collector::load_trend(ring));
}

std::string open_incidents_json(const std::vector<Incident>& incidents) {
  return model_json(as_records(incidents));
}

std::string rules_json(const std::vector<Rule>& rules, const std::vector<Mute>& mutes) {
  return model_json(json::object{{"thats_fine", as_records(rules)}, {"busy_mutes", as_records(mutes)}});
}

std::string settings_json(const Settings& settings) { return model_json(to_json(settings)); }

std::string lessons_json(const std::optional<AgentSession>& session) {
  AgentSession s = session.value_or(AgentSession{});
  json::object o;
  o["lessons"] = as_records(s.lessons);
  o["prompt"] = lesson_prompt(s.lessons);
  o["auto_accept"] = s.auto_accept;
  o["admin_granted"] = s.admin_granted;
  return model_json(o);
}

std::string actions_json() { return model_json(actions::public_registry()); }

// ---------------------------------------------------------------- acting

json::object action_args(std::optional<std::int64_t> pid, const std::optional<std::string>& name,
                         const std::optional<std::string>& service,
                         const std::optional<std::string>& plan,
                         const std::optional<std::string>& command, bool elevated) {
  json::object a;
  if (pid) a["pid"] = *pid;
  if (name && !name->empty()) a["name"] = *name;
  if (service && !service->empty()) a["service"] = *service;
  if (plan && !plan->empty()) a["plan"] = *plan;
  if (command && !command->empty()) a["command"] = *command;
  if (elevated) a["elevated"] = true;
  return a;
}

void note_step(const InvestDeps& deps, const AgentTrace& trace) {
  if (deps.turn) deps.turn->note_trace(trace);
  else if (deps.runtime) deps.runtime->note_trace(trace);
}

void _desk_call(const InvestDeps& deps, std::string_view name) {
  if (deps.desk_mode) note_step(deps, desk_tool_trace(name));
}

json::object propose(const InvestDeps& deps, std::string_view action_id, std::string_view reason,
                     const ActionParams& params) {
  if (deps.desk_mode) note_step(deps, desk_tool_trace("propose_action", action_id));
  const actions::ActionDef* def = actions::get_action(action_id);
  if (!def) return json::object{{"status", "error"}, {"detail", UNKNOWN_ACTION}};
  ProposedAction p;
  p.action_id = std::string(action_id);
  p.args = action_args(params.pid, params.name, params.service, params.plan, params.command, false);
  actions::stamp_start_time(p.args);
  p.reason = std::string(reason);
  p.risk = def->risk;
  deps.runtime->attach_proposal(deps.incident_id, p);
  return json::object{{"status", "proposed"}, {"action", to_json(p)}};
}

asio::awaitable<json::object> execute(const InvestDeps& deps, std::string action_id,
                                      ActionParams params) {
  if (deps.desk_mode) note_step(deps, desk_tool_trace("execute_action", action_id));
  const actions::ActionDef* def = actions::get_action(action_id);
  if (!def) co_return json::object{{"status", "error"}, {"detail", UNKNOWN_ACTION}};
  ProposedAction p;
  p.action_id = action_id;
  p.args = action_args(params.pid, params.name, params.service, params.plan, params.command,
                       params.elevated);
  p.reason = "agent execute_action";
  p.risk = def->risk;
  const std::string source = deps.desk_mode ? std::string("chat") : deps.source;
  if (deps.desk_mode) {
    std::optional<Sample> latest = deps.runtime->latest_sample();
    p = refresh_pid(latest ? &*latest : nullptr, p);
  }
  actions::stamp_start_time(p.args, true);
  // Only the user's own order runs a fix on the model's say: the model reads
  // process names and command lines, which anyone can write.
  asio::awaitable<json::object> run = deps.runtime->run_action(
      p, deps.incident_id, source, deps.chat_imperative, false, deps.turn);
  json::object result = co_await std::move(run);
  if (deps.desk_mode) note_step(deps, traces_from_result(action_id, result));
  json::object out = result;
  if (std::string note = text_or_empty(out, "lesson_note"); !note.empty()) out["next"] = note;
  out["detail"] = tool_detail_for_model(text_or_empty(out, "detail"));
  co_return out;
}

// ---------------------------------------------------------------- toolsets

namespace {

const InvestDeps& deps_of(llm::RunContext& ctx) { return ctx.deps<InvestDeps>(); }

// A read tool: notes its desk trace, then builds its payload.
template <class F>
llm::Tool read_tool(std::string name, F build) {
  return llm::make_tool(name, [name, build](llm::RunContext& ctx) -> std::string {
    const InvestDeps& d = deps_of(ctx);
    _desk_call(d, name);
    return build(*d.runtime);
  });
}

}  // namespace

std::vector<llm::Toolset> investigator_toolsets(int tool_budget) {
  llm::Toolset observe;
  observe.id = "observe";
  observe.instructions = std::string(OBSERVE_INSTRUCTIONS);
  observe.max_retries = tool_budget;
  observe.tools.push_back(read_tool("get_snapshot", [](InvestigatorHost& h) {
    std::optional<Sample> s = h.latest_sample();
    return snapshot_json(s ? &*s : nullptr, settings_of(h).rich_snapshot);
  }));
  observe.tools.push_back(read_tool("get_disk", [](InvestigatorHost& h) {
    std::optional<Sample> s = h.latest_sample();
    return disk_json(s ? &*s : nullptr);
  }));
  observe.tools.push_back(read_tool("get_top_processes", [](InvestigatorHost& h) {
    std::optional<Sample> s = h.latest_sample();
    return top_processes_json(s ? &*s : nullptr);
  }));
  observe.tools.push_back(llm::make_tool<ProcessDetailArgs>(
      "get_process_detail", [](llm::RunContext& ctx, const ProcessDetailArgs& a) -> std::string {
        const InvestDeps& d = deps_of(ctx);
        _desk_call(d, "get_process_detail");
        return model_json(d.runtime->process_detail(a.pid));
      }));
  observe.tools.push_back(read_tool("compare_baseline_tool", [](InvestigatorHost& h) {
    std::optional<Sample> s = h.latest_sample();
    return baseline_json(s ? &*s : nullptr, [&h](double ts) { return h.samples_since(ts); });
  }));
  observe.tools.push_back(
      read_tool("get_recent_trend", [](InvestigatorHost& h) { return trend_json(h.ring()); }));

  llm::Toolset memory;
  memory.id = "memory";
  memory.instructions = std::string(MEMORY_INSTRUCTIONS);
  memory.max_retries = tool_budget;
  memory.tools.push_back(read_tool(
      "list_open_incidents", [](InvestigatorHost& h) { return open_incidents_json(h.open_incidents()); }));
  memory.tools.push_back(read_tool(
      "list_rules", [](InvestigatorHost& h) { return rules_json(h.list_rules(), h.active_mutes()); }));
  memory.tools.push_back(read_tool(
      "get_settings_tool", [](InvestigatorHost& h) { return settings_json(settings_of(h)); }));
  memory.tools.push_back(
      read_tool("list_lessons", [](InvestigatorHost& h) { return lessons_json(h.agent_session()); }));

  llm::Toolset act;
  act.id = "act";
  act.instructions = std::string(ACT_INSTRUCTIONS);
  act.max_retries = TOOL_RETRY_BUDGET;
  act.tools.push_back(read_tool("list_actions", [](InvestigatorHost&) { return actions_json(); }));
  act.tools.push_back(llm::make_tool<ProposeActionArgs>(
      "propose_action", [](llm::RunContext& ctx, const ProposeActionArgs& a) -> std::string {
        ActionParams p{a.pid, a.name, a.service, a.plan, a.command, false};
        return enforce_tool_result(model_json(propose(deps_of(ctx), a.action_id, a.reason, p)));
      }));
  act.tools.push_back(llm::make_tool<ExecuteActionArgs>(
      "execute_action",
      [](llm::RunContext& ctx, const ExecuteActionArgs& a) -> asio::awaitable<std::string> {
        const InvestDeps& d = deps_of(ctx);
        ActionParams p{a.pid, a.name, a.service, a.plan, a.command, a.elevated};
        asio::awaitable<json::object> run = execute(d, a.action_id, p);
        json::object result = co_await std::move(run);
        co_return enforce_tool_result(model_json(result));
      }));
  act.tools.push_back(llm::make_tool<TerminalArgs>(
      "terminal", [](llm::RunContext& ctx, const TerminalArgs& a) -> std::string {
        _desk_call(deps_of(ctx), "terminal");
        return model_json(terminal::dispatch(a.operation, a.endpoint.value_or("")));
      }));

  return {std::move(observe), std::move(memory), std::move(act)};
}

}  // namespace vexmoor::agent
