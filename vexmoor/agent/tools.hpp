// The agent's tools: six read-only sensors, four memory tools and four
// acting tools in three toolsets, and the JSON text each returns. This is
// the one place that fixes what the model reads of the machine.
//
// Read tools only query the host; the acting tools propose or run
// allowlisted actions through the host's consent path and pass their
// results through enforce_tool_result (screening.hpp). In desk mode every
// tool call also notes a trace that the chat shows as a progress line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "vexmoor/agent/host.hpp"
#include "vexmoor/agent/llm/agent.hpp"
#include "vexmoor/base/models.hpp"
#include "vexmoor/collector/baseline.hpp"
#include "vexmoor/collector/triggers.hpp"

namespace vexmoor::agent {

// The per-run context every tool receives.
struct InvestDeps {
  InvestigatorHost* runtime = nullptr;
  std::string incident_id;
  std::string source;
  bool chat_imperative = false;
  bool desk_mode = false;
  // The desk turn's own steps and stream (desk mode; none: the host's).
  TurnSinkPtr turn;
};

inline constexpr std::string_view OBSERVE_INSTRUCTIONS =
    "Read-only sensors from the Glances-backed HealthSnapshot. Use get_disk when the question is "
    "space vs how busy the drive is.";
inline constexpr std::string_view MEMORY_INSTRUCTIONS =
    "Open incidents, that's-fine rules, busy mutes, settings, and error\xE2\x86\x92"
    "fix lessons from this chat. If list_lessons shows a match, apply that fix instead of "
    "starting over.";
inline constexpr std::string_view ACT_INSTRUCTIONS =
    "Allowlisted actions, or run_command after the human confirms the exact line.";
inline constexpr std::string_view DISK_NOTE =
    "space_percent is how full the drive is; busy_percent is how hard it is working.";
inline constexpr std::string_view NO_SAMPLE_YET = "no sample yet";
inline constexpr std::string_view NO_SAMPLE = "no sample";
inline constexpr std::string_view UNKNOWN_ACTION = "unknown action";

// ---------------------------------------------------------------- JSON text

// The JSON text the model reads: the records' compact form, reals as
// people read them ("97.4", "12.0"), not json::serialize's "9.74E1".
std::string model_json(const json::value& v);

// A real rounded to `decimals` decimals, half to even on the exact value.
double round_to(double x, int decimals);

// ---------------------------------------------------------------- payloads

json::object sample_view(const Sample& sample, bool rich);
json::object disk_view(const Sample& sample);

std::string snapshot_json(const Sample* sample, bool rich);
std::string disk_json(const Sample* sample);
std::string top_processes_json(const Sample* sample);
std::string baseline_json(const Sample* sample, const collector::SamplesSince& samples_since);
std::string trend_json(const collector::Ring& ring);
std::string open_incidents_json(const std::vector<Incident>& incidents);
std::string rules_json(const std::vector<Rule>& rules, const std::vector<Mute>& mutes);
std::string settings_json(const Settings& settings);
std::string lessons_json(const std::optional<AgentSession>& session);
std::string actions_json();

// ---------------------------------------------------------------- acting

// The argument map of a proposal: pid whenever given (0 included); name,
// service, plan and command when non-empty; elevated only when set.
json::object action_args(std::optional<std::int64_t> pid, const std::optional<std::string>& name,
                         const std::optional<std::string>& service,
                         const std::optional<std::string>& plan,
                         const std::optional<std::string>& command, bool elevated);

struct ActionParams {
  std::optional<std::int64_t> pid;
  std::optional<std::string> name, service, plan, command;
  bool elevated = false;
};

// Notes the desk trace of a tool (desk mode only).
void _desk_call(const InvestDeps& deps, std::string_view name);
// Notes a step of the desk turn: on its own sink, else the host's.
void note_step(const InvestDeps& deps, const AgentTrace& trace);

// The proposal attached to the card: {status "proposed", action}.
json::object propose(const InvestDeps& deps, std::string_view action_id, std::string_view reason,
                     const ActionParams& params);
// Runs the action through consent; the result as the model sees it.
asio::awaitable<json::object> execute(const InvestDeps& deps, std::string action_id,
                                      ActionParams params);

// ---------------------------------------------------------------- toolsets

// The tool arguments, one declaration each (their schemas are generated).
struct ProcessDetailArgs {
  std::int64_t pid = 0;
  static constexpr std::array<std::string_view, 1> required_fields{"pid"};
};
BOOST_DESCRIBE_STRUCT(ProcessDetailArgs, (), (pid))
VEXMOOR_CHECK_REQUIRED_FIELDS(ProcessDetailArgs);

struct ProposeActionArgs {
  std::string action_id;
  std::string reason;
  std::optional<std::int64_t> pid;
  std::optional<std::string> name;
  std::optional<std::string> service;
  std::optional<std::string> plan;
  std::optional<std::string> command;
  static constexpr std::array<std::string_view, 2> required_fields{"action_id", "reason"};
};
BOOST_DESCRIBE_STRUCT(ProposeActionArgs, (),
                      (action_id, reason, pid, name, service, plan, command))
VEXMOOR_CHECK_REQUIRED_FIELDS(ProposeActionArgs);

struct ExecuteActionArgs {
  std::string action_id;
  std::optional<std::int64_t> pid;
  std::optional<std::string> name;
  std::optional<std::string> service;
  std::optional<std::string> plan;
  std::optional<std::string> command;
  bool elevated = false;
  static constexpr std::array<std::string_view, 1> required_fields{"action_id"};
};
BOOST_DESCRIBE_STRUCT(ExecuteActionArgs, (),
                      (action_id, pid, name, service, plan, command, elevated))
VEXMOOR_CHECK_REQUIRED_FIELDS(ExecuteActionArgs);

struct TerminalArgs {
  std::string operation;
  std::optional<std::string> endpoint;
  static constexpr std::array<std::string_view, 1> required_fields{"operation"};
};
BOOST_DESCRIBE_STRUCT(TerminalArgs, (), (operation, endpoint))
VEXMOOR_CHECK_REQUIRED_FIELDS(TerminalArgs);

// "observe", "memory", "act", in that order; `tool_budget` is the agent's
// tool retry budget (the "act" toolset carries TOOL_RETRY_BUDGET itself).
std::vector<llm::Toolset> investigator_toolsets(int tool_budget);

}  // namespace vexmoor::agent
