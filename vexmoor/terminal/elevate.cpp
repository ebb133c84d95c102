#include "vexmoor/terminal/elevate.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/base/files.hpp"
#include "vexmoor/base/record_json.hpp"
#include "vexmoor/terminal/shell.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/elevation.hpp"
#include "vexmoor/platform/files.hpp"
#include "vexmoor/platform/paths.hpp"

namespace vexmoor::terminal {

namespace fs = std::filesystem;

namespace {

ActionResult error_result(std::string detail) { return ActionResult::error(std::move(detail)); }

ActionResult run_failed(const std::exception& e) {
  return error_result("Administrator run failed: " + kind_of(e) + ": " + e.what());
}

std::mutex root_mu;
std::optional<fs::path> root_override;

bool has_status(const json::object& o) {
  auto it = o.find("status");
  if (it == o.end()) return false;
  if (it->value().is_string()) return !it->value().get_string().empty();
  return !it->value().is_null();
}

std::string read_result_file(const fs::path& p) {
  std::error_code ec;
  auto text = read_file(p, &ec);
  if (!text) throw KindedError("OSError", "cannot read " + platform::path_to_utf8(p) + ": " + ec.message());
  return std::move(*text);
}

void sleep_s(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace

std::string kind_of(const std::exception& e) {
  if (auto* k = dynamic_cast<const KindedError*>(&e)) return k->kind();
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "RuntimeError";
}

bool is_elevated() {
  if (platform::get_env("VEXMOOR_ELEVATED") == "1") return true;
  try {
    return platform::os_elevated();
  } catch (...) {
    return false;
  }
}

ActionResult launch_elevated(const json::object& job, const LaunchOptions& opt) {
  fs::path dir, job_path, result_path;
  ActionResult out;
  try {
    dir = platform::make_job_dir(JOB_DIR_PREFIX);
    result_path = dir / "result.json";
    // pkexec hands its standard input to the helper: the job goes that way,
    // so nothing this account can write is read as the job by root. The
    // Windows prompt cannot pass a standard input; there the job is a file.
    const bool on_stdin = job_on_stdin();
    std::string job_arg(JOB_ON_STDIN);
    if (!on_stdin) {
      job_path = dir / "job.json";
      platform::write_synced(job_path, dump_json(job));
      job_arg = platform::path_to_utf8(job_path);
    }
    platform::write_synced(result_path, "");
    grant_shared(dir);
    if (!on_stdin) grant_shared(job_path);
    grant_shared(result_path);

    std::vector<std::string> argv;
    if (opt.launcher.empty()) {
      argv = default_launcher(job_arg, result_path);
    } else {
      argv = opt.launcher;
      argv.push_back(job_arg);
      argv.push_back(platform::path_to_utf8(result_path));
    }
    const double limit = opt.timeout + LAUNCHER_SLACK_S;
    std::optional<fs::path> cwd = root_folder();
    std::error_code ec;
    if (!fs::is_directory(*cwd, ec)) cwd.reset();
    SpawnOptions so{.timeout = limit, .cwd = cwd};
    if (on_stdin) so.input = dump_json(job);
    const SpawnOutcome o = spawn_and_capture(argv, so);
    if (o.timed_out)
      throw KindedError("TimeoutExpired", "Command '" + argv.front() + "' timed out after " +
                                              std::to_string(static_cast<long long>(limit)) +
                                              " seconds");
    const std::string output = to_text(o.out) + to_text(o.err);
    if (o.returncode == 0) settle_after_launcher(result_path);
    if (auto r = read_result_json(result_path)) {
      out = std::move(*r);
    } else if (o.returncode != 0) {
      const std::string_view t = trim(output);
      out = ActionResult::make(ActionStatus::cancelled,
                               t.empty() ? std::string("Administrator prompt was dismissed or failed.")
                                         : std::string(t));
    } else {
      const std::string_view t = trim(output);
      out = error_result(t.empty() ? std::string("Elevated helper returned nothing.")
                                   : std::string(t));
    }
  } catch (const std::exception& e) {
    out = run_failed(e);
  }
  std::error_code ec;
  if (!job_path.empty()) fs::remove(job_path, ec);
  if (!result_path.empty()) fs::remove(result_path, ec);
  if (!dir.empty()) fs::remove_all(dir, ec);
  return out;
}

std::optional<ActionResult> read_result_json(const fs::path& path, const ReadOptions& opt) {
  std::optional<std::string> failure;
  const int attempts = opt.attempts < 1 ? 1 : opt.attempts;
  for (int i = 0; i < attempts; ++i) {
    std::error_code ec;
    const bool present = fs::exists(path, ec) && fs::file_size(path, ec) > 0 && !ec;
    if (!present) {
      sleep_s(opt.delay);
      continue;
    }
    try {
      const std::string text = to_text(read_result_file(path));
      auto parsed = parse_json(text);
      if (!parsed) throw KindedError("JSONDecodeError", "the result file is not JSON");
      const json::value& v = *parsed;
      if (v.is_object() && has_status(v.get_object())) {
        if (auto r = ActionResult::from_json(v.get_object())) return r;
        throw KindedError("ValueError", "unknown status " + dump_json(v.get_object().at("status")));
      }
      // Not (yet) a result: look again at once.
    } catch (const std::exception& e) {
      failure = kind_of(e) + ": " + e.what();
      grant_shared(path);
      sleep_s(opt.delay);
    }
  }
  if (failure) return error_result("Could not read administrator result: " + *failure);
  return std::nullopt;
}

void grant_shared(const fs::path& path) {
  try {
    platform::grant_shared(path);
  } catch (...) {
    // The reader of the file says so when it cannot read it.
    observability::get_logger("terminal").dropped("could not share " + path.string());
  }
}

std::string ps_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string windows_launch_script(const std::string& program, const std::string& job,
                                  const std::string& result, const std::string& root) {
  return "Start-Process -FilePath " + ps_quote(program) + " -ArgumentList " + ps_quote("-m") +
         ", " + ps_quote(HELPER_MODULE) + ", " + ps_quote(job) + ", " + ps_quote(result) +
         " -WorkingDirectory " + ps_quote(root) + " -Verb RunAs -Wait -WindowStyle Hidden";
}

fs::path root_folder() {
  {
    std::lock_guard lk(root_mu);
    if (root_override) return *root_override;
  }
  try {
    return config::package_root();
  } catch (...) {
    return platform::own_executable().parent_path();
  }
}

void set_root_folder(std::optional<fs::path> root) {
  std::lock_guard lk(root_mu);
  root_override = std::move(root);
}

}  // namespace vexmoor::terminal
