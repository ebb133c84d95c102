// Running one action with administrator rights: the action goes to a job
// file in a fresh temporary folder, a second copy of the program runs it in
// its helper mode (through pkexec, or the Windows elevation prompt), and the
// result comes back through a result file. The folder is removed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "vexmoor/terminal/result.hpp"

namespace vexmoor::terminal {

namespace json = boost::json;

inline constexpr double ELEVATED_TIMEOUT_S = 120.0;
// Added to the job's time-out for the launcher itself.
inline constexpr double LAUNCHER_SLACK_S = 30.0;
inline constexpr std::string_view JOB_DIR_PREFIX = "vx-elev-";
// The helper-mode arguments the entry point routes before anything else.
inline constexpr std::string_view HELPER_MODULE = "vexmoor.terminal.helper";
// The job argument that makes the helper read its job from standard input.
inline constexpr std::string_view JOB_ON_STDIN = "-";

// A failure with its own kind name ("TimeoutExpired", "JSONDecodeError", ...).
class KindedError : public std::runtime_error {
 public:
  KindedError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// VEXMOOR_ELEVATED is "1", or the platform says so (effective uid 0; on
// Windows IsUserAnAdmin). False when it cannot be asked.
bool is_elevated();

// A failure's kind name: a KindedError's own, "OSError" for file and system
// errors, "ValueError", "MemoryError", else "RuntimeError".
std::string kind_of(const std::exception& e);

struct LaunchOptions {
  double timeout = ELEVATED_TIMEOUT_S;
  // The program and arguments placed before the job and result paths. Empty:
  // the platform's launcher ("pkexec <own executable> -m vexmoor.terminal.helper",
  // or PowerShell's Start-Process -Verb RunAs on Windows).
  std::vector<std::string> launcher;
};

// Starts the helper child with the job (on its standard input where the
// launcher passes one on, else in job.json) and reads result.json back.
// Never throws; the job folder is removed in every case.
ActionResult launch_elevated(const json::object& job, const LaunchOptions& opt = {});

struct ReadOptions {
  int attempts = 30;
  double delay = 0.1;
};

// Polls for a result map with a non-empty status; none when the file stayed
// empty; an error result when it could not be read or parsed, or its status
// is not one of the statuses.
std::optional<ActionResult> read_result_json(const std::filesystem::path& path,
                                             const ReadOptions& opt = {});

// Opens the job folder and its files just wide enough for the helper child:
// readable by all and writable by the owner only; on Windows the result file
// is also writable by administrators (the elevated child may run under
// another administrator's account). Failures are ignored.
void grant_shared(const std::filesystem::path& path);

// A PowerShell single-quoted literal.
std::string ps_quote(std::string_view value);

// The Windows launcher script for one job.
std::string windows_launch_script(const std::string& program, const std::string& job,
                                  const std::string& result, const std::string& root);

// The folder the launcher runs in: the program's root folder, unless set
// otherwise (none restores it).
std::filesystem::path root_folder();
void set_root_folder(std::optional<std::filesystem::path> root);

// ---------------------------------------------------------------- launcher

// The default launcher command for one job (program and all arguments):
// pkexec, or PowerShell's elevated Start-Process on Windows.
std::vector<std::string> default_launcher(const std::filesystem::path& job,
                                          const std::filesystem::path& result);
// Whether the launcher passes its standard input on to the helper (pkexec),
// so that the job goes there instead of into a file.
bool job_on_stdin();
// After the launcher returned 0: wait until the result file is filled when
// the launcher cannot wait for the child itself (Windows).
void settle_after_launcher(const std::filesystem::path& result);


}  // namespace vexmoor::terminal
