// Desk chat presentation: the blocks attached to chat messages (tool steps,
// approval cards, terminal entries), the filters that keep host command output
// out of replies, reply chunking for streaming, the conversation digest for
// the model and the model-free desk turn. Pure over the arguments, apart from
// the functions that change the message list they are handed; storing and
// broadcasting are the caller's.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexmoor/base/models.hpp"
#include "vexmoor/collector/triggers.hpp"

namespace vexmoor::agent {

// Progress label of each tool step.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 17> TOOL_LABELS{{
    {"get_snapshot", "Checking sensors"},
    {"get_disk", "Checking disk"},
    {"get_top_processes", "Looking at processes"},
    {"get_process_detail", "Inspecting a process"},
    {"compare_baseline_tool", "Comparing to usual"},
    {"get_recent_trend", "Checking how long this lasted"},
    {"list_open_incidents", "Reading open cards"},
    {"list_rules", "Reading your rules"},
    {"get_settings_tool", "Reading settings"},
    {"list_lessons", "Checking earlier fixes"},
    {"list_actions", "Checking allowed fixes"},
    {"propose_action", "Proposing a fix"},
    {"execute_action", "Running a fix"},
    {"run_command", "Running a command"},
    {"terminal", "Checking host terminal"},
    {"submit_diagnosis", "Filing the board card"},
    {"analyze_output", "Reading the output…"},
}};

// Phrases that make a chat message a health question.
inline constexpr std::array<std::string_view, 15> _HEALTH_ASK{
    "what's wrong", "whats wrong",  "what is wrong",  "why is the fan", "why is it hot",
    "why so slow",  "overheat",     "running hot",    "what's using",   "whats using",
    "using the disk", "using memory", "health",       "gauge",          "temperature"};

// Fragments that mark pasted host output.
inline constexpr std::array<std::string_view, 4> _DUMP_MARKERS{
    "----", "---- -------", "win32_startupcommand", "format-table"};

// Openings that make a chat message an order (the trailing blanks count).
inline constexpr std::array<std::string_view, 18> IMPERATIVE_CUES{
    "kill ",   "quit ",    "stop ",      "pause ",   "empty ",     "clear ",
    "fix ",    "lower ",   "nice ",      "disable ", "do it",      "go ahead",
    "yes, do", "run that", "please fix", "end ",     "terminate ", "shut "};

// Words that, anywhere before the verb, make a message no order.
inline constexpr std::array<std::string_view, 5> NEGATIONS{"don't", "dont", "do not", "never",
                                                           "no"};

// The message's last visible non-blank character is a question mark (of any
// script).
bool is_question(std::string_view text);

// The message clearly orders a fix. Invisible characters removed, trimmed
// and lower-cased, it begins with a cue or holds one right after a blank;
// no negation (NEGATIONS, as whole words) comes before the first cue and
// no question mark of any script anywhere after it.
bool looks_imperative(std::string_view text);

// The same test for one verb: its first occurrence in the message is
// ordered ("fix" in "please fix the fan", not in "don't fix it").
bool orders(std::string_view text, std::string_view verb);

// `word` occurs in `text` bounded on both sides by the text's ends or by
// characters that are neither letters nor digits.
bool contains_word(std::string_view text, std::string_view word);

// The label of a tool step: from TOOL_LABELS, else the name with underscores
// turned into blanks.
std::string tool_label(std::string_view name);

// Title of the terminal pane: the shell's name on this platform.
std::string_view term_title();

// The message asks about the machine's health.
bool wants_health_report(std::string_view text);

// A desk turn's diagnosis belongs on the desk card.
bool should_file_desk_diagnosis(std::string_view user_text,
                                const std::optional<Diagnosis>& diagnosis);

// The text looks like pasted command output.
bool looks_like_host_dump(std::string_view text);

// The detail the model may see.
std::string tool_detail_for_model(std::string_view detail);

// The detail a human may see.
std::string human_command_result(std::string_view detail);

// The reply with host output paragraphs removed.
std::string sanitize_desk_reply(std::string_view text);

