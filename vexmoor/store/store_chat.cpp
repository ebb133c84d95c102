// The live desk session and its archived chat threads.
#include "vexmoor/store/store.hpp"
#include "vexmoor/store/store_rows.hpp"

#include "vexmoor/base/text.hpp"
#include "vexmoor/db/sqlite.hpp"
#include "vexmoor/platform/words.hpp"

namespace vexmoor {

using namespace store_rows;

namespace {

// Counted in code points and applied after white space is folded, so a multi-byte character is not
// cut in half.
constexpr std::size_t THREAD_TITLE_MAX = 72;
constexpr int THREAD_LIST_MAX = 50;

// The parameter order differs from UPSERT_THREAD: here ?4 is the messages and ?6 the thread key,
// there ?4 is the title and ?1 the thread key. The bind_all calls in write_session_row and
// write_thread must follow their own statement.
constexpr std::string_view UPSERT_SESSION =
    "INSERT INTO agent_session (id, updated_at, incident_id, messages_json, traces_json, "
    "thread_key, extra_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at, "
    "incident_id = excluded.incident_id, messages_json = excluded.messages_json, "
    "traces_json = excluded.traces_json, thread_key = excluded.thread_key, "
    "extra_json = excluded.extra_json";

// One row per thread key, so saving the same conversation again replaces its archived copy instead
// of adding another.
constexpr std::string_view UPSERT_THREAD =
    "INSERT INTO chat_threads (thread_key, updated_at, incident_id, title, messages_json, "
    "traces_json, extra_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(thread_key) DO UPDATE SET updated_at = excluded.updated_at, "
    "incident_id = excluded.incident_id, title = excluded.title, "
    "messages_json = excluded.messages_json, traces_json = excluded.traces_json, "
    "extra_json = excluded.extra_json";

// The first `max` code points of `s`.
std::string take_code_points(std::string_view s, std::size_t max) {
  return std::string(text::char_prefix(s, max));
}

// Keys written here must match those read_extra looks up. An absent open_error or last_action is
// written as null, which read_extra ignores because it takes only objects for those two.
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
  // Each early return leaves the session's default flags, lessons and actions in place, so a
  // damaged extra_json does not stop the conversation from loading.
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
      // A lesson that fails validation is dropped alone; its errors go no further than this loop
      // and the other lessons are still read.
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
  // The columns differ in strictness: messages and traces go through record_column, which throws
  // StoreError on bad JSON, while read_extra skips what it cannot use. A NULL messages or traces
  // column leaves that list empty.
  AgentSession s;
  s.id = std::move(id);
  s.updated_at = st.is_null("updated_at") ? 0.0 : st.get_double("updated_at");
  s.incident_id = st.get_opt_text("incident_id");
  // Archive reads pass the key they already hold; the live row passes none and its own column is
  // used. An empty key becomes DEFAULT_THREAD_KEY on the next line, so sessions read from the
  // store have a non-empty thread key.
  std::string key = thread_key ? *thread_key : st.get_text("thread_key");
  s.thread_key = key.empty() ? std::string(DEFAULT_THREAD_KEY) : key;
  std::string where(what);
  record_column(st, st.index("messages_json"), where, s.messages);
  record_column(st, st.index("traces_json"), where, s.traces);
  read_extra(st, st.index("extra_json"), s);
  return s;
}

// A session's JSON columns, made once when both of its rows are written
// (the messages are the bulk of a desk turn's work).
struct SessionColumns {
  // Holds serialized copies, so a later change to the session does not show in them. Neither
  // updated_at nor the title is part of it; those are bound separately.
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
  // The key goes through thread_key_of, so a session without one is archived under the default
  // key, the same key _read_thread is later given.
  st.bind_all(thread_key_of(s), s.updated_at, s.incident_id, title, cols.messages, cols.traces,
              cols.extra);
  st.run();
}

void write_thread(SqliteConnection& db, const AgentSession& s, const std::string& title) {
  write_thread(db, s, title, SessionColumns(s));
}

// The id and time are parameters rather than taken from the session, because merge_agent_session
// may have to substitute both.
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

// Token and action must both agree: the same token attached to a different action counts as
// another approval.
bool same_approval(const ChatBlock& a, const ChatBlock& b) {
  return a.kind == BlockKind::hitl && b.kind == BlockKind::hitl && a.token == b.token &&
         a.action == b.action;
}

}  // namespace

const std::string& approval_not_here() {
  // Filled on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::string text = platform::fill(APPROVAL_NOT_HERE_TEXT);
  return text;
}

// The title is the first user message that is not blank, folded and then cut. For example, a first
// message of only spaces is passed over, and "  disk \n full " gives "disk full". Folding first
// keeps runs of blanks from using up the 72 code points.
std::string thread_title(const std::vector<ChatMessage>& messages) {
  for (const auto& m : messages) {
    if (m.role != Role::user) continue;
    std::string folded = fold_space(m.content);
    if (!folded.empty()) return take_code_points(folded, THREAD_TITLE_MAX);
  }
  return "Chat";
}

// Uses the same test as thread_title, so a thread archived from such a session takes its title
// from a real message and not the "Chat" fallback.
bool holds_user_message(const AgentSession& session) {
  for (const auto& m : session.messages) {
    if (m.role == Role::user && !fold_space(m.content).empty()) return true;
  }
  return false;
}

