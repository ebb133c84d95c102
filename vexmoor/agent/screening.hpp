// Screening of the acting tools' results and of every final answer.
//
// A model that meets a failed tool call tends to repeat the same call or to
// stop with a policy sentence. `enforce_tool_result` turns each acting
// tool's result into one of three outcomes: pass it on, ask the model to
// correct its arguments (llm::ModelRetry), or end the call as failed with
// advice (llm::ToolFailed). `reject_give_up` sends back an empty reply or a
// bare refusal. Pure functions; the budgets are applied by the agent loop.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "vexmoor/base/models.hpp"

namespace vexmoor::agent {

inline constexpr int TOOL_RETRY_BUDGET = 3;
inline constexpr int OUTPUT_RETRY_BUDGET = 2;

inline constexpr std::array<std::string_view, 2> HITL_STATUSES{"need_deep", "need_admin"};
inline constexpr std::array<std::string_view, 5> PASS_THROUGH_STATUSES{
    "need_deep", "need_admin", "ok", "proposed", "cancelled"};

inline constexpr std::array<std::string_view, 7> _HITL_CUES{
    "allow admin", "grant admin", "looks good", "do it anyway", "confirm card", "run this", "uac"};
inline constexpr std::array<std::string_view, 7> _NEXT_STEP_CUES{
    "instead", "i can ", "we can ", "press ", "if you want", "live pid", "another"};
inline constexpr std::array<std::string_view, 8> _POLICY_MARKERS{
    "as an ai",          "i cannot",       "i can't",        "i am not allowed",
    "i'm not allowed",   "against policy", "policy prevents", "i didn't run it"};
inline constexpr std::array<std::string_view, 7> _STALE_PID_MARKERS{
    "no such process",        "process no longer exists", "pid no longer",
    "process doesn't exist",  "process does not exist",   "no process found",
    "invalid pid"};

inline constexpr std::string_view RETRY_UNKNOWN_ACTION =
    "That action_id is not allowlisted. Call list_actions, then execute_action with a real id "
    "(or run_command with the exact line).";
inline constexpr std::string_view RETRY_SERVICE =
    "This action needs a service name. Call execute_action again with service= set.";
inline constexpr std::string_view RETRY_STARTUP =
    "This action needs a startup entry name. Call execute_action again with name= set.";
inline constexpr std::string_view RETRY_PID =
    "This action needs a live pid. Call get_top_processes, pick the process, then "
    "execute_action again with pid and name.";
inline constexpr std::string_view RETRY_STALE_PID =
    "That pid is gone. Call get_top_processes, use the live pid and name, then execute_action "
    "again. Do not stop.";
inline constexpr std::string_view TOOL_FAILED_ADVICE =
    " Pick another allowlisted action, a live PID, or explain to the human. Do not retry this "
    "same call unchanged. Never paste a command for them to type.";

inline constexpr std::string_view GIVE_UP_DESK_EMPTY =
    "Chat reply is required. Write a sentence for the tired human.";
inline constexpr std::string_view GIVE_UP_NO_SUMMARY = "Need a diagnosis summary or a reply.";
inline constexpr std::string_view GIVE_UP_POLICY_DUMP =
    "That reply is a policy dump. Talk to the human: what is happening, what you tried, and the "
    "next step (press Looks Good on the confirm card / Grant Admin Permission in the composer, "
    "or another allowlisted action). Do not give up.";

// The tool text as an object: not JSON -> {status "error", detail raw};
// JSON but no object -> {status "error", detail the value as text}.
json::object _payload(std::string_view raw);

// The retry message for a parsed result, or none.
std::optional<std::string> retry_prompt(const json::object& payload);

// Returns `raw` unchanged for a pass-through status; throws llm::ModelRetry
// for a result the model can correct, llm::ToolFailed otherwise.
std::string enforce_tool_result(std::string raw);

// True for a reply that is only a refusal (no HITL cue, no next step).
bool _policy_dump(std::string_view reply);

// Why the output must be sent back, or none.
std::optional<std::string> give_up_reason(const AgentOutput& output, bool desk);

// The output validator: throws llm::ModelRetry with the reason.
void reject_give_up(bool desk, const AgentOutput& output);

}  // namespace vexmoor::agent
