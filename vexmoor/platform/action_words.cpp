/*
 * Looks up an action's wording by id and fills placeholders in texts with the current platform's
 * words. Both draw on the table that `words()` gives. `fill` makes one pass from left to right and
 * does not scan inserted values again, so a brace inside a value stays as it is.
 */
#include "vexmoor/platform/words.hpp"

#include <utility>

namespace vexmoor::platform {

// The result points into the table, not to a copy; null for an unknown id.
const ActionWords* action_words(std::string_view id) {
  for (const ActionWords& a : words().actions)
    if (a.id == id) return &a;
  return nullptr;
}

std::string fill(std::string_view text) {
  const PlatformWords& w = words();
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"this_computer", w.this_computer},
      {"noisy_os", w.noisy_os},
      {"pause_updates_example", w.pause_updates_example},
      {"security_examples", w.security_examples},
      {"never_quit", w.never_quit},
      {"other_work_example", w.other_work_example},
      {"shell_name", w.shell_name},
      {"admin_may_prompt", w.admin_may_prompt},
      {"output_examples", w.output_examples},
      {"manual_denied", w.manual_denied},
      {"manual_command", w.manual_command},
      {"manual_cancel", w.manual_cancel},
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::size_t close = text.find('}', open);
    bool done = false;
    if (close != std::string_view::npos)
      for (const auto& [key, value] : keys)
        if (text.substr(open + 1, close - open - 1) == key) {
          out.append(value);
          i = close + 1;
          done = true;
          break;
        }
    // An unknown or unclosed name keeps its brace, and the scan resumes one character later. So
    // "{{shell_name}" gives "{" followed by the shell's name.
    if (!done) {
      out.push_back('{');
      i = open + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace vexmoor::platform
