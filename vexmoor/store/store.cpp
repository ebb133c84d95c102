// Opening (the schema and its added columns), closing, wiping and the
// activity hook; the record families live in store_<family>.cpp.
#include "vexmoor/store/store.hpp"
#include "vexmoor/store/store_rows.hpp"

#include "vexmoor/base/observability.hpp"
#include "vexmoor/db/sqlite.hpp"
#include "vexmoor/platform/files.hpp"
#include "vexmoor/platform/paths.hpp"

namespace vexmoor {

namespace {

// Opens, closes and wipes the board file and carries the guarded calls out to the activity hook.
// Opening runs the schema script, adds columns that an existing table lacks and fills in the
// settings, all in one transaction, then loads the open cards into memory. Work on the connection
// happens under mu_, with _db() as the check that it is still open. The hook functions have a
// mutex of their own and are copied out before being called, so outside code never runs while that
// mutex is held.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS samples (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts REAL NOT NULL,
  cpu REAL,
  ram_percent REAL,
  ram_used REAL,
  disk_percent REAL,
  disk_read_bps REAL,
  disk_write_bps REAL,
  disk_util REAL,
  top_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_samples_ts ON samples(ts);
CREATE TABLE IF NOT EXISTS incidents (
  id TEXT PRIMARY KEY,
  created_at REAL,
  updated_at REAL,
  source TEXT,
  trigger_kind TEXT,
  trigger_detail TEXT,
  fingerprint TEXT,
  status TEXT,
  color TEXT,
  summary TEXT,
  severity TEXT,
  root_cause TEXT,
  is_likely_work INTEGER,
  question_if_unsure TEXT,
  question_answered INTEGER,
  proposed_actions_json TEXT,
  primary_process TEXT,
  primary_pid INTEGER,
  messages_json TEXT,
  diagnosis_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_incidents_status ON incidents(status);
CREATE INDEX IF NOT EXISTS idx_incidents_created ON incidents(created_at);
CREATE TABLE IF NOT EXISTS rules (
  id TEXT PRIMARY KEY,
  created_at REAL,
  pattern TEXT,
  note TEXT
);
CREATE TABLE IF NOT EXISTS mutes (
  id TEXT PRIMARY KEY,
  until_ts REAL,
  pattern TEXT,
  note TEXT
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT
);
CREATE TABLE IF NOT EXISTS action_log (
  id TEXT PRIMARY KEY,
  ts REAL,
  action_id TEXT,
  incident_id TEXT,
  source TEXT,
  status TEXT,
  detail TEXT,
  undo_hint TEXT
);
CREATE TABLE IF NOT EXISTS agent_session (
  id TEXT PRIMARY KEY,
  updated_at REAL,
  incident_id TEXT,
  messages_json TEXT,
  traces_json TEXT,
  thread_key TEXT,
  extra_json TEXT
);
CREATE TABLE IF NOT EXISTS chat_threads (
  thread_key TEXT PRIMARY KEY,
  updated_at REAL,
  incident_id TEXT,
  title TEXT,
  messages_json TEXT,
  traces_json TEXT,
  extra_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_chat_threads_updated ON chat_threads(updated_at);
CREATE TABLE IF NOT EXISTS confirms (
  token TEXT PRIMARY KEY,
  payload_json TEXT NOT NULL,
  expires REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS activity_outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  record_id TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  queued_at REAL,
  UNIQUE (kind, record_id)
);
)sql";

// Columns added after the first release, per table.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view alter;
};
// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a new column of an old table
// needs an entry here as well as its place in SCHEMA.
constexpr AddedColumn ADDED_COLUMNS[] = {
    {"agent_session", "thread_key", "ALTER TABLE agent_session ADD COLUMN thread_key TEXT"},
    {"agent_session", "extra_json", "ALTER TABLE agent_session ADD COLUMN extra_json TEXT"},
    {"chat_threads", "extra_json", "ALTER TABLE chat_threads ADD COLUMN extra_json TEXT"},
};

// Whole statements, since SQL cannot take a table name as a bound parameter. A table added to
// SCHEMA needs its line here, or wipe() leaves its rows behind.
constexpr std::string_view WIPE_TABLES[] = {
    "DELETE FROM samples",       "DELETE FROM incidents",    "DELETE FROM rules",
    "DELETE FROM mutes",         "DELETE FROM settings",     "DELETE FROM action_log",
    "DELETE FROM agent_session", "DELETE FROM chat_threads", "DELETE FROM confirms",
    "DELETE FROM activity_outbox",
};

}  // namespace

Store::Store(const std::filesystem::path& path) : path_(path) {
  if (path_.has_parent_path()) platform::make_private_dirs(path_.parent_path());
  db_ = std::make_unique<SqliteConnection>(path_);
  // Commits without an fsync each: a desk turn writes several times, and
  // synced commits held the event loop for milliseconds apiece.
  use_write_ahead_log(*db_);
  std::lock_guard lock(mu_);
  // SQLite rolls back schema changes too, so a failure before the commit leaves the file without a
  // half-made schema.
  SqliteTransaction tx(*db_);
  db_->exec_script(SCHEMA);
  for (const auto& added : ADDED_COLUMNS) {
    bool present = false;
    auto st = db_->prepare("SELECT name FROM pragma_table_info(?1)");
    st.bind(1, added.table);
    while (st.step()) present = present || st.get_text(0) == added.column;
    // ADD COLUMN fails on a column that exists, hence the check. A new file got all three from
    // SCHEMA and skips this step.
    if (!present) db_->exec_script(added.alter);
  }
  _ensure_settings();
  tx.commit();
  // Runs after the commit and catches its own failures, so an unreadable card does not stop the
  // Store from opening.
  _keep_open();
}

Store::~Store() {
  try {
    close();
  } catch (...) {
    // A destructor may not throw; SQLite keeps what was committed.
    observability::get_logger("store").dropped("could not close " + path_.string());
  }
}

SqliteConnection& Store::_db() {
  if (!db_ || !db_->is_open()) throw StoreError("database is closed: " + platform::path_to_utf8(path_));
  return *db_;
}

void Store::set_activity_hook(ActivityHook hook, OutboxWanted keep) {
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(hook);
  keep_ = std::move(keep);
}

// Without a function, or when it throws, the answer is false: the write still goes ahead, only
// without an outbox entry.
bool Store::_keeps_outbox() {
  OutboxWanted keep;
  {
    std::lock_guard lock(hook_mu_);
    keep = keep_;
  }
  try {
    return keep && keep();
  } catch (...) {
    observability::get_logger("store").exception("outbox check failed");
    return false;
  }
}

// Waiting for mu_ lets a running operation finish first. The connection object stays, closed, and
// the kept cards are dropped so that no reader is served from a closed file.
void Store::close() {
  std::lock_guard lock(mu_);
  if (db_) db_->close();
  _set_kept(nullptr);
}

bool Store::is_closed() {
  std::lock_guard lock(mu_);
  return !db_ || !db_->is_open();
}

void Store::wipe() {
  std::lock_guard lock(mu_);
  auto& db = _db();
  SqliteTransaction tx(db);
  for (auto sql : WIPE_TABLES) db.cached(sql).run();
  _ensure_settings();
  tx.commit();
  // Reached only once the commit has succeeded; a failed wipe leaves the version and the kept
  // cards as they were.
  ++settings_version_;
  // An empty list, not null: it is known that no card is open.
  _set_kept(std::make_shared<const OpenCards>());
}

void Store::_announce(const std::string& kind, const json::value& payload) {
  ActivityHook hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = hook_;
  }
  if (!hook) return;
  try {
    hook(kind, payload);
  } catch (...) {
    // The write is already committed, so a failing hook is logged and not passed on to the writer.
    observability::get_logger("store").exception("activity hook failed kind=" + kind);
  }
}

}  // namespace vexmoor
