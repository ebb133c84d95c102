#include "vexmoor/terminal/dispatch.hpp"

#include <algorithm>

#include "vexmoor/base/text.hpp"
#include "vexmoor/platform/words.hpp"
#include "vexmoor/terminal/operations.hpp"
#include "vexmoor/terminal/shell.hpp"

namespace vexmoor::terminal {

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool is_remote_endpoint(std::string_view endpoint) {
  const std::string e = text::lower_ascii(trim(endpoint));
  if (e.empty()) return false;
  if (starts_with(e, "com") && e.size() > 3 &&
      std::all_of(e.begin() + 3, e.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  if (starts_with(e, "/dev/tty") || starts_with(e, "/dev/cu")) return true;
  return std::any_of(REMOTE_ENDPOINTS.begin(), REMOTE_ENDPOINTS.end(),
                     [&](std::string_view p) { return starts_with(e, p); });
}

const std::string& readme() {
  static const std::string text = platform::fill(README_TEXT);
  return text;
}

json::object dispatch(std::string_view operation, std::string_view endpoint) {
  const std::string name(trim(operation));
  if (name == "man" || name == "readme") return {{"status", "ok"}, {"readme", readme()}};
  if (!listed(OPERATIONS, name))
    return {{"status", "error"}, {"detail", "unknown operation " + name}};
  if (listed(REMOTE_OPERATIONS, name))
    return {{"status", "unsupported"},
            {"detail", name + " is a terminal_mcp device/network operation. This board only runs "
                              "commands on this laptop."}};
  if (name == "open_session" && is_remote_endpoint(endpoint))
    return {{"status", "unsupported"},
            {"detail",
             "This board does not open SSH, serial, or other remote sessions. Use execute_action "
             "run_command for a command on this laptop."}};
  return {{"status", "unsupported"},
          {"detail",
           "Use execute_action with action_id=run_command and the command in args.command so the "
           "human can approve the exact line."}};
}

}  // namespace vexmoor::terminal
