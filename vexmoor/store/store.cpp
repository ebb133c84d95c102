#include "vexmoor/store/store.hpp"
#include "vexmoor/base/models.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdio>

#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/db/sqlite.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/platform/files.hpp"

namespace vexmoor {

namespace {

constexpr std::string_view DESK_ID = "desk";
constexpr std::string_view DEFAULT_THREAD_KEY = "agent-desk";
constexpr std::size_t THREAD_TITLE_MAX = 72;
constexpr int THREAD_LIST_MAX = 50;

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
constexpr AddedColumn ADDED_COLUMNS[] = {
    {"agent_session", "thread_key", "ALTER TABLE agent_session ADD COLUMN thread_key TEXT"},
    {"agent_session", "extra_json", "ALTER TABLE agent_session ADD COLUMN extra_json TEXT"},
    {"chat_threads", "extra_json", "ALTER TABLE chat_threads ADD COLUMN extra_json TEXT"},
};

constexpr std::string_view WIPE_TABLES[] = {
    "DELETE FROM samples",       "DELETE FROM incidents",    "DELETE FROM rules",
    "DELETE FROM mutes",         "DELETE FROM settings",     "DELETE FROM action_log",
    "DELETE FROM agent_session", "DELETE FROM chat_threads", "DELETE FROM confirms",
    "DELETE FROM activity_outbox",
};

constexpr std::string_view UPSERT_INCIDENT =
    "INSERT INTO incidents (id, created_at, updated_at, source, trigger_kind, trigger_detail, "
    "fingerprint, status, color, summary, severity, root_cause, is_likely_work, "
    "question_if_unsure, question_answered, proposed_actions_json, primary_process, "
    "primary_pid, messages_json, diagnosis_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20) "
    "ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at, source = excluded.source, "
    "trigger_kind = excluded.trigger_kind, trigger_detail = excluded.trigger_detail, "
    "fingerprint = excluded.fingerprint, status = excluded.status, color = excluded.color, "
    "summary = excluded.summary, severity = excluded.severity, "
    "root_cause = excluded.root_cause, is_likely_work = excluded.is_likely_work, "
    "question_if_unsure = excluded.question_if_unsure, "
    "question_answered = excluded.question_answered, "
    "proposed_actions_json = excluded.proposed_actions_json, "
    "primary_process = excluded.primary_process, primary_pid = excluded.primary_pid, "
    "messages_json = excluded.messages_json, diagnosis_json = excluded.diagnosis_json";

constexpr std::string_view SELECT_INCIDENT_BY_ID =
    "SELECT id, created_at, updated_at, source, trigger_kind, trigger_detail, fingerprint, "
    "status, color, summary, severity, root_cause, is_likely_work, question_if_unsure, "
    "question_answered, proposed_actions_json, primary_process, primary_pid, messages_json, "
    "diagnosis_json FROM incidents WHERE id = ?1";

constexpr std::string_view SELECT_INCIDENTS_RECENT_TEXT =
    "SELECT id, created_at, updated_at, source, trigger_kind, trigger_detail, fingerprint, "
    "status, color, summary, severity, root_cause, is_likely_work, question_if_unsure, "
    "question_answered, proposed_actions_json, primary_process, primary_pid, messages_json, "
    "diagnosis_json FROM incidents ORDER BY created_at DESC LIMIT ?1";

constexpr std::string_view SELECT_INCIDENTS_OPEN_TEXT =
    "SELECT id, created_at, updated_at, source, trigger_kind, trigger_detail, fingerprint, "
    "status, color, summary, severity, root_cause, is_likely_work, question_if_unsure, "
    "question_answered, proposed_actions_json, primary_process, primary_pid, messages_json, "
    "diagnosis_json FROM incidents WHERE status IN (?1, ?2) ORDER BY created_at DESC, id DESC";

constexpr std::string_view UPSERT_SESSION =
    "INSERT INTO agent_session (id, updated_at, incident_id, messages_json, traces_json, "
    "thread_key, extra_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at, "
    "incident_id = excluded.incident_id, messages_json = excluded.messages_json, "
    "traces_json = excluded.traces_json, thread_key = excluded.thread_key, "
    "extra_json = excluded.extra_json";

constexpr std::string_view UPSERT_THREAD =
    "INSERT INTO chat_threads (thread_key, updated_at, incident_id, title, messages_json, "
    "traces_json, extra_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(thread_key) DO UPDATE SET updated_at = excluded.updated_at, "
    "incident_id = excluded.incident_id, title = excluded.title, "
    "messages_json = excluded.messages_json, traces_json = excluded.traces_json, "
    "extra_json = excluded.extra_json";


// ------------------------------------------------------------------ text helpers

// Decodes one UTF-8 sequence at s[i]; an invalid byte decodes as itself with
// length 1 and `valid` false.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len, bool& valid) {
  std::size_t next = i;
  const char32_t cp = text::next_code_point(s, next);
  len = next - i;
  valid = !(cp == 0xFFFD && len == 1);
  return valid ? cp : static_cast<unsigned char>(s[i]);
}

using text::is_space;

// Runs of white space folded to one blank, ends trimmed.
std::string fold_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    bool valid = true;
    char32_t cp = decode_utf8(s, i, len, valid);
    if (valid && is_space(cp)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The first `max` code points of `s`.
std::string take_code_points(std::string_view s, std::size_t max) {
  return std::string(text::char_prefix(s, max));
}



// A rollup's top list, read leniently: what is not a list reads as none and
// entries that are not top processes are left out.
void read_top(std::string_view text, std::vector<TopProcess>& out) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return;
  for (const auto& item : parsed->get_array()) {
    std::vector<FieldError> errs;
    if (auto p = try_from_json<TopProcess>(item, errs)) out.push_back(std::move(*p));
  }
}

// ------------------------------------------------------------------ row readers

[[noreturn]] void not_json(const SqliteStatement& st, int col, std::string_view what) {
  throw StoreError(std::string(what) + ": column " + std::string(st.column_name(col)) +
                   " is not valid JSON");
}

template <class T>
T validate(const json::value& v, std::string_view what) {
  try {
    return from_json<T>(v);
  } catch (const ValidationError& e) {
    throw StoreError(std::string(what) + ": stored row does not read back: " + e.what());
  }
}

// Messages are read against a prototype: a default ChatMessage draws a random
// id, which only a stored message without an id needs.
std::vector<ChatMessage> read_messages(const json::value& v, std::string_view what) {
  if (!v.is_array()) return validate<std::vector<ChatMessage>>(v, what);
  static const ChatMessage prototype{};
  const auto& a = v.get_array();
  std::vector<ChatMessage> out;
  out.reserve(a.size());
  std::vector<FieldError> errs;
  json::array loc;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ChatMessage m = prototype;
    loc.push_back(static_cast<std::int64_t>(i));
    detail::value_from_json(a[i], m, loc, errs);
    loc.pop_back();
    if (!a[i].is_object() || !a[i].get_object().contains("id")) m.id = new_id();
    out.push_back(std::move(m));
  }
  if (!errs.empty()) {
    throw StoreError(std::string(what) +
                     ": stored row does not read back: " + ValidationError(std::move(errs)).what());
  }
  return out;
}

