// The user-facing texts of the two billing failures, shared by the API's
// error answers, the billing routes and the chat stream's error events.
#pragma once

#include <string_view>

namespace vexmoor::http_errors {

inline constexpr std::string_view OUT_OF_CREDITS = "Out of credits. Buy more on Profile.";
inline constexpr std::string_view BILLING_DOWN = "Billing is unavailable. Try again in a moment.";

}  // namespace vexmoor::http_errors
