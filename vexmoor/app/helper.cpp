#include "vexmoor/app/helper.hpp"

#include <fstream>
#include <iostream>
#include <sstream>

#include "vexmoor/actions/executor.hpp"
#include "vexmoor/app/helper_job.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/base/record_json.hpp"
#include "vexmoor/terminal/elevate.hpp"
#include "vexmoor/terminal/shell.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/files.hpp"
#include "vexmoor/platform/paths.hpp"

namespace vexmoor::app {

namespace fs = std::filesystem;
using terminal::KindedError;

namespace {

// A job is a few kilobytes; a larger one is not the board's.
constexpr std::size_t MAX_JOB_BYTES = 1 << 20;

std::string read_job_text(const fs::path& path) {
  std::string text;
  if (platform::path_to_utf8(path) == terminal::JOB_ON_STDIN) {
    // The board writes the job into the launcher's standard input, so no
    // file that its account could change meanwhile is read as the job.
    char buf[8192];
    while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0) {
      text.append(buf, static_cast<std::size_t>(std::cin.gcount()));
      if (text.size() > MAX_JOB_BYTES) throw KindedError("ValueError", "job is too large");
    }
    if (std::cin.bad()) throw KindedError("OSError", "cannot read the job from standard input");
    return text;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw KindedError("FileNotFoundError", "cannot open job file " + platform::path_to_utf8(path));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw KindedError("OSError", "cannot read job file " + platform::path_to_utf8(path));
  return ss.str();
}

void write_result(const fs::path& path, const actions::ActionResult& result) {
  platform::write_synced(path, dump_json(result.to_json()));
  terminal::grant_shared(path);
}

}  // namespace

int helper_main(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  const fs::path job_path = platform::path_from_utf8(args[0]);
  const fs::path result_path = platform::path_from_utf8(args[1]);
  try {
    platform::set_env("VEXMOOR_ELEVATED", "1");
    const HelperJob job = parse_job(read_job_text(job_path));
    const actions::ActionResult result =
        actions::execute(job.action_id, job.args,
                         {.user_asked_and_confirmed = true, .protected_extra = job.protected_pids});
    write_result(result_path, result);
    return 0;
  } catch (const std::exception& e) {
    try {
      write_result(result_path,
                   actions::ActionResult::error(actions::failure_kind(e) + ": " + e.what()));
    } catch (...) {
      // The board finds no result and says it could not read one.
      observability::get_logger("helper").dropped("could not write the failure to " +
                                                  result_path.string());
    }
    return 1;
  } catch (...) {
    return 1;
  }
}

}  // namespace vexmoor::app
