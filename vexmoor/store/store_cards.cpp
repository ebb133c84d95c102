// Cards (the incidents table) and the open cards kept in memory.
#include "vexmoor/store/store.hpp"
#include "vexmoor/store/store_rows.hpp"

#include <algorithm>

#include "vexmoor/db/sqlite.hpp"

namespace vexmoor {

using namespace store_rows;

namespace {

// Stores cards, reads them back and keeps the open ones in memory beside the table. A write
// upserts the row under mu_ and then brings the kept list up to date before the lock is released,
// so the list follows the order of the writes. The list is never changed in place: a new vector is
// built and swapped in, and readers go on using the one they hold. When it cannot be brought up to
// date it becomes null, and the next successful open_incidents() fills it again. The upsert leaves
// created_at out of its update part, which is how a card keeps its first creation time.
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

// The column order here and in the two queries below is the one read_incident counts on; a column
// added to one must be added to all three at the same place.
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

// The id breaks ties between equal times, so the order is fixed; _keep_card repeats the same
// ordering in memory.
constexpr std::string_view SELECT_INCIDENTS_OPEN_TEXT =
    "SELECT id, created_at, updated_at, source, trigger_kind, trigger_detail, fingerprint, "
    "status, color, summary, severity, root_cause, is_likely_work, question_if_unsure, "
    "question_answered, proposed_actions_json, primary_process, primary_pid, messages_json, "
    "diagnosis_json FROM incidents WHERE status IN (?1, ?2) ORDER BY created_at DESC, id DESC";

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
  // NULL reads as false, as does 0; any other number is true.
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

// Parameters count from 1 and columns from 0, so each field's number here is one above its number
// in read_incident: the status is parameter 8 and column 7.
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

}  // namespace

namespace store_sql {
const std::string_view SELECT_INCIDENTS_RECENT = SELECT_INCIDENTS_RECENT_TEXT;
const std::string_view SELECT_INCIDENTS_OPEN = SELECT_INCIDENTS_OPEN_TEXT;
}  // namespace store_sql

// Opens no transaction of its own: create_incident wraps it in one, while in merge_incident the
// single statement commits by itself.
void Store::_upsert_incident(const Incident& incident) {
  auto st = _db().cached(UPSERT_INCIDENT);
  bind_incident(st, incident);
  st.run();
}

Incident Store::create_incident(const Incident& incident) {
  const bool keep = _keeps_outbox();
  // Built before the lock is taken, and used for both the outbox and the hook, so the two carry
  // the same record.
  const json::value payload = to_json(incident);
  {
    std::lock_guard lock(mu_);
    auto& db = _db();
    SqliteTransaction tx(db);
    _upsert_incident(incident);
    if (keep) _outbox(db, "incident", incident.id, payload);
    tx.commit();
    // After the commit, so a card whose write was rolled back never shows in the kept list, and
    // still under mu_, so no other write comes between.
    _keep_card(incident);
  }
  _announce("incident", payload);
  return incident;
}

Incident Store::save_incident(Incident& incident) {
  incident.updated_at = unix_now();
  return create_incident(incident);
}

// A named rvalue reference is an lvalue, so this calls the overload above and not itself.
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
  // Only an unknown list is filled here; a known one is already kept current by the writes. mu_ is
  // still held, so no write can slip in between the query and the swap.
  if (!open_incidents_kept()) {
    auto cards = std::make_shared<OpenCards>();
    cards->reserve(out.size());
    for (const Incident& x : out) cards->push_back(std::make_shared<const Incident>(x));
    _set_kept(std::move(cards));
  }
  return out;
}

// Takes kept_mu_ alone and copies one pointer. Code that already holds mu_ may call it; taking mu_
// while holding kept_mu_ would reverse the lock order and risk a deadlock.
std::shared_ptr<const Store::OpenCards> Store::open_incidents_kept() {
  std::lock_guard lock(kept_mu_);
  return kept_;
}

void Store::_set_kept(std::shared_ptr<const OpenCards> cards) {
  std::lock_guard lock(kept_mu_);
  kept_ = std::move(cards);
}

// Rebuilds the whole list from the file. One unreadable row discards all of it, since a partial
// list would pass for a complete one.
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

// Replaces one card in the kept list without querying the others. It catches everything because
// the row is already stored by then: a failure here must not make the write look failed, so the
// list is marked unknown instead.
void Store::_keep_card(const Incident& written) {
  try {
    const std::shared_ptr<const OpenCards> before = open_incidents_kept();
    // Nothing to build on, so the list is read afresh; that read already includes the card just
    // written.
    if (!before) return _keep_open();
    auto next = std::make_shared<OpenCards>();
    next->reserve(before->size() + 1);
    // Copies pointers, not cards; the old version of this card is left out whether it is still
    // open or not.
    for (const auto& c : *before)
      if (c->id != written.id) next->push_back(c);
    if (!is_open_status(written.status)) {
      // A closed card that was in the list makes it shorter, say 2 instead of 3, and the shorter
      // list is swapped in. Equal sizes mean it was not there, and the old list stands.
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
      // Finds the first card that belongs after this one. Among times 30, 20 and 10, a card at 25
      // goes in before 20; at 20 with id "b" it goes before a card at 20 with id "a". With no such
      // card it goes to the end.
      return c->created_at < card->created_at ||
             (c->created_at == card->created_at && c->id < card->id);
    });
    next->insert(at, std::move(card));
    _set_kept(std::move(next));
  } catch (...) {
    _set_kept(nullptr);
  }
}

// Puts nothing into the outbox, so a fetched card is not queued to be sent back.
bool Store::merge_incident(const Incident& incident) {
  std::lock_guard lock(mu_);
  auto local = local_time(_db(), "SELECT updated_at FROM incidents WHERE id = ?1", incident.id);
  // A local time of 100 refuses an incoming 100 and accepts 101; a card without a local row is
  // always written.
  if (local && *local >= incident.updated_at) return false;
  _upsert_incident(incident);
  _keep_card(incident);
  return true;
}

}  // namespace vexmoor