// Folds a reply and blocks into the chat; returns the id of the assistant
// message that now holds the reply.
std::string fold_assistant_reply(std::vector<ChatMessage>& messages, std::string_view reply,
                                 const std::vector<ChatBlock>& extra_blocks = {},
                                 const std::optional<std::string>& message_id = std::nullopt);

// The trace of one action result.
AgentTrace traces_from_result(std::string_view action_id, const json::object& result);

// The trace of one tool step.
AgentTrace desk_tool_trace(std::string_view name, std::string_view detail = {},
                           std::string_view status = "running");

// A confirm-card block for a pending confirm ({status, token, action, ...}).
ChatBlock hitl_block(const json::object& pending);

// The command line shown in the terminal pane for a proposal.
std::string term_command(const ProposedAction& item);

// A host command block ("running" when the status is empty).
ChatBlock term_block(std::string_view command, std::string_view status,
                     std::string_view output = {}, std::string_view hint = {});

// Replaces the running terminal entry of the command, or adds the entry to
// the newest assistant message (a new one when there is none).
void upsert_term(std::vector<ChatMessage>& messages, std::string_view command,
                 std::string_view status, std::string_view output = {},
                 std::string_view hint = {});

// Tool blocks for a turn's traces.
std::vector<ChatBlock> blocks_from_traces(const std::vector<AgentTrace>& traces);

// Sets the status (and a non-empty result) of the newest confirm card that
// matches the token; false when none does.
bool patch_hitl(std::vector<ChatMessage>& messages, std::string_view token,
                std::string_view status, std::string_view result = {});

// The reply cut into pieces of `words` words, each with its trailing blanks.
std::vector<std::string> iter_reply_chunks(std::string_view text, std::size_t words = 2);

// The proposal re-targeted at the live process of its name (null sample:
// unchanged).
ProposedAction refresh_pid(const Sample* sample, const ProposedAction& item);

// The bytes of chat text the desk prompt carries.
inline constexpr std::size_t CONVERSATION_BUDGET = 64 * 1024;

// The conversation digest for the prompt: of the last `limit` messages (0:
// all), the most recent whose text fits `budget` bytes (0: no bound); the
// newest always, cut to the budget when it alone is longer.
std::string conversation_block(const std::vector<ChatMessage>& messages, std::size_t limit = 24,
                               std::size_t budget = CONVERSATION_BUDGET);

// A model-free reply from live facts.
std::string narrate(const Sample* sample, std::string_view user_text,
                    const std::optional<Diagnosis>& diagnosis,
                    const std::vector<json::object>& results,
                    const std::optional<json::object>& pending);

// Runs one proposal and returns its result object (at least status, detail).
using ExecuteFn = std::function<json::object(const ProposedAction&)>;

// The model-free desk turn. `incident` may be null.
AgentOutput local_desk_turn(const Sample* sample, std::string_view user_text,
                            const Incident* incident, const ExecuteFn& execute,
                            bool looks_imperative, const collector::Ring* ring = nullptr);

// The fixes the model-free desk can run from a plain order or its diagnosis.
inline constexpr std::array<std::string_view, 6> LOCAL_FIXES{
    "set_priority", "quit_process", "empty_recycle_bin", "clear_temp", "pause_wsearch",
    "pause_windows_update"};

// "Without a model I can only run the built-in fixes: …. Set up a model in
// Settings to run commands."
std::string without_model_text();

// The two halves of local_desk_turn, for callers that run the actions
// themselves (for example asynchronously): the diagnosis and the proposals to
// run, already re-targeted at the live processes; then the output for the
// results collected (run in order, stopping after the first "need_deep").
struct LocalDeskPlan {
  Diagnosis diagnosis;
  std::vector<ProposedAction> actions;
};
LocalDeskPlan _local_desk_plan(const Sample* sample, std::string_view user_text,
                               const Incident* incident, bool looks_imperative,
                               const collector::Ring* ring = nullptr);
AgentOutput _local_desk_output(const Sample* sample, std::string_view user_text,
                               const Diagnosis& diagnosis,
                               const std::vector<json::object>& results, bool looks_imperative);

}  // namespace vexmoor::agent