// A JSON column read as a record (or list of records) into `out`; false when
// the column is NULL. The parse tree lives in a scratch buffer: only the
// records built from it outlive the call.
template <class T>
bool record_column(const SqliteStatement& st, int col, const std::string& what, T& out) {
  if (st.is_null(col)) return false;
  unsigned char scratch[8192];
  json::monotonic_resource mr(scratch, sizeof scratch);
  auto parsed = parse_json(st.get_view(col), json::storage_ptr(&mr));
  if (!parsed) not_json(st, col, what);
  const json::value& v = *parsed;
  std::string where = what + ": " + std::string(st.column_name(col));
  if constexpr (std::is_same_v<T, std::vector<ChatMessage>>) {
    out = read_messages(v, where);
  } else {
    out = validate<T>(v, where);
  }
  return true;
}

// A word column read as its vocabulary; a NULL or unknown word fails the row.
template <class E>
E word_column(const SqliteStatement& st, int col, std::string_view field, std::string_view what) {
  std::optional<E> v;
  if (!st.is_null(col)) v = from_word<E>(st.get_text(col));
  if (!v) {
    throw StoreError(std::string(what) + ": stored row does not read back: " + std::string(field) +
                     ": " + detail::vocabulary_message<E>());
  }
  return *v;
}

double required_time(const SqliteStatement& st, int col, std::string_view field,
                     std::string_view what) {
  if (st.is_null(col)) {
    throw StoreError(std::string(what) + ": stored row does not read back: " + std::string(field) +
                     ": Field required");
  }
  return st.get_double(col);
}

// Plain columns are read straight into the record; the JSON columns are
// parsed and validated as their records.
Incident read_incident(const SqliteStatement& st) {
  Incident x;
  x.id = st.get_text(0);
  std::string what = "incident " + x.id;
  x.created_at = required_time(st, 1, "created_at", what);
  x.updated_at = required_time(st, 2, "updated_at", what);
  x.source = word_column<IncidentSource>(st, 3, "source", what);
  x.trigger_kind = st.get_text(4);
  x.trigger_detail = st.get_text(5);
  x.fingerprint = st.get_text(6);
  x.status = word_column<IncidentStatus>(st, 7, "status", what);
  x.color = word_column<Color>(st, 8, "color", what);
  x.summary = st.get_text(9);
  x.severity = st.get_text(10);
  x.root_cause = st.get_text(11);
  x.is_likely_work = !st.is_null(12) && st.get_int(12) != 0;
  x.question_if_unsure = st.get_opt_text(13);
  x.question_answered = !st.is_null(14) && st.get_int(14) != 0;
  record_column(st, 15, what, x.proposed_actions);
  x.primary_process = st.get_opt_text(16);
  x.primary_pid = st.get_opt_int(17);
  record_column(st, 18, what, x.messages);
  // SQL NULL and a JSON null both mean no diagnosis.
  record_column(st, 19, what, x.diagnosis);
  return x;
}

void bind_incident(SqliteStatement& st, const Incident& x) {
  st.bind(1, x.id);
  st.bind(2, x.created_at);
  st.bind(3, x.updated_at);
  st.bind(4, word(x.source));
  st.bind(5, x.trigger_kind);
  st.bind(6, x.trigger_detail);
  st.bind(7, x.fingerprint);
  st.bind(8, word(x.status));
  st.bind(9, word(x.color));
  st.bind(10, x.summary);
  st.bind(11, x.severity);
  st.bind(12, x.root_cause);
  st.bind(13, x.is_likely_work);
  st.bind(14, x.question_if_unsure);
  st.bind(15, x.question_answered);
  st.bind(16, dump_json_ascii(to_json(x.proposed_actions)));
  st.bind(17, x.primary_process);
  st.bind(18, x.primary_pid);
  st.bind(19, dump_json_ascii(to_json(x.messages)));
  if (x.diagnosis)
    st.bind(20, dump_json_ascii(to_json(*x.diagnosis)));
  else
    st.bind(20, nullptr);
}

Rule read_rule(const SqliteStatement& st) {
  Rule r;
  r.id = st.get_text(0);
  r.created_at = st.get_double(1);
  r.pattern = st.get_text(2);
  r.note = st.get_text(3);
  return r;
}

Mute read_mute(const SqliteStatement& st) {
  Mute m;
  m.id = st.get_text(0);
  m.until_ts = st.get_double(1);
  m.pattern = st.get_text(2);
  m.note = st.get_text(3);
  return m;
}

