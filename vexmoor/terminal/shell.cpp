#include "vexmoor/terminal/shell.hpp"

#include <cstdint>
#include <exception>

#include "vexmoor/base/text.hpp"

namespace vexmoor::terminal {

namespace {

using text::lower_ascii;

}  // namespace

std::string_view trim(std::string_view s) { return text::trim_ascii(s); }

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string to_text(std::string_view b) {
  // Fast path: most output is already valid.
  auto valid_at = [&](std::size_t i, std::size_t& len) {
    std::size_t next = i;
    const char32_t cp = text::next_code_point(b, next);
    len = next - i;
    return !(cp == 0xFFFD && len == 1);
  };
  std::string out;
  std::size_t i = 0, len = 0;
  while (i < b.size() && valid_at(i, len)) i += len;
  if (i == b.size()) return std::string(b);
  out.reserve(b.size() + 16);
  out.append(b.data(), i);
  while (i < b.size()) {
    if (valid_at(i, len)) {
      out.append(b.data() + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool looks_like_need_admin(std::string_view text, std::optional<int> returncode) {
  if (returncode)
    for (int c : NEED_ADMIN_CODES)
      if (*returncode == c) return true;
  const std::string t = lower_ascii(text);
  for (std::string_view m : NEED_ADMIN_MARKERS)
    if (t.find(m) != std::string::npos) return true;
  return false;
}

ActionResult run_command(std::string_view command, double timeout) {
  const std::string cmd(trim(command));
  if (cmd.empty()) return ActionResult::error("Need a command.");
  if (code_points(cmd) > MAX_COMMAND) return ActionResult::error("Command is too long.");

  SpawnOutcome r;
  try {
    r = spawn_and_capture(shell_argv(cmd), SpawnOptions{.timeout = timeout});
  } catch (const std::exception& e) {
    return ActionResult::error(std::string("Could not start the command: ") + e.what());
  }
  if (r.timed_out) {
    const long long secs = static_cast<long long>(timeout);
    return ActionResult::error("Command timed out after " + std::to_string(secs) + "s.");
  }
  return command_result(cmd, r.out, r.err, r.returncode);
}

ActionResult command_result(const std::string& cmd, std::string_view raw_out,
                            std::string_view raw_err, int returncode) {
  const std::string out = to_text(raw_out);
  const std::string combined = out + to_text(raw_err);
  const std::string_view shown = trim(combined);
  ActionResult r;
  r.command = cmd;
  r.returncode = returncode;
  if (looks_like_need_admin(combined, returncode)) {
    r.status = ActionStatus::need_admin;
    r.detail = shown.empty() ? std::string("Need administrator rights.") : std::string(shown);
  } else if (returncode != 0) {
    r.status = ActionStatus::error;
    r.detail = shown.empty() ? "Exit " + std::to_string(returncode) : std::string(shown);
  } else {
    const std::string_view out_shown = trim(out);
    r.status = ActionStatus::ok;
    r.detail = out_shown.empty() ? std::string("Command finished.") : std::string(out_shown);
  }
  return r;
}

}  // namespace vexmoor::terminal
