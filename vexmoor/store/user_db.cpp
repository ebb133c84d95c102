#include "vexmoor/store/user_db.hpp"

#include <fstream>
#include <system_error>
#include <vector>

#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/db/sqlite.hpp"
#include "vexmoor/platform/files.hpp"

namespace vexmoor {

namespace fs = std::filesystem;

namespace {

// Tables whose rows mean the legacy file was really used, in the order asked.
constexpr std::string_view ACTIVITY_QUERIES[] = {
    "SELECT 1 FROM chat_threads LIMIT 1",
    "SELECT 1 FROM incidents LIMIT 1",
    "SELECT 1 FROM action_log LIMIT 1",
};

fs::path data_dir_or_default(const fs::path& data_dir) {
  return data_dir.empty() ? config::current().DATA_DIR : data_dir;
}

// Removes `p` and everything below it, going on past entries that resist so
// that only those (and the folders holding them) stay. Links are removed,
// never followed.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  auto status = fs::symlink_status(p, ec);
  if (ec) return;
  if (status.type() == fs::file_type::directory) {
    std::vector<fs::path> children;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    for (const auto& child : children) remove_tree(child);
  }
  fs::remove(p, ec);
}

}  // namespace

bool legacy_has_activity(const fs::path& db) {
  std::error_code ec;
  if (!fs::is_regular_file(db, ec)) return false;
  try {
    // Writable, so that a journal left by a writer that died mid-transaction
    // is rolled back (a read-only connection refuses such a file), and a
    // write-ahead log left beside it is laid into the file when this
    // connection closes, before the file is copied.
    SqliteConnection conn(db, SqliteConnection::Mode::read_write);
    for (auto sql : ACTIVITY_QUERIES) {
      try {
        auto st = conn.prepare(sql);
        if (st.step()) return true;
      } catch (const SqliteError&) {
        // A missing or damaged table says nothing; ask the next one.
      }
    }
  } catch (const SqliteError&) {
    return false;
  }
  return false;
}

bool claim_legacy_db(std::string_view uid, const fs::path& data_dir,
                     const std::optional<fs::path>& legacy) {
  fs::path base = data_dir_or_default(data_dir);
  fs::path target = config::user_db_path(uid, base);
  fs::path marker = base / "legacy_claimed";
  fs::path source = legacy ? *legacy : base / "app.db";

  if (fs::exists(target)) return false;
  if (fs::exists(marker)) return false;
  if (!legacy_has_activity(source)) return false;

  platform::make_private_dirs(target.parent_path());
  // Copy beside the target and rename, so an interrupted copy never leaves a
  // half file that later sign-ins would take for the user's database.
  fs::path partial = target;
  partial += ".claiming-" + new_id();
  try {
    fs::copy_file(source, partial, fs::copy_options::overwrite_existing);
    // The copy takes the user's journal mode now, while its times can
    // still be set: opening it later as the user's database then writes
    // nothing to it.
    {
      SqliteConnection conn(partial, SqliteConnection::Mode::read_write);
      use_write_ahead_log(conn);
    }
    config::copy_file_times(source, partial);
    fs::rename(partial, target);
  } catch (...) {
    std::error_code ec;
    fs::remove(partial, ec);
    throw;
  }
  // Without its marker the copy would be handed to the next person who signs
  // in as well, so a marker that cannot be made takes the copy back.
  try {
    platform::write_private_file(marker, uid);
  } catch (...) {
    std::error_code ec;
    if (!fs::exists(marker, ec)) fs::remove(target, ec);
    throw;
  }
  observability::get_logger("user_db").info("claimed legacy app.db for uid=" + std::string(uid));
  return true;
}

std::shared_ptr<Store> open_user_store(std::string_view uid, const fs::path& data_dir) {
  fs::path base = data_dir_or_default(data_dir);
  claim_legacy_db(uid, base);
  return std::make_shared<Store>(config::user_db_path(uid, base));
}

void wipe_user_dir(std::string_view uid, const fs::path& data_dir) {
  fs::path dir = config::user_db_path(uid, data_dir_or_default(data_dir)).parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  remove_tree(dir);
}

}  // namespace vexmoor