ActionLogRow read_action(const SqliteStatement& st) {
  ActionLogRow r;
  r.id = st.get_text(0);
  r.ts = st.get_double(1);
  r.action_id = st.get_text(2);
  r.incident_id = st.get_opt_text(3);
  r.source = st.get_text(4);
  r.status = st.get_text(5);
  r.detail = st.get_text(6);
  r.undo_hint = st.get_text(7);
  return r;
}

std::string extra_json(const AgentSession& s) {
  json::object o;
  o["auto_accept"] = s.auto_accept;
  o["admin_granted"] = s.admin_granted;
  o["lessons"] = to_json(s.lessons);
  o["open_error"] = s.open_error ? to_json(*s.open_error) : json::value(nullptr);
  o["last_action"] = s.last_action ? to_json(*s.last_action) : json::value(nullptr);
  return dump_json_ascii(o);
}

// The lenient part of a stored session: anything unreadable is left out.
void read_extra(const SqliteStatement& st, int col, AgentSession& s) {
  if (st.is_null(col)) return;
  auto parsed = parse_json(st.get_text(col));
  if (!parsed || !parsed->is_object()) return;
  const auto& o = parsed->get_object();
  if (auto* v = o.if_contains("auto_accept")) s.auto_accept = truthy(*v);
  if (auto* v = o.if_contains("admin_granted")) s.admin_granted = truthy(*v);
  if (auto* v = o.if_contains("lessons"); v && v->is_array()) {
    for (const auto& item : v->get_array()) {
      if (!item.is_object()) continue;
      std::vector<FieldError> errs;
      if (auto lesson = try_from_json<ErrorLesson>(item, errs)) s.lessons.push_back(*lesson);
    }
  }
  std::vector<FieldError> errs;
  if (auto* v = o.if_contains("open_error"); v && v->is_object())
    s.open_error = try_from_json<FailedAttempt>(*v, errs);
  if (auto* v = o.if_contains("last_action"); v && v->is_object())
    s.last_action = try_from_json<ProposedAction>(*v, errs);
}

// A session from a row whose columns are named updated_at, incident_id,
// messages_json, traces_json, extra_json (and thread_key).
AgentSession read_session(const SqliteStatement& st, std::string_view what, std::string id,
                          std::optional<std::string> thread_key) {
  AgentSession s;
  s.id = std::move(id);
  s.updated_at = st.is_null("updated_at") ? 0.0 : st.get_double("updated_at");
  s.incident_id = st.get_opt_text("incident_id");
  std::string key = thread_key ? *thread_key : st.get_text("thread_key");
  s.thread_key = key.empty() ? std::string(DEFAULT_THREAD_KEY) : key;
  std::string where(what);
  record_column(st, st.index("messages_json"), where, s.messages);
  record_column(st, st.index("traces_json"), where, s.traces);
  read_extra(st, st.index("extra_json"), s);
  return s;
}

std::string thread_key_of(const AgentSession& s) {
  return s.thread_key.empty() ? std::string(DEFAULT_THREAD_KEY) : s.thread_key;
}

// A session's JSON columns, made once when both of its rows are written
// (the messages are the bulk of a desk turn's work).
struct SessionColumns {
  explicit SessionColumns(const AgentSession& s)
      : messages(dump_json_ascii(to_json(s.messages))),
        traces(dump_json_ascii(to_json(s.traces))),
        extra(extra_json(s)) {}
  std::string messages;
  std::string traces;
  std::string extra;
};

void write_thread(SqliteConnection& db, const AgentSession& s, const std::string& title,
                  const SessionColumns& cols) {
  auto st = db.cached(UPSERT_THREAD);
  st.bind_all(thread_key_of(s), s.updated_at, s.incident_id, title, cols.messages, cols.traces,
              cols.extra);
  st.run();
}

void write_thread(SqliteConnection& db, const AgentSession& s, const std::string& title) {
  write_thread(db, s, title, SessionColumns(s));
}

void write_session_row(SqliteConnection& db, const AgentSession& s, std::string_view id,
                       double updated_at, const SessionColumns& cols) {
  auto st = db.cached(UPSERT_SESSION);
  st.bind_all(id, updated_at, s.incident_id, cols.messages, cols.traces, s.thread_key,
              cols.extra);
  st.run();
}

void write_session_row(SqliteConnection& db, const AgentSession& s, std::string_view id,
                       double updated_at) {
  write_session_row(db, s, id, updated_at, SessionColumns(s));
}

// Local time of a row (0 when NULL), or none when there is no row.
std::optional<double> local_time(SqliteConnection& db, std::string_view sql,
                                 const std::string& key) {
  auto st = db.cached(sql);
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.is_null(0) ? 0.0 : st.get_double(0);
}

}  // namespace

namespace store_sql {
const std::string_view SELECT_INCIDENTS_RECENT = SELECT_INCIDENTS_RECENT_TEXT;
const std::string_view SELECT_INCIDENTS_OPEN = SELECT_INCIDENTS_OPEN_TEXT;
const std::string_view SELECT_SAMPLES_SINCE =
    "SELECT id, ts, cpu, ram_percent, ram_used, disk_percent, disk_read_bps, disk_write_bps, "
    "disk_util, top_json FROM samples WHERE ts >= ?1 ORDER BY ts, id";
const std::string_view DELETE_SAMPLES_BEFORE = "DELETE FROM samples WHERE ts < ?1";
}  // namespace store_sql

// ------------------------------------------------------------------ free helpers

std::string thread_title(const std::vector<ChatMessage>& messages) {
  for (const auto& m : messages) {
    if (m.role != Role::user) continue;
    std::string folded = fold_space(m.content);
    if (!folded.empty()) return take_code_points(folded, THREAD_TITLE_MAX);
  }
  return "Chat";
}