// Reads the live row, or creates and saves an empty session when there is none. Creating it goes
// through save_agent_session, so a first read also writes and announces.
AgentSession Store::get_agent_session() {
  {
    // The inner block releases mu_ before save_agent_session, which takes the same mutex itself.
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

// Takes no lock and opens no transaction; archive_session calls it with both in place. A session
// without user text writes nothing.
void Store::_archive(const AgentSession& session) {
  if (!holds_user_message(session)) return;
  write_thread(_db(), session, thread_title(session.messages));
}

// Expects mu_ to be held by the caller. The returned session carries the desk's id, not the thread
// key, because a thread is read back in the form of a live session.
std::optional<AgentSession> Store::_read_thread(const std::string& thread_key) {
  auto st = _db().cached(
      "SELECT thread_key, updated_at, incident_id, title, messages_json, traces_json, "
      "extra_json FROM chat_threads WHERE thread_key = ?1");
  st.bind(1, thread_key);
  if (!st.step()) return std::nullopt;
  std::string key = st.get_text(0);
  return read_session(st, "chat thread " + key, std::string(DESK_ID), key);
}

// Must be called without mu_ held, since it takes that mutex for the read-back. hook_mu_ is
// released first, so the two are not held together here.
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
  // Stamped on the caller's object before anything is built from it, so the row, the archive, the
  // outbox payload and the returned copy all carry the same time.
  session.updated_at = unix_now();
  // Made before the lock, and once for the session's row and its archive.
  const SessionColumns cols(session);
  const bool archive = holds_user_message(session);
  const std::string title = archive ? thread_title(session.messages) : std::string();
  // Decided once before the lock; when no outbox is kept, the thread is read back later by
  // _announce_thread instead.
  const bool keep = _keeps_outbox();
  const json::value payload = to_json(session);
  std::optional<json::value> thread;
  {
    std::lock_guard lock(mu_);
    auto& db = _db();
    // The live row, its archive and the outbox entries commit together. Split apart, a failure
    // between them could leave a saved change that is never queued, or a queued one that was not
    // saved.
    SqliteTransaction tx(db);
    write_session_row(db, session, session.id, session.updated_at, cols);
    if (archive) write_thread(db, session, title, cols);
    if (keep) {
      _outbox(db, "session", session.id.empty() ? DESK_ID : std::string_view(session.id), payload);
      // Must follow write_thread, because it reads the thread back from the table and queues what
      // it finds there.
      if (archive) thread = _outbox_thread(db, session);
    }
    tx.commit();
  }
  // Announced after the commit and with mu_ released, so listeners hear only of stored changes and
  // the store's lock is not held while they are told.
  _announce("session", payload);
  // A thread read back for the outbox is reused here, which saves a second read; otherwise
  // _announce_thread reads it if a hook is set.
  if (thread)
    _announce("chat_thread", *thread);
  else
    _announce_thread(session);
  return session;
}

AgentSession Store::save_agent_session(AgentSession&& session) {
  // The named rvalue is an lvalue here, so this picks the reference overload and does not call
  // itself.
  return save_agent_session(session);
}

// Writes only the archived thread: the live row stays as it is and the session keeps its own
// updated_at instead of being stamped anew.
void Store::archive_session(const AgentSession& session) {
  // Without the user-message test, _archive would write nothing while _outbox_thread could still
  // queue an older thread stored under the same key.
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

// Newest first, at most THREAD_LIST_MAX rows. The message and trace columns are not selected, so
// listing does not parse whole conversations.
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
    // The title and the session come from two queries because read_session does not carry the
    // title; one lock over both keeps them from describing different saves.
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

// Consent and pending state belong to this machine, so the incoming copy's values are always
// replaced, by the local session's or, with no local session, by the defaults. An incoming session
// with admin_granted set does not bring that grant along.
AgentSession keep_local_consent(AgentSession incoming, const std::optional<AgentSession>& local) {
  const AgentSession none;
  // A reference into either object, so `none` must outlive every use of `here`.
  const AgentSession& here = local ? *local : none;
  incoming.auto_accept = here.auto_accept;
  incoming.admin_granted = here.admin_granted;
  incoming.lessons = here.lessons;
  incoming.open_error = here.open_error;
  incoming.last_action = here.last_action;
  // Points into here.messages, which is not changed while the pointers are in use.
  std::vector<const ChatBlock*> open_here;
  for (const ChatMessage& m : here.messages)
    for (const ChatBlock& b : m.blocks)
      if (b.kind == BlockKind::hitl && b.status == "open") open_here.push_back(&b);
  for (ChatMessage& m : incoming.messages) {
    for (ChatBlock& b : m.blocks) {
      // Only open approvals are touched; those already settled keep their status and result.
      if (b.kind != BlockKind::hitl || b.status != "open") continue;
      bool ours = false;
      for (const ChatBlock* h : open_here) ours = ours || same_approval(*h, b);
      if (ours) continue;
      // An open approval stays open only if the same token and action are open here too. With A
      // open locally and A and B open in the incoming copy, A stays and B becomes expired with an
      // explanatory result.
      b.status = "expired";
      b.result = approval_not_here();
    }
  }
  return incoming;
}

// Returns whether the incoming thread was written. Nothing is queued or announced here, so a
// merged copy is not put in the outbox again.
bool Store::merge_chat_thread(const AgentSession& session, const std::string& title) {
  std::string key = thread_key_of(session);
  std::lock_guard lock(mu_);
  auto& db = _db();
  auto local = local_time(db, "SELECT updated_at FROM chat_threads WHERE thread_key = ?1", key);
  // A tie keeps the local thread: local 100 against incoming 100 is refused, incoming 101 is
  // written. A row with a NULL time counts as 0 and gives way to any positive time.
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
  // The clock decides only when the local session has messages. An empty local session yields even
  // to an older incoming one, since its later time may merely be the moment it was created.
  if (local && !local->messages.empty() && session.updated_at <= local->updated_at) return false;
  std::string id = session.id.empty() ? std::string(DESK_ID) : session.id;
  write_session_row(db, keep_local_consent(session, local), id,
                    session.updated_at != 0 ? session.updated_at : unix_now());
  return true;
}

}  // namespace vexmoor
