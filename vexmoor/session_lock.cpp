/*
 * Turns the platform's lock probe into a plain yes or no, and keeps a marker file whose existence,
 * not its content, says that the session is to be invalidated. Writing, testing and clearing the
 * marker all take its path from `invalidate_path`, so they agree on the folder as long as they are
 * given the same one.
 */
#include "vexmoor/session_lock.hpp"

#include <chrono>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <system_error>

#include <boost/json.hpp>

#include "vexmoor/config.hpp"

namespace vexmoor {

namespace fs = std::filesystem;

namespace {

void log_error(const std::string& msg, const std::string& trace) {
  static std::mutex mu;
  using namespace std::chrono;
  boost::json::object o;
  o["ts"] = duration<double>(system_clock::now().time_since_epoch()).count();
  o["level"] = "error";
  o["msg"] = msg;
  if (!trace.empty()) o["exc"] = trace;
  std::string line = boost::json::serialize(o);
  std::lock_guard lock(mu);
  std::cout << line << '\n' << std::flush;
}

fs::path dir_or_configured(const fs::path& data_dir) {
  return data_dir.empty() ? config::current().DATA_DIR : data_dir;
}

}  // namespace

bool workstation_is_locked() {
  try {
    return platform::probe_workstation_locked();
  } catch (const std::exception& e) {
    log_error("workstation lock probe failed", e.what());
  } catch (...) {
    log_error("workstation lock probe failed", "unknown error");
  }
  // A probe that failed counts as not locked.
  return false;
}

fs::path invalidate_path(const fs::path& data_dir) {
  return dir_or_configured(data_dir) / SESSION_INVALIDATE_FILE;
}

fs::path write_session_invalidate(const fs::path& data_dir) {
  fs::path path = invalidate_path(data_dir);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "1";
  // Closing flushes the buffer, so a write that fails this late still shows in the stream state
  // tested next.
  out.close();
  if (!out)
    throw fs::filesystem_error("could not write the session marker", path,
                               std::make_error_code(std::errc::io_error));
  return path;
}

bool session_invalidate_pending(const fs::path& data_dir) {
  std::error_code ec;
  // A lookup that fails gives false, which reads as no marker pending.
  return fs::exists(invalidate_path(data_dir), ec);
}

bool clear_session_invalidate(const fs::path& data_dir) {
  fs::path path = invalidate_path(data_dir);
  std::error_code ec;
  fs::remove(path, ec);
  // Removing a file that is not there sets no error, so clearing twice succeeds.
  if (!ec) return true;
  return !fs::exists(path, ec) && !ec;
}

}  // namespace vexmoor
