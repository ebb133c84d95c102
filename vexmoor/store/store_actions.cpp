// The action log and the merging of its rows from the cloud.
#include "vexmoor/store/store.hpp"
#include "vexmoor/store/store_rows.hpp"

#include "vexmoor/db/sqlite.hpp"

namespace vexmoor {

using namespace store_rows;

namespace {

// Writes new action log rows, lists them, and merges rows that come from elsewhere. Both reads and
// writes use one column order, counted from 0 when reading and from 1 when binding, so a change to
// a column list must be carried into the calls beside it. A locally logged action goes through the
// outbox and the hook; a merged row touches neither.
ActionLogRow read_action(const SqliteStatement& st) {
  ActionLogRow r;
  r.id = st.get_text(0);
  r.ts = st.get_double(1);
  r.action_id = st.get_text(2);
  r.incident_id = st.get_opt_text(3);
  const std::string what = "action log row " + r.id;
  r.source = word_column<ActionSource>(st, 4, "source", what);
  r.status = word_column<ActionStatus>(st, 5, "status", what);
  r.detail = st.get_text(6);
  r.undo_hint = st.get_text(7);
  return r;
}

}  // namespace

ActionLogRow Store::log_action(const std::string& action_id, ActionSource source,
                               ActionStatus status,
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
  // Asked before mu_ is taken, because the function behind it is the caller's own and mu_ is not
  // recursive.
  const bool keep = _keeps_outbox();
  const json::value payload = to_json(r);
  {
    std::lock_guard lock(mu_);
    auto& db = _db();
    SqliteTransaction tx(db);
    auto st = db.cached(
        "INSERT INTO action_log (id, ts, action_id, incident_id, source, status, detail, "
        "undo_hint) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    st.bind_all(r.id, r.ts, r.action_id, r.incident_id, word(r.source), word(r.status), r.detail,
                r.undo_hint);
    st.run();
    // Inside the row's transaction, so the row and its outbox entry are stored together or not at
    // all.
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
  // SQLite takes a negative limit as no limit; 0 gives an empty list.
  st.bind(1, limit);
  while (st.step()) out.push_back(read_action(st));
  return out;
}

bool Store::merge_action_log(const ActionLogRow& row) {
  std::lock_guard lock(mu_);
  auto& db = _db();
  auto local = local_time(db, "SELECT ts FROM action_log WHERE id = ?1", row.id);
  // With a local ts of 100, a row at 100 is refused and one at 101 replaces every column. An
  // unknown id is inserted.
  if (local && *local >= row.ts) return false;
  auto st = db.cached(
      "INSERT OR REPLACE INTO action_log (id, ts, action_id, incident_id, source, status, "
      "detail, undo_hint) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  st.bind_all(row.id, row.ts, row.action_id, row.incident_id, word(row.source), word(row.status),
              row.detail, row.undo_hint);
  st.run();
  return true;
}

}  // namespace vexmoor
