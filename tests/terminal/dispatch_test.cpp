/*
 * Pins the operation tables and the exact wording of the terminal dispatcher, so a changed list or
 * answer fails here. One test checks the table sizes and how the operations divide among them, one
 * compares chosen readme lines by index, and one sends operation and endpoint pairs through
 * dispatch() and compares status and detail. The text from readme() is also the expected answer to
 * the readme and man operations.
 */
#include "vexmoor/terminal/dispatch.hpp"

#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "vexmoor/platform/words.hpp"
#include "vexmoor/terminal/operations.hpp"

namespace vexmoor::terminal {
namespace {

// Splits at each newline and keeps empty lines. Text ending in a newline yields a last empty
// string, so "a\n" gives "a" and "", and empty text gives one empty line; the line count asserted
// below depends on this.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(Operations, Tables) {
  EXPECT_EQ(OPERATIONS.size(), 32u);
  EXPECT_EQ(REMOTE_OPERATIONS.size(), 17u);
  EXPECT_EQ(LOCAL_SESSION_OPERATIONS.size(), 13u);
  EXPECT_EQ(REMOTE_ENDPOINTS.size(), 11u);
  // Every operation but readme and man is either remote or a local session one.
  for (auto op : OPERATIONS) {
    const bool remote =
        std::find(REMOTE_OPERATIONS.begin(), REMOTE_OPERATIONS.end(), op) != REMOTE_OPERATIONS.end();
    const bool local = std::find(LOCAL_SESSION_OPERATIONS.begin(), LOCAL_SESSION_OPERATIONS.end(),
                                 op) != LOCAL_SESSION_OPERATIONS.end();
    // The three bools add up as integers, so a sum of 1 rules out both an operation in no group
    // and one in two. The sizes agree: 17 remote, 13 local and the 2 named here make 32.
    EXPECT_EQ(remote + local + (op == "readme" || op == "man"), 1) << op;
  }
}

TEST(Dispatch, ReadmeLineForLine) {
  const bool win = platform::words().name == "Windows";
  const auto lines = lines_of(readme());
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[0], "Vexmoor host terminal (local only).");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Corvell/terminal_mcp operations are listed so you know the names. This board");
  EXPECT_EQ(lines[5], win ? "card. If Windows returns Access denied, the card asks for administrator access"
                         : "card. If the system returns Permission denied, the card asks for administrator");
  EXPECT_EQ(lines[6], win ? "and a UAC prompt appears."
                         : "access and the administrator password prompt (pkexec) appears.");
  EXPECT_EQ(lines[9],
            "1. Prefer an allowlisted action_id when it fits (stop_service, pause_windows_update, "
            "\xE2\x80\xA6).");
  EXPECT_EQ(lines[11], win ? "   to the exact PowerShell (Windows) or shell command. Do not paste it for them"
                          : "   to the exact shell command. Do not paste it for them");
  EXPECT_EQ(lines[15], win ? "   Dismissing the Windows prompt cancels."
                          : "   Cancelling the password prompt cancels.");
  EXPECT_EQ(lines[16], "");
  // Built from the table itself, so the readme must list every operation in table order, separated
  // by a comma and a space.
  std::string ops;
  for (std::size_t i = 0; i < OPERATIONS.size(); ++i) {
    if (i) ops += ", ";
    ops += OPERATIONS[i];
  }
  EXPECT_EQ(lines[17], "Copied operations: " + ops);
  EXPECT_EQ(lines[18], "");
  EXPECT_EQ(lines[19],
            "Local session names exist (open_session, send_data, \xE2\x80\xA6) but this board folds");
  EXPECT_EQ(lines[21], "Remote operations return unsupported.");
}

TEST(Dispatch, Answers) {
  const std::string advice =
      "Use execute_action with action_id=run_command and the command in args.command so the human "
      "can approve the exact line.";
  const std::string remote_session =
      "This board does not open SSH, serial, or other remote sessions. Use execute_action "
      "run_command for a command on this laptop.";
  struct Case {
    const char* op;
    const char* endpoint;
    const char* status;
    // The open_session rows show which endpoints count as remote: "COM7" does, but "com" without a
    // number and "com3x" with a trailing letter get the run_command advice. Spaces around the
    // endpoint and the case of its scheme make no difference. The send_data row gets the advice
    // even with an ssh endpoint, and list_ports is refused even with "local".
    std::string detail;
  } cases[] = {
      {"ssh", "", "error", "unknown operation ssh"},
      {"  bogus ", "", "error", "unknown operation bogus"},
      {"sftp_get", "", "unsupported",
       "sftp_get is a terminal_mcp device/network operation. This board only runs commands on "
       "this laptop."},
      {"list_ports", "local", "unsupported",
       "list_ports is a terminal_mcp device/network operation. This board only runs commands on "
       "this laptop."},
      {"open_session", "COM7", "unsupported", remote_session},
      {"open_session", " ssh://host ", "unsupported", remote_session},
      {"open_session", "/dev/ttyUSB0", "unsupported", remote_session},
      {"open_session", "/dev/cu.usbserial", "unsupported", remote_session},
      {"open_session", "WSS://x", "unsupported", remote_session},
      {"open_session", "com", "unsupported", advice},
      {"open_session", "com3x", "unsupported", advice},
      {"open_session", "local", "unsupported", advice},
      {"open_session", "", "unsupported", advice},
      {"send_data", "ssh://host", "unsupported", advice},
      {"cancel_sequence", "", "unsupported", advice},
  };
  for (const auto& c : cases) {
    const json::object r = dispatch(c.op, c.endpoint);
    EXPECT_EQ(r.at("status").as_string(), c.status) << c.op;
    EXPECT_EQ(r.at("detail").as_string(), c.detail) << c.op << " " << c.endpoint;
    EXPECT_FALSE(r.contains("readme"));
  }
  // Surrounding spaces are ignored here too, and the endpoint argument may be left out.
  for (const char* op : {"  readme  ", "man"}) {
    const json::object r = dispatch(op);
    EXPECT_EQ(r.at("status").as_string(), "ok");
    EXPECT_EQ(r.at("readme").as_string(), readme());
  }
}

}  // namespace
}  // namespace vexmoor::terminal
