// Processes of this machine: ids, names, details, priority and termination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::platform {

// This process and the one that started it (0 when unknown).
std::int64_t own_pid();
std::int64_t parent_pid();

// The executable's file name of a process; empty when it cannot be read.
std::string process_name(std::int64_t pid);

struct ProcessFacts {
  std::string name;
  std::int64_t rss = 0;
  std::string status;
  double create_time = 0.0;  // seconds since the epoch
  // Read only when asked for the rich view.
  std::string exe;
  std::vector<std::string> cmdline;
  std::string username;
};

// Longest command line kept for a process (a longer one is cut at a
// character boundary): the process table shows it, the whole of a build
// tool's thousands of arguments would only cost memory.
inline constexpr std::size_t PROCESS_COMMAND_MAX = 4096;

// Who runs a process and how it was started, for the process table.
struct ProcessOwner {
  std::string user;     // the account's name (domain and name on Windows); the uid where it has none
  std::string command;  // the arguments joined by single spaces
};

// `command` without trailing blanks or NULs, cut to PROCESS_COMMAND_MAX
// bytes where a character begins.
inline std::string fitted_command(std::string command) {
  while (!command.empty() && (command.back() == ' ' || command.back() == '\0')) command.pop_back();
  if (command.size() > PROCESS_COMMAND_MAX) {
    std::size_t cut = PROCESS_COMMAND_MAX;
    while (cut > 0 && (static_cast<unsigned char>(command[cut]) & 0xC0) == 0x80) --cut;
    command.resize(cut);
  }
  return command;
}

// Each empty where the process is gone or does not let itself be read
// (kernel threads have no command line). Never throws.
ProcessOwner process_owner(std::int64_t pid);

// Throws std::runtime_error with a readable text ("No such process (pid N)",
// "Permission denied (pid N)" on Linux, "Access denied (pid N)" on Windows)
// when the process is gone or refuses to be read.
ProcessFacts read_process(std::int64_t pid, bool rich);

// When the running process `pid` started, in seconds since the epoch (0 when
// it runs but its start cannot be read); none when no process has that id or
// it has ended. Never throws.
std::optional<double> process_started(std::int64_t pid);

// Each throws std::runtime_error with the system's message when the process
// has gone or refuses. lower_priority returns the level it applied
// ("below-normal", "idle", "normal"); where the system has no priority
// classes it applies its own lower level whatever the level ("nice 10").
std::string lower_priority(std::int64_t pid, std::string_view level);
// Asks the process to end, waits up to 3 seconds, then kills it.
void quit_process(std::int64_t pid);

}  // namespace vexmoor::platform
