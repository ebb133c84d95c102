// The board database: one SQLite file per board (the boot file or a user's
// own file) holding minute rollups, cards, rules, mutes, settings, the action
// log, the desk chat session with its archived threads and pending confirm
// tokens.
//
// One connection serves every thread; one (non-recursive) mutex is held for
// each statement and commit, so SQL work is strictly serialised. Writes the
// cloud mirror cares about go into the outbox in the transaction that writes
// their row (while the outbox is wanted), so a committed change is never
// lost before it is sent, and are announced through the activity hook after
// the commit, outside the lock, on the calling thread, so a hook may call
// back into the Store.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vexmoor/base/models.hpp"

namespace vexmoor {

class SqliteConnection;

// A stored row that cannot be read back as its record (a JSON column that is
// not JSON, a value of the wrong type) or a Store used after `close`. SQLite's
// own failures arrive as SqliteError (vexmoor/sqlite.hpp), also a
// std::runtime_error.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called with (kind, payload) after a committed write. Kinds: "incident",
// "rule", "mute", "action_log", "session", "chat_thread"; payloads are the
// records' JSON objects.
using ActivityHook = std::function<void(const std::string& kind, const json::value& payload)>;
// Asked before each such write, outside the lock: true when the change is to
// be kept in the outbox for the activity cloud.
using OutboxWanted = std::function<bool()>;

// The title of a desk thread: the first user message whose content, with runs
// of white space folded to one blank and the ends trimmed, is not empty, cut to
// 72 code points; "Chat" when there is none.
std::string thread_title(const std::vector<ChatMessage>& messages);
// True when one message has the role "user" and content that is not blank.
bool holds_user_message(const AgentSession& session);

inline constexpr std::string_view APPROVAL_NOT_HERE_TEXT =
    "Not run: this approval was not made on {this_computer}.";
// APPROVAL_NOT_HERE_TEXT in this platform's words.
const std::string& approval_not_here();

// A session from the cloud as a merge lays it into this file: the desk
// switches, lessons, open failure and last action are those of this file's
// copy (`local`; the defaults without one), and every approval card that is
// not open here too (same token and action) is closed as "expired". The
// cloud may show another machine's consent; it never grants it here.
AgentSession keep_local_consent(AgentSession incoming, const std::optional<AgentSession>& local);

// JSON text as the database's JSON columns hold it: compact, reals as "1.0",
// every non-ASCII character written as a \u escape.
std::string dump_json_ascii(const json::value& v);

// The statements behind the indexed reads, for query-plan checks.
namespace store_sql {
extern const std::string_view SELECT_INCIDENTS_RECENT;  // ?1 = limit
extern const std::string_view SELECT_INCIDENTS_OPEN;    // ?1, ?2 = the open statuses
extern const std::string_view SELECT_SAMPLES_SINCE;     // ?1 = t
extern const std::string_view DELETE_SAMPLES_BEFORE;    // ?1 = cut-off
}  // namespace store_sql

// A change waiting to reach the activity cloud.
struct OutboxEntry {
  std::int64_t seq = 0;      // place in line, oldest first
  std::string kind;          // the change's kind as announced
  std::string record_id;     // one waiting change per kind and record
  json::value payload;       // null when the stored text is not JSON
  std::int64_t version = 0;  // bumped when a newer change replaces it
};

class Store {
 public:
  // Opens (creating the folder, the file and the schema when missing) and
  // migrates the file, then makes sure every settings row exists.
  explicit Store(const std::filesystem::path& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // An empty function removes the hook; without `keep` (or while it answers
  // false) nothing goes into the outbox. May be called from any thread.
  void set_activity_hook(ActivityHook hook, OutboxWanted keep = {});
  // Closes the connection once operations in flight have finished; later
  // calls throw StoreError. Closing twice is harmless.
  void close();
  bool is_closed();
  // Empties every table, then restores the default settings.
  void wipe();

  // ------------------------------------------------------------ settings
  Settings get_settings();
  // Stores every field (`remote_view` always false) and returns the read-back.
  Settings put_settings(const Settings& settings);
  // Changes with every write of the settings (put and wipe), so a reader
  // may keep what it made of them until it moves.
  std::uint64_t settings_version() const { return settings_version_.load(); }

  // ------------------------------------------------------------ rollups
  // Inserts one minute rollup and, in the same transaction, deletes rows
  // older than its ts - BASELINE_DAYS days.
  void insert_rollup(const RollupMinute& minute);
  // Rows with ts >= t, oldest first, with `top` read from `top_json`: empty
  // when NULL or not a JSON list, entries that are not top processes left
  // out (and not read at all without `with_top`). A NULL measure reads as NaN.
  std::vector<RollupMinute> samples_since(double t, bool with_top = true);

  // ------------------------------------------------------------ incidents
  Incident create_incident(const Incident& incident);
  // Sets `incident.updated_at` to now (the caller's record changes), upserts
  // keeping the first created_at, announces "incident".
  Incident save_incident(Incident& incident);
  Incident save_incident(Incident&& incident);
  std::optional<Incident> get_incident(const std::string& id);
  // Newest first by created_at.
  std::vector<Incident> list_incidents(int limit = 80);
  // Status "investigating" or "open", newest first (equal times by id,
  // descending), no limit.
  std::vector<Incident> open_incidents();
  // The same list kept in memory: every write to the cards brings it up to
  // date under the lock the write holds, so reading it never waits for SQL
  // work (the board is answered from it). None when it is not known (a card
  // that could not be read back, a closed file); open_incidents() then
  // takes it up again.
  using OpenCards = std::vector<std::shared_ptr<const Incident>>;
  std::shared_ptr<const OpenCards> open_incidents_kept();

  // ------------------------------------------------------------ rules, mutes
  Rule add_rule(const std::string& pattern, const std::string& note = "");
  std::vector<Rule> list_rules();
  bool delete_rule(const std::string& id);
  Mute add_mute(const std::string& pattern, double until_ts, const std::string& note = "");
  // until_ts > now, soonest end first; `now` 0 means the wall clock.
  std::vector<Mute> active_mutes(double now = 0);
  bool delete_mute(const std::string& id);

  // ------------------------------------------------------------ action log
  ActionLogRow log_action(const std::string& action_id, ActionSource source, ActionStatus status,
                          const std::optional<std::string>& incident_id = std::nullopt,
                          const std::string& detail = "", const std::string& undo_hint = "");
  // Newest first.
  std::vector<ActionLogRow> list_action_log(int limit = 100);

  // ------------------------------------------------------------ desk session
  // The live "desk" session; created, stored and announced when missing.
  AgentSession get_agent_session();
  // Sets `session.updated_at` to now; writes the session row and its archived
  // thread in one transaction; announces "session" (and "chat_thread" when
  // the session holds a user message).
  AgentSession save_agent_session(AgentSession& session);
  AgentSession save_agent_session(AgentSession&& session);
  // Archives without touching updated_at; announces "chat_thread".
  void archive_session(const AgentSession& session);
  // The 50 most recently updated threads, newest first.
  std::vector<ChatThreadSummary> list_chat_threads();
  // The archived thread as a session with id "desk", or none.
  std::optional<AgentSession> get_chat_thread(const std::string& thread_key);
  // {thread_key, updated_at, incident_id, title, session} or none.
  std::optional<json::object> dump_chat_thread(const std::string& thread_key);

  // ------------------------------------------------------------ confirm tokens
  void put_confirm(const std::string& token, const json::object& payload);
  // Removes the token and returns its payload with `expires` as a number;
  // none when unknown or unreadable (the token is gone either way). Does not
  // compare `expires` with the clock.
  std::optional<json::object> pop_confirm(const std::string& token);
  void clear_confirms();

  // ------------------------------------------------------------ merges
  // Lay a record fetched from the cloud into the file when it is newer than
  // the local copy (local wins ties). Compare and write under one hold of the
  // lock; nothing is announced.
  bool merge_incident(const Incident& incident);
  bool merge_action_log(const ActionLogRow& row);
  bool merge_rule(const Rule& rule);
  bool merge_mute(const Mute& mute);
  // A merged session keeps this file's consent (see keep_local_consent).
  bool merge_chat_thread(const AgentSession& session, const std::string& title = "");
  bool merge_agent_session(const AgentSession& session);

  // ------------------------------------------------------------ outbox
  // Changes that still have to reach the activity cloud, kept by the writes
  // above (kind as announced; record id: the record's id, the thread key
  // or "agent-desk" for a chat thread, the session's id or "desk" for the
  // desk session). Putting a change of a record that is already waiting
  // replaces the waiting copy in its place in line. `outbox_done` removes an entry only while it still holds
  // the version that was sent; true when removed.
  void outbox_put(const std::string& kind, const std::string& record_id,
                  const json::value& payload);
  // Several, in order, in one transaction.
  struct OutboxPut {
    std::string kind;
    std::string record_id;
    json::value payload;
  };
  void outbox_put_many(const std::vector<OutboxPut>& changes);
  // Removes each (seq, version) as outbox_done does, in one transaction.
  void outbox_done_many(const std::vector<std::pair<std::int64_t, std::int64_t>>& sent);
  std::vector<OutboxEntry> outbox_peek(int limit);
  bool outbox_done(std::int64_t seq, std::int64_t version);
  std::int64_t outbox_size();

 private:
  SqliteConnection& _db();  // requires mu_ held; throws StoreError when closed
  void _ensure_settings();  // requires mu_ held
  void _upsert_incident(const Incident& incident);                          // requires mu_ held
  void _archive(const AgentSession& session);                               // requires mu_ held
  std::optional<AgentSession> _read_thread(const std::string& thread_key);  // requires mu_
  void _announce_thread(const AgentSession& session);
  bool _keeps_outbox();
  // Puts one change into the outbox; requires mu_ held, inside the write's
  // transaction.
  void _outbox(SqliteConnection& db, std::string_view kind, std::string_view record_id,
               const json::value& payload);
  // The session's archived thread read back and put into the outbox; none
  // when it is not stored. Requires mu_ held, inside the write's transaction.
  std::optional<json::value> _outbox_thread(SqliteConnection& db, const AgentSession& session);
  void _announce(const std::string& kind, const json::value& payload);
  void _keep_open();                        // requires mu_ held
  void _keep_card(const Incident& written);  // requires mu_ held, after the write
  void _set_kept(std::shared_ptr<const OpenCards> cards);

  std::filesystem::path path_;
  std::mutex mu_;
  std::atomic<std::uint64_t> settings_version_{0};
  std::unique_ptr<SqliteConnection> db_;
  std::mutex hook_mu_;
  ActivityHook hook_;
  OutboxWanted keep_;
  // Taken alone by readers; writers hold mu_ first.
  std::mutex kept_mu_;
  std::shared_ptr<const OpenCards> kept_;
};

}  // namespace vexmoor
