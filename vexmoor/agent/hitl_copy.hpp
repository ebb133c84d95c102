// The words that name approval controls. The chat page, the cards, the
// server's own texts and the model prompts all use these, so that what the
// user is told to press is what the page shows.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace vexmoor::agent {

// Approval button of confirm cards.
inline constexpr std::string_view LOOKS_GOOD = "Looks Good 👍";
// The chat page's retry control.
inline constexpr std::string_view TRY_AGAIN_LABEL = "Try Again 🔄";
// The chat page's decline control.
inline constexpr std::string_view NOT_NOW = "Not now";
// The administrator grant in the chat composer.
inline constexpr std::string_view GRANT_ADMIN = "Grant Admin Permission";
// The composer's administrator grant while it is on.
inline constexpr std::string_view ADMIN_ON = "Admin mode on";
// Banner shown while the grant is on.
inline constexpr std::string_view ADMIN_BANNER = "⚡ Admin mode on";
// The desk's auto-accept control.
inline constexpr std::string_view AUTO_ACCEPT = "Always run commands";
// Follows GRANT_ADMIN wherever the server names the grant.
inline constexpr std::string_view GRANT_ADMIN_PLACE = "in the composer";
// Stream status while an action runs.
inline constexpr std::string_view PROCESSING = "Processing your request…";
// Stream status after an action; label of the analyze_output step.
inline constexpr std::string_view READING = "Reading the output…";
// Said when a known fix from an earlier failure is applied directly.
inline constexpr std::string_view SEEN_BEFORE =
    "This issue was seen earlier, applying the fix directly.";

// The whole table, name to text, for whoever shows or checks the wording.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> HITL_LABELS{{
    {"LOOKS_GOOD", LOOKS_GOOD},
    {"TRY_AGAIN", TRY_AGAIN_LABEL},
    {"NOT_NOW", NOT_NOW},
    {"GRANT_ADMIN", GRANT_ADMIN},
    {"ADMIN_ON", ADMIN_ON},
    {"ADMIN_BANNER", ADMIN_BANNER},
    {"AUTO_ACCEPT", AUTO_ACCEPT},
    {"GRANT_ADMIN_PLACE", GRANT_ADMIN_PLACE},
    {"PROCESSING", PROCESSING},
    {"READING", READING},
    {"SEEN_BEFORE", SEEN_BEFORE},
}};

}  // namespace vexmoor::agent
