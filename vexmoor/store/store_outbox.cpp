// The outbox: changes waiting to reach the activity cloud.
#include "vexmoor/store/store.hpp"
#include "vexmoor/store/store_rows.hpp"

#include "vexmoor/db/sqlite.hpp"

namespace vexmoor {

using namespace store_rows;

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
  // A batch of one, so a single put has the same locking and transaction as a list.
  outbox_put_many({OutboxPut{kind, record_id, payload}});
}

// All changes are queued or none are. If a list names the same kind and record twice, the later
// payload stays and the version rises for each.
void Store::outbox_put_many(const std::vector<OutboxPut>& changes) {
  if (changes.empty()) return;
  std::lock_guard lock(mu_);
  auto& db = _db();
  SqliteTransaction tx(db);
  // One time for the whole batch, so its entries share queued_at.
  const double now = unix_now();
  for (const auto& c : changes) {
    auto st = db.cached(UPSERT_OUTBOX);
    st.bind_all(c.kind, c.record_id, dump_json_ascii(c.payload), now);
    st.run();
  }
  tx.commit();
}

// Takes seq and version pairs as handed out by outbox_peek. If entry 7 was peeked at version 1 and
// then replaced, it is now at version 2; deleting (7, 1) matches nothing and the newer payload
// stays queued.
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

// Reads without removing, so an entry is returned again until outbox_done or outbox_done_many
// deletes it. Order is by seq, which a replaced entry keeps. SQLite takes a negative limit as no
// limit.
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
    // An unreadable payload becomes null rather than dropping the entry, so the caller still gets
    // the seq and version needed to remove it.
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
  // Read under the same lock as the DELETE, since another statement on the connection would change
  // the count. False means the entry is gone or has a newer version.
  return db.changes() > 0;
}

// Takes no lock and opens no transaction, so that the entry joins the caller's transaction and
// commits or fails with the record it describes.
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
  // Runs on the connection that has just written the thread, so it sees that row before the
  // commit.
  std::optional<AgentSession> thread = _read_thread(key);
  if (!thread) return std::nullopt;
  json::value payload = to_json(*thread);
  _outbox(db, "chat_thread", key, payload);
  // Handed back so the caller can announce exactly what was queued, after its commit.
  return payload;
}

std::int64_t Store::outbox_size() {
  std::lock_guard lock(mu_);
  auto st = _db().cached("SELECT COUNT(*) FROM activity_outbox");
  return st.step() ? st.get_int(0) : 0;
}

}  // namespace vexmoor