bool holds_user_message(const AgentSession& session) {
  for (const auto& m : session.messages) {
    if (m.role == Role::user && !fold_space(m.content).empty()) return true;
  }
  return false;
}

std::string dump_json_ascii(const json::value& v) {
  std::string text = dump_json(v);
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) return text;
  // Bytes above 0x7F only occur inside strings, where a \u escape stands for
  // the same character.
  std::string out;
  out.reserve(text.size() + 16);
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 1;
    bool valid = true;
    char32_t cp = decode_utf8(text, i, len, valid);
    if (!valid) cp = 0xFFFD;
    if (cp <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      char32_t v2 = cp - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v2 >> 10)),
                    static_cast<unsigned>(0xDC00 + (v2 & 0x3FF)));
      out += buf;
    }
    i += len;
  }
  return out;
}

// ------------------------------------------------------------------ lifecycle

Store::Store(const std::filesystem::path& path) : path_(path) {
  if (path_.has_parent_path()) platform::make_private_dirs(path_.parent_path());
  db_ = std::make_unique<SqliteConnection>(path_);
  // Commits without an fsync each: a desk turn writes several times, and
  // synced commits held the event loop for milliseconds apiece.
  use_write_ahead_log(*db_);
  std::lock_guard lock(mu_);
  SqliteTransaction tx(*db_);
  db_->exec_script(SCHEMA);
  for (const auto& added : ADDED_COLUMNS) {
    bool present = false;
    auto st = db_->prepare("SELECT name FROM pragma_table_info(?1)");
    st.bind(1, added.table);
    while (st.step()) present = present || st.get_text(0) == added.column;
    if (!present) db_->exec_script(added.alter);
  }
  _ensure_settings();
  tx.commit();
  _keep_open();
}

Store::~Store() {
  try {
    close();
  } catch (...) {
  }
}

SqliteConnection& Store::_db() {
  if (!db_ || !db_->is_open()) throw StoreError("database is closed: " + path_.string());
  return *db_;
}

void Store::set_activity_hook(ActivityHook hook, OutboxWanted keep) {
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(hook);
  keep_ = std::move(keep);
}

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
  ++settings_version_;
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
    observability::get_logger("store").exception("activity hook failed kind=" + kind);
  }
}

// ------------------------------------------------------------------ settings

void Store::_ensure_settings() {
  auto& db = _db();
  for (const auto& kv : to_object(Settings{})) {
    auto st = db.cached("INSERT OR IGNORE INTO settings (key, value) VALUES (?1, ?2)");
    st.bind_all(std::string_view(kv.key()), dump_json_ascii(kv.value()));
    st.run();
  }
}

Settings Store::get_settings() {
  json::object o;
  {
    std::lock_guard lock(mu_);
    auto st = _db().cached("SELECT key, value FROM settings");
    while (st.step()) {
      json::value v = nullptr;
      if (!st.is_null(1)) {
        std::string text = st.get_text(1);
        auto parsed = parse_json(text);
        v = parsed ? std::move(*parsed) : json::value(json::string(text));
      }
      o[st.get_text(0)] = std::move(v);
    }
  }
  o["remote_view"] = false;
  return validate<Settings>(o, "settings");
}

