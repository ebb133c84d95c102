// Error-to-fix lessons of one desk chat: the key an error text is compared
// by, the lookup, the one open error and the prompt text. Pure functions; the
// chat session that holds lessons and the open error is stored by the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmoor/base/models.hpp"

namespace vexmoor::agent {

// Longest key, in characters.
inline constexpr std::size_t ERROR_KEY_MAX = 200;

// The normalised, comparable form of an error text: lower case, with process
// ids, hex codes, paths and long numbers replaced by placeholders.
std::string error_key(std::string_view detail);

// The first lesson (with an action) whose key equals the detail's key or
// contains it or is contained in it; nothing for an empty key.
std::optional<ErrorLesson> find_lesson(const std::vector<ErrorLesson>& lessons,
                                       std::string_view detail);

// The new open error after a failure (the previous one is dropped).
FailedAttempt record_failure(const std::optional<FailedAttempt>& open_error,
                             const FailedAttempt& attempt);

struct Resolution {
  std::vector<ErrorLesson> lessons;
  std::optional<FailedAttempt> open_error;  // always cleared
};

// The lessons and open error after a success of `item` with `detail`.
Resolution apply_resolution(const std::vector<ErrorLesson>& lessons,
                            const std::optional<FailedAttempt>& open_error,
                            const ProposedAction& item, std::string_view detail);

// The known fixes as prompt text; empty without lessons.
std::string lesson_prompt(const std::vector<ErrorLesson>& lessons);

// True when the proposal is exactly the lesson's fix (same id and arguments).
bool same_action(const ProposedAction& item, const ErrorLesson& lesson);

}  // namespace vexmoor::agent
