// Board cards from the trigger to the user's answer: the pure pieces of the
// card lifecycle (rule and mute patterns, turn keys, the imperative cues),
// the one-pass process detail and the investigator's window onto the
// runtime. The operations themselves (`investigate`, `mark_fine`,
// `mark_busy`, `open_fix_chat`, `fix_incident`, ...) are the `Cards`
// service's (cards.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vexmoor/base/models.hpp"
#include "vexmoor/platform/process.hpp"

namespace vexmoor {

// Fingerprints that name no particular problem; no rule is made from them.
inline constexpr std::array<std::string_view, 4> GENERIC_FINGERPRINTS{"chat", "manual", "heartbeat",
                                                                      "whats_wrong"};

inline constexpr std::string_view FIX_THIS_TEXT = "Fix this";
inline constexpr std::string_view RUN_THIS_FIX_TEXT = "Run this fix";
inline constexpr std::string_view UNKNOWN_INCIDENT = "Unknown incident";
inline constexpr std::string_view FINE_NOTE_FALLBACK = "That's fine";
inline constexpr std::string_view BUSY_NOTE_FALLBACK = "I'm busy";
inline constexpr std::size_t RULE_TEXT_MAX = 80;

bool is_generic_fingerprint(std::string_view fingerprint);

// The that's-fine rule pattern of a card, first match wins: the first
// proposed fix's action id; "{trigger kind or proc}:{process, lower case}";
// a non-generic fingerprint; the first 80 characters of the root cause, the
// summary, or "fine".
std::string _rule_pattern(const Incident& incident);

// The note of a that's-fine rule: summary, root cause, or "That's fine".
std::string _fine_note(const Incident& incident);

// The busy mute's pattern: a fingerprint naming a problem, the primary
// process (lower case), or "*".
std::string _busy_pattern(const Incident& incident);

// What a rule's or mute's pattern covers, in words: "high CPU from python3",
// "python3 not responding", "anything".
std::string silence_subject(std::string_view pattern);

// A that's-fine rule as Rules reads it: "No card opens for high CPU from
// python3: you said it's fine." A rule naming a fix (which silences no
// trigger) says which card it came from.
std::string rule_sentence(const Rule& rule);

// What an answer did, for the card: "Marked fine: no card opens for … again."
// and "Muted python3 for 2 hours."
std::string fine_done(const Incident& card);
std::string busy_done(const Incident& card, double hours);

// "2 hours", "1 hour", "30 minutes".
std::string mute_length(double hours);

// "{source}:{fingerprint or new}:{new id}".
std::string investigation_turn_key(std::string_view source, std::string_view fingerprint);

// agent::looks_imperative: an imperative cue at the start or after a blank,
// no negation before it and no question mark after it.
bool looks_imperative(std::string_view text);

// A new card for an investigation, status "investigating", summary
// "Looking into it…".
Incident new_investigation_card(std::string_view source, std::string_view trigger_kind,
                                std::string_view trigger_detail, std::string_view fingerprint,
                                const std::optional<std::string>& user_message, double now);

// One pass over a live process: {pid, name, cpu, rss, status, exe, cmdline,
// create_time, username}, with exe, cmdline and username null unless
// `rich_snapshot`; {pid, error} when the process is gone or cannot be read.
// `cpu` is `cpu_hint` when given (an earlier reading), else 0.0, since one
// pass cannot measure a rate.
json::object read_process_detail(std::int64_t pid, bool rich_snapshot,
                                 std::optional<double> cpu_hint = std::nullopt);

class AgentHostPorts;
namespace agent {
class InvestigatorHost;
}
struct UserScope;
// What the investigator sees of the runtime: the newest sample, the current
// settings and cards, fixes under the consent rules and the desk's traces.
std::unique_ptr<agent::InvestigatorHost> make_agent_host(AgentHostPorts& ports);
// The same for one user's run: their settings, cards, desk and fixes.
std::unique_ptr<agent::InvestigatorHost> make_agent_host(AgentHostPorts& ports, const UserScope& who);


}  // namespace vexmoor