Settings Store::put_settings(const Settings& settings) {
  json::object o = to_object(settings);
  o["remote_view"] = false;
  {
    std::lock_guard lock(mu_);
    auto& db = _db();
    SqliteTransaction tx(db);
    for (const auto& kv : o) {
      auto st = db.cached(
          "INSERT INTO settings (key, value) VALUES (?1, ?2) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
      st.bind_all(std::string_view(kv.key()), dump_json_ascii(kv.value()));
      st.run();
    }
    tx.commit();
    ++settings_version_;
  }
  return get_settings();
}

// ------------------------------------------------------------------ rollups

void Store::insert_rollup(const RollupMinute& m) {
  std::string top_text = dump_json_ascii(to_json(m.top));
  std::lock_guard lock(mu_);
  auto& db = _db();
  SqliteTransaction tx(db);
  {
    auto st = db.cached(
        "INSERT INTO samples (ts, cpu, ram_percent, ram_used, disk_percent, disk_read_bps, "
        "disk_write_bps, disk_util, top_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    st.bind_all(m.ts, m.cpu, m.ram_percent, m.ram_used, m.disk_percent, m.disk_read_bps,
                m.disk_write_bps, m.disk_util, top_text);
    st.run();
  }
  {
    auto st = db.cached(store_sql::DELETE_SAMPLES_BEFORE);
    st.bind(1, m.ts - static_cast<double>(config::BASELINE_DAYS) * 86400.0);
    st.run();
  }
  tx.commit();
}

std::vector<RollupMinute> Store::samples_since(double t, bool with_top) {
  std::vector<RollupMinute> out;
  std::lock_guard lock(mu_);
  auto st = _db().cached(store_sql::SELECT_SAMPLES_SINCE);
  st.bind(1, t);
  auto measure = [&](int col) {
    return st.is_null(col) ? std::numeric_limits<double>::quiet_NaN() : st.get_double(col);
  };
  while (st.step()) {
    RollupMinute m;
    m.ts = measure(1);
    m.cpu = measure(2);
    m.ram_percent = measure(3);
    m.ram_used = measure(4);
    m.disk_percent = measure(5);
    m.disk_read_bps = measure(6);
    m.disk_write_bps = measure(7);
    m.disk_util = measure(8);
    if (with_top && !st.is_null(9)) read_top(st.get_view(9), m.top);
    out.push_back(std::move(m));
  }
  return out;
}

// ------------------------------------------------------------------ incidents

void Store::_upsert_incident(const Incident& incident) {
  auto st = _db().cached(UPSERT_INCIDENT);
  bind_incident(st, incident);
  st.run();
}

Incident Store::create_incident(const Incident& incident) {
  const bool keep = _keeps_outbox();
  const json::value payload = to_json(incident);
  {
    std::lock_guard lock(mu_);
    auto& db = _db();
    SqliteTransaction tx(db);
    _upsert_incident(incident);
    if (keep) _outbox(db, "incident", incident.id, payload);
    tx.commit();
    _keep_card(incident);
  }
  _announce("incident", payload);
  return incident;
}

Incident Store::save_incident(Incident& incident) {
  incident.updated_at = unix_now();
  return create_incident(incident);
}

Incident Store::save_incident(Incident&& incident) { return save_incident(incident); }

std::optional<Incident> Store::get_incident(const std::string& id) {
  std::lock_guard lock(mu_);
  auto st = _db().cached(SELECT_INCIDENT_BY_ID);
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return read_incident(st);
}

std::vector<Incident> Store::list_incidents(int limit) {
  std::vector<Incident> out;
  std::lock_guard lock(mu_);
  auto st = _db().cached(store_sql::SELECT_INCIDENTS_RECENT);
  st.bind(1, limit);
  while (st.step()) out.push_back(read_incident(st));
  return out;
}

std::vector<Incident> Store::open_incidents() {
  std::vector<Incident> out;
  std::lock_guard lock(mu_);
  auto st = _db().cached(store_sql::SELECT_INCIDENTS_OPEN);
  st.bind_all(word(IncidentStatus::investigating), word(IncidentStatus::open));
  while (st.step()) out.push_back(read_incident(st));
  if (!open_incidents_kept()) {
    auto cards = std::make_shared<OpenCards>();
    cards->reserve(out.size());
    for (const Incident& x : out) cards->push_back(std::make_shared<const Incident>(x));
    _set_kept(std::move(cards));
  }
  return out;
}

std::shared_ptr<const Store::OpenCards> Store::open_incidents_kept() {
  std::lock_guard lock(kept_mu_);
  return kept_;
}

void Store::_set_kept(std::shared_ptr<const OpenCards> cards) {
  std::lock_guard lock(kept_mu_);
  kept_ = std::move(cards);
}

void Store::_keep_open() {
  try {
    auto cards = std::make_shared<OpenCards>();
    auto st = _db().cached(store_sql::SELECT_INCIDENTS_OPEN);
    st.bind_all(word(IncidentStatus::investigating), word(IncidentStatus::open));
    while (st.step()) cards->push_back(std::make_shared<const Incident>(read_incident(st)));
    _set_kept(std::move(cards));
  } catch (...) {
    // A row that cannot be read: unknown until a read of the file succeeds.
    _set_kept(nullptr);
  }
}

void Store::_keep_card(const Incident& written) {
  try {
    const std::shared_ptr<const OpenCards> before = open_incidents_kept();
    if (!before) return _keep_open();
    auto next = std::make_shared<OpenCards>();
    next->reserve(before->size() + 1);
    for (const auto& c : *before)
      if (c->id != written.id) next->push_back(c);
    if (!is_open_status(written.status)) {
      if (next->size() != before->size()) _set_kept(std::move(next));
      return;
    }
    // The stored form, not the caller's record: the first created_at stays.
    auto st = _db().cached(SELECT_INCIDENT_BY_ID);
    st.bind(1, written.id);
    if (!st.step()) return _keep_open();
    auto card = std::make_shared<const Incident>(read_incident(st));
    // The query's order: newest first, equal times by id, descending.
    auto at = std::find_if(next->begin(), next->end(), [&](const auto& c) {
      return c->created_at < card->created_at ||
             (c->created_at == card->created_at && c->id < card->id);
    });
    next->insert(at, std::move(card));
    _set_kept(std::move(next));
  } catch (...) {
    _set_kept(nullptr);
  }
}

// ------------------------------------------------------------------ rules, mutes

Rule Store::add_rule(const std::string& pattern, const std::string& note) {
  Rule r;
  r.id = new_id();
  r.created_at = unix_now();
  r.pattern = pattern;
  r.note = note;
  const bool keep = _keeps_outbox();
  const json::value payload = to_json(r);
  {
    std::lock_guard lock(mu_);
    auto& db = _db();
    SqliteTransaction tx(db);
    auto st =
        db.cached("INSERT INTO rules (id, created_at, pattern, note) VALUES (?1, ?2, ?3, ?4)");
    st.bind_all(r.id, r.created_at, r.pattern, r.note);
    st.run();
    if (keep) _outbox(db, "rule", r.id, payload);
    tx.commit();
  }
  _announce("rule", payload);
  return r;
}

std::vector<Rule> Store::list_rules() {
  std::vector<Rule> out;
  std::lock_guard lock(mu_);
  auto st =
      _db().cached("SELECT id, created_at, pattern, note FROM rules ORDER BY created_at DESC");
  while (st.step()) out.push_back(read_rule(st));
  return out;
}

bool Store::delete_rule(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& db = _db();
  auto st = db.cached("DELETE FROM rules WHERE id = ?1");
  st.bind(1, id);
  st.run();
  return db.changes() > 0;
}

Mute Store::add_mute(const std::string& pattern, double until_ts, const std::string& note) {
  Mute m;
  m.id = new_id();
  m.until_ts = until_ts;
  m.pattern = pattern;
  m.note = note;
  const bool keep = _keeps_outbox();
  const json::value payload = to_json(m);
  {
    std::lock_guard lock(mu_);
    auto& db = _db();
    SqliteTransaction tx(db);
    auto st =
        db.cached("INSERT INTO mutes (id, until_ts, pattern, note) VALUES (?1, ?2, ?3, ?4)");
    st.bind_all(m.id, m.until_ts, m.pattern, m.note);
    st.run();
    if (keep) _outbox(db, "mute", m.id, payload);
    tx.commit();
  }
  _announce("mute", payload);
  return m;
}

std::vector<Mute> Store::active_mutes(double now) {
  if (now == 0) now = unix_now();
  std::vector<Mute> out;
  std::lock_guard lock(mu_);
  auto st = _db().cached(
      "SELECT id, until_ts, pattern, note FROM mutes WHERE until_ts > ?1 ORDER BY until_ts");
  st.bind(1, now);
  while (st.step()) out.push_back(read_mute(st));
  return out;
}

// ------------------------------------------------------------------ action log

ActionLogRow Store::log_action(const std::string& action_id, const std::string& source,
                               const std::string& status,
                               const std::optional<std::string>& incident_id,
                               const std::string& detail, const std::string& undo_hint) {
  ActionLogRow r;
  r.id = new_id();
  r.ts = unix_now();
  r.action_id = action_id;
  r.incident_id = incident_id;
  r.source = source;
  r.status = status;
  r.detail = detail;
  r.undo_hint = undo_hint;
  const bool keep = _keeps_outbox();
  const json::value payload = to_json(r);
  {
    std::lock_guard lock(mu_);
    auto& db = _db();
    SqliteTransaction tx(db);
    auto st = db.cached(
        "INSERT INTO action_log (id, ts, action_id, incident_id, source, status, detail, "
        "undo_hint) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    st.bind_all(r.id, r.ts, r.action_id, r.incident_id, r.source, r.status, r.detail, r.undo_hint);
    st.run();
    if (keep) _outbox(db, "action_log", r.id, payload);
    tx.commit();
  }
  _announce("action_log", payload);
  return r;
}

std::vector<ActionLogRow> Store::list_action_log(int limit) {
  std::vector<ActionLogRow> out;
  std::lock_guard lock(mu_);
  auto st = _db().cached(
      "SELECT id, ts, action_id, incident_id, source, status, detail, undo_hint "
      "FROM action_log ORDER BY ts DESC LIMIT ?1");
  st.bind(1, limit);
  while (st.step()) out.push_back(read_action(st));
  return out;
}

// ------------------------------------------------------------------ desk session

AgentSession Store::get_agent_session() {
  {
    std::lock_guard lock(mu_);
    auto st = _db().cached(
        "SELECT id, updated_at, incident_id, messages_json, traces_json, thread_key, "
        "extra_json FROM agent_session WHERE id = ?1");
    st.bind(1, DESK_ID);
    if (st.step()) return read_session(st, "desk session", std::string(DESK_ID), std::nullopt);
  }
  AgentSession fresh;
  fresh.id = std::string(DESK_ID);
  fresh.updated_at = unix_now();
  return save_agent_session(fresh);
}

void Store::_archive(const AgentSession& session) {
  if (!holds_user_message(session)) return;
  write_thread(_db(), session, thread_title(session.messages));
}

std::optional<AgentSession> Store::_read_thread(const std::string& thread_key) {
  auto st = _db().cached(
      "SELECT thread_key, updated_at, incident_id, title, messages_json, traces_json, "
      "extra_json FROM chat_threads WHERE thread_key = ?1");
  st.bind(1, thread_key);
  if (!st.step()) return std::nullopt;
  std::string key = st.get_text(0);
  return read_session(st, "chat thread " + key, std::string(DESK_ID), key);
}

void Store::_announce_thread(const AgentSession& session) {
  if (!holds_user_message(session)) return;
  {
    // Nobody listens: the read-back would be thrown away.
    std::lock_guard lock(hook_mu_);
    if (!hook_) return;
  }
  std::optional<AgentSession> thread;
  {
    std::lock_guard lock(mu_);
    thread = _read_thread(thread_key_of(session));
  }
  if (thread) _announce("chat_thread", to_json(*thread));
}

AgentSession Store::save_agent_session(AgentSession& session) {
  session.updated_at = unix_now();
  // Made before the lock, and once for the session's row and its archive.
  const SessionColumns cols(session);
  const bool archive = holds_user_message(session);
  const std::string title = archive ? thread_title(session.messages) : std::string();
  const bool keep = _keeps_outbox();
  const json::value payload = to_json(session);
  std::optional<json::value> thread;
  {
    std::lock_guard lock(mu_);
    auto& db = _db();
    SqliteTransaction tx(db);
    write_session_row(db, session, session.id, session.updated_at, cols);
    if (archive) write_thread(db, session, title, cols);
    if (keep) {
      _outbox(db, "session", session.id.empty() ? DESK_ID : std::string_view(session.id), payload);
      if (archive) thread = _outbox_thread(db, session);
    }
    tx.commit();
  }
  _announce("session", payload);
  if (thread)
    _announce("chat_thread", *thread);
  else
    _announce_thread(session);
  return session;
}

AgentSession Store::save_agent_session(AgentSession&& session) {
  return save_agent_session(session);
}

void Store::archive_session(const AgentSession& session) {
  const bool keep = _keeps_outbox() && holds_user_message(session);
  std::optional<json::value> thread;
  {
    std::lock_guard lock(mu_);
    auto& db = _db();
    SqliteTransaction tx(db);
    _archive(session);
    if (keep) thread = _outbox_thread(db, session);
    tx.commit();
  }
  if (thread)
    _announce("chat_thread", *thread);
  else
    _announce_thread(session);
}

std::vector<ChatThreadSummary> Store::list_chat_threads() {
  std::vector<ChatThreadSummary> out;
  std::lock_guard lock(mu_);
  auto st = _db().cached(
      "SELECT thread_key, title, updated_at, incident_id FROM chat_threads "
      "ORDER BY updated_at DESC LIMIT ?1");
  st.bind(1, THREAD_LIST_MAX);
  while (st.step()) {
    ChatThreadSummary s;
    s.thread_key = st.get_text(0);
    s.title = st.get_text(1);
    if (s.title.empty()) s.title = "Chat";
    s.updated_at = st.is_null(2) ? 0.0 : st.get_double(2);
    s.incident_id = st.get_opt_text(3);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<AgentSession> Store::get_chat_thread(const std::string& thread_key) {
  std::lock_guard lock(mu_);
  return _read_thread(thread_key);
}

std::optional<json::object> Store::dump_chat_thread(const std::string& thread_key) {
  std::string title;
  std::optional<AgentSession> session;
  {
    std::lock_guard lock(mu_);
    auto st = _db().cached("SELECT title FROM chat_threads WHERE thread_key = ?1");
    st.bind(1, thread_key);
    if (!st.step()) return std::nullopt;
    title = st.get_text(0);
    session = _read_thread(thread_key);
  }
  if (!session) return std::nullopt;
  if (title.empty()) title = thread_title(session->messages);
  json::object o;
  o["thread_key"] = session->thread_key;
  o["updated_at"] = session->updated_at;
  o["incident_id"] = session->incident_id ? json::value(*session->incident_id) : nullptr;
  o["title"] = title;
  o["session"] = to_json(*session);
  return o;
}

// ------------------------------------------------------------------ confirm tokens

void Store::put_confirm(const std::string& token, const json::object& payload) {
  double expires = 0.0;
  if (auto* v = payload.if_contains("expires")) expires = json_number(*v).value_or(0.0);
  std::string text = dump_json_ascii(payload);
  std::lock_guard lock(mu_);
  auto st = _db().cached(
      "INSERT INTO confirms (token, payload_json, expires) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(token) DO UPDATE SET payload_json = excluded.payload_json, "
      "expires = excluded.expires");
  st.bind_all(token, text, expires);
  st.run();
}

std::optional<json::object> Store::pop_confirm(const std::string& token) {
  std::string text;
  double expires = 0.0;
  {
    std::lock_guard lock(mu_);
    auto& db = _db();
    SqliteTransaction tx(db);
    {
      auto st = db.cached("SELECT payload_json, expires FROM confirms WHERE token = ?1");
      st.bind(1, token);
      if (!st.step()) return std::nullopt;
      text = st.get_text(0);
      expires = st.is_null(1) ? 0.0 : st.get_double(1);
    }
    auto del = db.cached("DELETE FROM confirms WHERE token = ?1");
    del.bind(1, token);
    del.run();
    tx.commit();
  }
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::object payload = std::move(parsed->get_object());
  if (expires == 0.0) {
    if (auto* v = payload.if_contains("expires")) expires = json_number(*v).value_or(0.0);
  }
  payload["expires"] = expires;
  return payload;
}

void Store::clear_confirms() {
  std::lock_guard lock(mu_);
  _db().cached("DELETE FROM confirms").run();
}

// ------------------------------------------------------------------ merges

bool Store::merge_incident(const Incident& incident) {
  std::lock_guard lock(mu_);
  auto local = local_time(_db(), "SELECT updated_at FROM incidents WHERE id = ?1", incident.id);
  if (local && *local >= incident.updated_at) return false;
  _upsert_incident(incident);
  _keep_card(incident);
  return true;
}

bool Store::merge_action_log(const ActionLogRow& row) {
  std::lock_guard lock(mu_);
  auto& db = _db();
  auto local = local_time(db, "SELECT ts FROM action_log WHERE id = ?1", row.id);
  if (local && *local >= row.ts) return false;
  auto st = db.cached(
      "INSERT OR REPLACE INTO action_log (id, ts, action_id, incident_id, source, status, "
      "detail, undo_hint) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  st.bind_all(row.id, row.ts, row.action_id, row.incident_id, row.source, row.status, row.detail,
              row.undo_hint);
  st.run();
  return true;
}

bool Store::merge_rule(const Rule& rule) {
  std::lock_guard lock(mu_);
  auto& db = _db();
  auto local = local_time(db, "SELECT created_at FROM rules WHERE id = ?1", rule.id);
  if (local && *local >= rule.created_at) return false;
  auto st = db.cached(
      "INSERT OR REPLACE INTO rules (id, created_at, pattern, note) VALUES (?1, ?2, ?3, ?4)");
  st.bind_all(rule.id, rule.created_at, rule.pattern, rule.note);
  st.run();
  return true;
}

bool Store::merge_mute(const Mute& mute) {
  std::lock_guard lock(mu_);
  auto& db = _db();
  auto local = local_time(db, "SELECT until_ts FROM mutes WHERE id = ?1", mute.id);
  if (local && *local >= mute.until_ts) return false;
  auto st = db.cached(
      "INSERT OR REPLACE INTO mutes (id, until_ts, pattern, note) VALUES (?1, ?2, ?3, ?4)");
  st.bind_all(mute.id, mute.until_ts, mute.pattern, mute.note);
  st.run();
  return true;
}

namespace {

bool same_approval(const ChatBlock& a, const ChatBlock& b) {
  return a.kind == BlockKind::hitl && b.kind == BlockKind::hitl && a.token == b.token &&
         a.action == b.action;
}

}  // namespace

AgentSession keep_local_consent(AgentSession incoming, const std::optional<AgentSession>& local) {
  const AgentSession none;
  const AgentSession& here = local ? *local : none;
  incoming.auto_accept = here.auto_accept;
  incoming.admin_granted = here.admin_granted;
  incoming.lessons = here.lessons;
  incoming.open_error = here.open_error;
  incoming.last_action = here.last_action;
  std::vector<const ChatBlock*> open_here;
  for (const ChatMessage& m : here.messages)
    for (const ChatBlock& b : m.blocks)
      if (b.kind == BlockKind::hitl && b.status == "open") open_here.push_back(&b);
  for (ChatMessage& m : incoming.messages) {
    for (ChatBlock& b : m.blocks) {
      if (b.kind != BlockKind::hitl || b.status != "open") continue;
      bool ours = false;
      for (const ChatBlock* h : open_here) ours = ours || same_approval(*h, b);
      if (ours) continue;
      b.status = "expired";
      b.result = std::string(APPROVAL_NOT_HERE);
    }
  }
  return incoming;
}

bool Store::merge_chat_thread(const AgentSession& session, const std::string& title) {
  std::string key = thread_key_of(session);
  std::lock_guard lock(mu_);
  auto& db = _db();
  auto local = local_time(db, "SELECT updated_at FROM chat_threads WHERE thread_key = ?1", key);
  if (local && *local >= session.updated_at) return false;
  const AgentSession merged = keep_local_consent(session, local ? _read_thread(key) : std::nullopt);
  write_thread(db, merged, title.empty() ? thread_title(merged.messages) : title);
  return true;
}

bool Store::merge_agent_session(const AgentSession& session) {
  // A missing live session is simply written from the merged one: creating
  // it first would announce an empty session, which the mirror would send
  // over the user's copy in the cloud.
  std::lock_guard lock(mu_);
  auto& db = _db();
  std::optional<AgentSession> local;
  {
    auto st = db.cached(
        "SELECT id, updated_at, incident_id, messages_json, traces_json, thread_key, "
        "extra_json FROM agent_session WHERE id = ?1");
    st.bind(1, DESK_ID);
    if (st.step()) local = read_session(st, "desk session", std::string(DESK_ID), std::nullopt);
  }
  if (local && !local->messages.empty() && session.updated_at <= local->updated_at) return false;
  std::string id = session.id.empty() ? std::string(DESK_ID) : session.id;
  write_session_row(db, keep_local_consent(session, local), id,
                    session.updated_at != 0 ? session.updated_at : unix_now());
  return true;
}

// ------------------------------------------------------------------ outbox

namespace {

// One waiting change per record: a newer one takes the older one's place in
// the line (and a new version, so a send of the older copy that is in
// flight does not remove it).
constexpr std::string_view UPSERT_OUTBOX =
    "INSERT INTO activity_outbox (kind, record_id, payload_json, version, queued_at) "
    "VALUES (?1, ?2, ?3, 1, ?4) ON CONFLICT(kind, record_id) DO UPDATE SET "
    "payload_json = excluded.payload_json, version = version + 1, "
    "queued_at = excluded.queued_at";

}  // namespace

void Store::outbox_put(const std::string& kind, const std::string& record_id,
                       const json::value& payload) {
  outbox_put_many({OutboxPut{kind, record_id, payload}});
}

void Store::outbox_put_many(const std::vector<OutboxPut>& changes) {
  if (changes.empty()) return;
  std::lock_guard lock(mu_);
  auto& db = _db();
  SqliteTransaction tx(db);
  const double now = unix_now();
  for (const auto& c : changes) {
    auto st = db.cached(UPSERT_OUTBOX);
    st.bind_all(c.kind, c.record_id, dump_json_ascii(c.payload), now);
    st.run();
  }
  tx.commit();
}

void Store::outbox_done_many(const std::vector<std::pair<std::int64_t, std::int64_t>>& sent) {
  if (sent.empty()) return;
  std::lock_guard lock(mu_);
  auto& db = _db();
  SqliteTransaction tx(db);
  for (const auto& [seq, version] : sent) {
    auto st = db.cached("DELETE FROM activity_outbox WHERE seq = ?1 AND version = ?2");
    st.bind_all(seq, version);
    st.run();
  }
  tx.commit();
}

std::vector<OutboxEntry> Store::outbox_peek(int limit) {
  std::vector<OutboxEntry> out;
  std::lock_guard lock(mu_);
  auto st = _db().cached(
      "SELECT seq, kind, record_id, payload_json, version FROM activity_outbox "
      "ORDER BY seq LIMIT ?1");
  st.bind(1, static_cast<std::int64_t>(limit));
  while (st.step()) {
    OutboxEntry e;
    e.seq = st.get_int(0);
    e.kind = st.get_text(1);
    e.record_id = st.get_text(2);
    auto parsed = parse_json(st.get_text(3));
    e.payload = parsed ? std::move(*parsed) : json::value(nullptr);
    e.version = st.get_int(4);
    out.push_back(std::move(e));
  }
  return out;
}

bool Store::outbox_done(std::int64_t seq, std::int64_t version) {
  std::lock_guard lock(mu_);
  auto& db = _db();
  auto st = db.cached("DELETE FROM activity_outbox WHERE seq = ?1 AND version = ?2");
  st.bind_all(seq, version);
  st.run();
  return db.changes() > 0;
}

void Store::_outbox(SqliteConnection& db, std::string_view kind, std::string_view record_id,
                    const json::value& payload) {
  auto st = db.cached(UPSERT_OUTBOX);
  st.bind_all(kind, record_id, dump_json_ascii(payload), unix_now());
  st.run();
}

std::optional<json::value> Store::_outbox_thread(SqliteConnection& db,
                                                 const AgentSession& session) {
  // The thread as stored is what goes out, as the hook is told of it.
  const std::string key = thread_key_of(session);
  std::optional<AgentSession> thread = _read_thread(key);
  if (!thread) return std::nullopt;
  json::value payload = to_json(*thread);
  _outbox(db, "chat_thread", key, payload);
  return payload;
}

std::int64_t Store::outbox_size() {
  std::lock_guard lock(mu_);
  auto st = _db().cached("SELECT COUNT(*) FROM activity_outbox");
  return st.step() ? st.get_int(0) : 0;
}

}  // namespace vexmoor
