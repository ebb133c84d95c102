#include "vexmoor/app/helper.hpp"

#include <fstream>
#include <sstream>

#include "vexmoor/actions/executor.hpp"
#include "vexmoor/base/models.hpp"
#include "vexmoor/terminal/elevate.hpp"
#include "vexmoor/terminal/shell.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/files.hpp"

namespace vexmoor::app {

namespace fs = std::filesystem;
using terminal::KindedError;

namespace {

json::object read_job(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw KindedError("FileNotFoundError", "cannot open job file " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw KindedError("OSError", "cannot read job file " + path.string());
  json::error_code ec;
  json::value v = json::parse(terminal::to_text(ss.str()), ec);
  if (ec) throw KindedError("JSONDecodeError", ec.message());
  if (!v.is_object()) throw KindedError("ValueError", "job must be a JSON object");
  return std::move(v.get_object());
}

void write_result(const fs::path& path, const json::object& result) {
  platform::write_synced(path, dump_json(result));
  terminal::grant_shared(path);
}

}  // namespace

int helper_main(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  const fs::path job_path = args[0];
  const fs::path result_path = args[1];
  try {
    platform::set_env("VEXMOOR_ELEVATED", "1");
    const json::object job = read_job(job_path);
    std::string action_id;
    if (auto it = job.find("action_id"); it != job.end() && !it->value().is_null())
      action_id = it->value().is_string() ? std::string(it->value().get_string())
                                          : dump_json(it->value());
    json::object job_args;
    if (auto it = job.find("args"); it != job.end() && !it->value().is_null()) {
      if (!it->value().is_object()) throw KindedError("ValueError", "job args must be an object");
      job_args = it->value().get_object();
    }
    job_args.erase("elevated");
    const json::object result =
        actions::execute(action_id, job_args, {.user_asked_and_confirmed = true});
    write_result(result_path, result);
    return 0;
  } catch (const std::exception& e) {
    try {
      write_result(result_path, {{"status", "error"},
                                 {"detail", actions::failure_kind(e) + ": " + e.what()}});
    } catch (...) {
    }
    return 1;
  } catch (...) {
    return 1;
  }
}

}  // namespace vexmoor::app
