/*
 * Turns the workstation lock probe into a plain yes or no, and signals through a marker file whose
 * existence alone counts when it is checked. Writing, checking and clearing meet at the same file
 * only when given the same folder.
 */
#include "vexmoor/runtime/session_lock.hpp"

#include <fstream>
#include <system_error>

#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/platform/files.hpp"
#include "vexmoor/platform/session_lock.hpp"

namespace vexmoor {

namespace fs = std::filesystem;

namespace {

fs::path dir_or_configured(const fs::path& data_dir) {
  return data_dir.empty() ? config::current().DATA_DIR : data_dir;
}

}  // namespace

bool workstation_is_locked() {
  try {
    return platform::probe_workstation_locked();
  } catch (...) {
    static const observability::Logger log = observability::get_logger("session_lock");
    log.exception("workstation lock probe failed");
  }
  return false;
}

fs::path invalidate_path(const fs::path& data_dir) {
  return dir_or_configured(data_dir) / SESSION_INVALIDATE_FILE;
}

fs::path write_session_invalidate(const fs::path& data_dir) {
  fs::path path = invalidate_path(data_dir);
  // The folder must exist before the file can be written into it.
  platform::make_private_dirs(path.parent_path());
  platform::write_private_file(path, "1");
  return path;
}

bool session_invalidate_pending(const fs::path& data_dir) {
  std::error_code ec;
  // A failed lookup reads as no marker instead of throwing.
  return fs::exists(invalidate_path(data_dir), ec);
}

bool clear_session_invalidate(const fs::path& data_dir) {
  fs::path path = invalidate_path(data_dir);
  std::error_code ec;
  fs::remove(path, ec);
  if (!ec) return true;
  // After a failed removal, only a lookup that succeeds and finds nothing counts as gone; one that
  // errors gives false.
  return !fs::exists(path, ec) && !ec;
}

}  // namespace vexmoor
