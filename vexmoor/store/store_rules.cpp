// Rules and mutes: the owner's standing answers about what is fine.
#include "vexmoor/store/store.hpp"
#include "vexmoor/store/store_rows.hpp"

#include "vexmoor/db/sqlite.hpp"

namespace vexmoor {

using namespace store_rows;

namespace {

// One row by id; whether there was one.
bool delete_row(SqliteConnection& db, const char* sql, const std::string& id) {
  auto st = db.cached(sql);
  st.bind(1, id);
  st.run();
  return db.changes() > 0;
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

}  // namespace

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
  return delete_row(_db(), "DELETE FROM rules WHERE id = ?1", id);
}

bool Store::delete_mute(const std::string& id) {
  std::lock_guard lock(mu_);
  return delete_row(_db(), "DELETE FROM mutes WHERE id = ?1", id);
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

}  // namespace vexmoor
