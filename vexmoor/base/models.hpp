// The shared value records of cards, chats, fixes and settings, and their
// vocabularies (the sample records are in sample_records.hpp).
//
// Every record is a plain struct described with Boost.Describe; its one JSON
// form is written once, generically, in record_json.hpp. A record lists its
// required members in `required_fields`; every other member falls back to its
// default initialiser when absent.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "vexmoor/base/action_words.hpp"
#include "vexmoor/base/ids.hpp"
#include "vexmoor/base/record_check.hpp"
#include "vexmoor/base/record_json.hpp"
#include "vexmoor/base/sample_records.hpp"

namespace vexmoor {

// ---------------------------------------------------------------- vocabularies

BOOST_DEFINE_ENUM_CLASS(Color, green, yellow, red)
BOOST_DEFINE_ENUM_CLASS(IncidentSource, trigger, heartbeat, whats_wrong, chat)
BOOST_DEFINE_ENUM_CLASS(IncidentStatus, investigating, open, resolved, fine, busy, fixed)
BOOST_DEFINE_ENUM_CLASS(Risk, soft, quit, deep)
BOOST_DEFINE_ENUM_CLASS(BlockKind, hitl, tool, term)
BOOST_DEFINE_ENUM_CLASS(TraceKind, tool, retry, warn)
BOOST_DEFINE_ENUM_CLASS(Role, user, assistant, system)

// "green" 0, "yellow" 1, "red" 2.
int color_rank(Color c);

// ---------------------------------------------------------------- records


struct ProposedAction {
  std::string action_id;
  // Kept as raw JSON, so this type does not check which keys an action takes; an absent "args" is
  // an empty object.
  json::object args;
  std::string reason;
  // An action that states no risk counts as soft, so whoever writes a quit or deep action must say
  // so.
  Risk risk = Risk::soft;
  // These names are plain strings that must match the member names, so renaming a member means
  // changing its string too.
  static constexpr std::array<std::string_view, 1> required_fields{"action_id"};
};
// The JSON form is built from this description, so a new member must be added here as well as to
// the struct.
BOOST_DESCRIBE_STRUCT(ProposedAction, (), (action_id, args, reason, risk))

struct Diagnosis {
  std::string summary;
  // Not required: a diagnosis that leaves it out counts as yellow, the middle rank of color_rank.
  Color severity = Color::yellow;
  std::string root_cause;
  bool is_likely_work = false;
  // No value and an empty string are different states here; test for presence rather than for
  // empty text.
  std::optional<std::string> question_if_unsure;
  std::vector<ProposedAction> proposed_actions;
  std::optional<std::string> primary_process;
  // Absent means that no process was named, whereas a pid of 0 would be a present value.
  std::optional<std::int64_t> primary_pid;
  static constexpr std::array<std::string_view, 2> required_fields{"summary", "root_cause"};
};
BOOST_DESCRIBE_STRUCT(Diagnosis, (),
                      (summary, severity, root_cause, is_likely_work, question_if_unsure,
                       proposed_actions, primary_process, primary_pid))

struct AgentOutput {
  std::string reply;
  // An output can be just a reply; the members that Diagnosis requires matter only when a
  // diagnosis is present.
  std::optional<Diagnosis> diagnosis;
  // Separate from diagnosis->proposed_actions, though it holds the same record type; nothing here
  // keeps the two lists in step.
  std::vector<ProposedAction> execute_now;
  bool user_imperative_clear = false;
  // With nothing required, {} is a complete output: an empty reply, no diagnosis and no actions.
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(AgentOutput, (), (reply, diagnosis, execute_now, user_imperative_clear))

struct ChatBlock {
  // The initialiser serves blocks built in code; JSON must name the kind, since it is listed as
  // required.
  BlockKind kind = BlockKind::hitl;
  // Free text rather than an enum, so the compiler does not catch a misspelt status.
  std::string status;
  std::string title;
  std::string detail;
  std::string token;
  // A raw object, not a ProposedAction, so that record's required member and default risk are not
  // applied to it.
  json::object action;
  std::string result;
  std::string command;
  static constexpr std::array<std::string_view, 1> required_fields{"kind"};
};
BOOST_DESCRIBE_STRUCT(ChatBlock, (), (kind, status, title, detail, token, action, result, command))

struct ChatMessage {
  // The initialiser runs for each message built without an id, so two such messages get different
  // ids, and construction can throw when no random bytes are available. Stored JSON without an
  // "id" gets a new one at each read, so write the id out if it must stay the same.
  std::string id = new_id();
  Role role = Role::user;
  std::string content;
  std::vector<ChatBlock> blocks;
  static constexpr std::array<std::string_view, 2> required_fields{"role", "content"};
};
BOOST_DESCRIBE_STRUCT(ChatMessage, (), (id, role, content, blocks))

struct AgentTrace {
  TraceKind kind = TraceKind::tool;
  std::string title;
  std::string detail;
  std::string status;
  static constexpr std::array<std::string_view, 2> required_fields{"kind", "title"};
};
BOOST_DESCRIBE_STRUCT(AgentTrace, (), (kind, title, detail, status))

struct ErrorLesson {
  std::string key;
  std::string error;
  std::string fix;
  // May be empty in a lesson, whereas FailedAttempt requires it.
  std::string action_id;
  json::object args;
  std::int64_t applied_count = 0;
  static constexpr std::array<std::string_view, 3> required_fields{"key", "error", "fix"};
};
BOOST_DESCRIBE_STRUCT(ErrorLesson, (), (key, error, fix, action_id, args, applied_count))

struct FailedAttempt {
  // Shares error, action_id and args with ErrorLesson, which adds the key, the fix and the count.
  std::string error;
  std::string action_id;
  json::object args;
  static constexpr std::array<std::string_view, 2> required_fields{"error", "action_id"};
};
BOOST_DESCRIBE_STRUCT(FailedAttempt, (), (error, action_id, args))

struct AgentSession {
  // A fixed default, unlike the random one of ChatMessage: sessions built without an id share
  // "desk".
  std::string id = "desk";
  // Seconds since the Unix epoch; 0.0 places a session without a stamp before those stamped with
  // unix_now().
  double updated_at = 0.0;
  std::optional<std::string> incident_id;
  std::string thread_key = "agent-desk";
  std::vector<ChatMessage> messages;
  std::vector<AgentTrace> traces;
  // This and admin_granted start as false, so a stored session that lacks them reads as not
  // granted.
  bool auto_accept = false;
  bool admin_granted = false;
  std::vector<ErrorLesson> lessons;
  // Holds one failed attempt at a time; assigning another replaces it.
  std::optional<FailedAttempt> open_error;
  std::optional<ProposedAction> last_action;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(AgentSession, (),
                      (id, updated_at, incident_id, thread_key, messages, traces, auto_accept,
                       admin_granted, lessons, open_error, last_action))

struct ChatThreadSummary {
  std::string thread_key;
  std::string title;
  double updated_at = 0.0;
  // None when the thread belongs to no incident; AgentSession marks this the same way.
  std::optional<std::string> incident_id;
  static constexpr std::array<std::string_view, 3> required_fields{"thread_key", "title",
                                                                   "updated_at"};
};
BOOST_DESCRIBE_STRUCT(ChatThreadSummary, (), (thread_key, title, updated_at, incident_id))

struct Incident {
  std::string id;
  // Both times are required in JSON, so a stored incident without them does not silently take the
  // default of 0.0, which is 1970.
  double created_at = 0.0;
  double updated_at = 0.0;
  IncidentSource source = IncidentSource::trigger;
  std::string trigger_kind;
  std::string trigger_detail;
  std::string fingerprint;
  IncidentStatus status = IncidentStatus::investigating;
  Color color = Color::yellow;
  // From here to primary_pid, most members repeat those of Diagnosis, and the whole record may
  // also sit in diagnosis below. Nothing in this struct ties the two copies together, so code that
  // changes one has to update the other.
  std::string summary;
  // Text here, but a Color in Diagnosis: it can be empty, and color_rank does not accept it
  // without conversion.
  std::string severity;
  std::string root_cause;
  bool is_likely_work = false;
  std::optional<std::string> question_if_unsure;
  // A separate flag, so the question can stay in place after it has been answered.
  bool question_answered = false;
  std::vector<ProposedAction> proposed_actions;
  std::optional<std::string> primary_process;
  std::optional<std::int64_t> primary_pid;
  std::vector<ChatMessage> messages;
  std::optional<Diagnosis> diagnosis;
  static constexpr std::array<std::string_view, 6> required_fields{
      "id", "created_at", "updated_at", "source", "status", "color"};
};
BOOST_DESCRIBE_STRUCT(Incident, (),
                      (id, created_at, updated_at, source, trigger_kind, trigger_detail,
                       fingerprint, status, color, summary, severity, root_cause, is_likely_work,
                       question_if_unsure, question_answered, proposed_actions, primary_process,
                       primary_pid, messages, diagnosis))

// "investigating" and "open" are the statuses shown on the board.
bool is_open_status(IncidentStatus s);

// Pairs a pattern with a note as Mute does, but records when it was created and has no end time.
struct Rule {
  std::string id;
  double created_at = 0.0;
  std::string pattern;
  std::string note;
  static constexpr std::array<std::string_view, 3> required_fields{"id", "created_at", "pattern"};
};
BOOST_DESCRIBE_STRUCT(Rule, (), (id, created_at, pattern, note))

struct Mute {
  std::string id;
  // A point in time, not a duration: a mute of 2 hours set at 1000 holds 1000 + 2 * 3600 = 8200.
  double until_ts = 0.0;
  std::string pattern;
  std::string note;
  static constexpr std::array<std::string_view, 3> required_fields{"id", "until_ts", "pattern"};
};
BOOST_DESCRIBE_STRUCT(Mute, (), (id, until_ts, pattern, note))

// The answer of the model test: whether the chosen model answers and calls
// tools, and the sentence the page shows. `tested` names the choice it was
// made for (source, address, model), so a changed choice has no test yet.
struct ModelTest {
  // Stored on its own; this struct does not derive it from answers and tools, so whoever fills the
  // record sets all three.
  bool ok = false;
  bool answers = false;
  bool tools = false;
  double seconds = 0.0;
  std::string message;
  std::string tested;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(ModelTest, (), (ok, answers, tools, seconds, message, tested))

struct Settings {
  bool auto_fix_soft = false;
  bool auto_fix_full = false;
  // The same number as config::HEARTBEAT_SECONDS, written out again; changing one does not change
  // the other.
  std::int64_t heartbeat_seconds = 480;
  // Repeats the text of config::DEFAULT_OPENROUTER_MODEL, so the two defaults have to be edited
  // together.
  std::string model = "anthropic/claude-sonnet-4";
  bool rich_snapshot = true;
  bool remote_view = false;
  // Hours as a real number, so 0.5 means 30 minutes.
  double busy_mute_hours = 2.0;
  // A desktop notification when the board opens a yellow or red card.
  bool desktop_notifications = true;
  // Holds a time instead of a flag; no value means that no consent is recorded.
  std::optional<double> consent_at;
  // Where the model comes from: "" (not chosen: the environment's default),
  // "none", "cloud", "openrouter" or "server"; the server's API base. The
  // key lives in a private file beside the database, never here.
  std::string model_source;
  std::string model_base_url;
  // None means that no test is stored, which differs from a stored test whose ok is false.
  std::optional<ModelTest> model_test;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (auto_fix_soft, auto_fix_full, heartbeat_seconds, model, rich_snapshot,
                       remote_view, busy_mute_hours, desktop_notifications, consent_at,
                       model_source, model_base_url, model_test))

struct ActionLogRow {
  std::string id;
  double ts = 0.0;
  std::string action_id;
  // None for an action that belongs to no incident.
  std::optional<std::string> incident_id;
  ActionSource source = ActionSource::trigger;
  // A row built in code whose status was not set reads as an error, not as a success. JSON rows
  // must give both source and status.
  ActionStatus status = ActionStatus::error;
  std::string detail;
  std::string undo_hint;
  static constexpr std::array<std::string_view, 5> required_fields{"id", "ts", "action_id",
                                                                   "source", "status"};
};
BOOST_DESCRIBE_STRUCT(ActionLogRow, (),
                      (id, ts, action_id, incident_id, source, status, detail, undo_hint))

// An open card whose process is no longer running: "python3 has exited".
struct ExitedCard {
  std::string incident_id;
  std::string process;
  // Not required, so 0 stands for an unknown pid here, where Incident uses an empty optional.
  std::int64_t pid = 0;
  std::string text;
  static constexpr std::array<std::string_view, 2> required_fields{"incident_id", "text"};
  // Compares member by member, so a change in the text alone makes two cards unequal.
  bool operator==(const ExitedCard&) const = default;
};
BOOST_DESCRIBE_STRUCT(ExitedCard, (), (incident_id, process, pid, text))

struct HealthBoard {
  Color color = Color::green;
  std::string whats_wrong;
  Gauges gauges;
  // Full incidents with their messages and diagnosis, not summaries, so the board's JSON grows
  // with the chats inside them.
  std::vector<Incident> open_incidents;
  // May be absent, whereas gauges is required; check it before reading.
  std::optional<Sample> sample;
  bool investigating = false;
  bool model_ready = false;
  // The card the line comes from (none on "All quiet.").
  std::optional<std::string> line_incident_id;
  // The triggers whose hold is filling, the nearest to a card first.
  std::vector<Watch> watching;
  // The open cards whose process has exited.
  std::vector<ExitedCard> exited;
  // The remaining members fall back to their defaults, so a board without "model_ready" reads as
  // not ready.
  static constexpr std::array<std::string_view, 4> required_fields{"color", "whats_wrong",
                                                                   "gauges", "open_incidents"};
};
BOOST_DESCRIBE_STRUCT(HealthBoard, (),
                      (color, whats_wrong, gauges, open_incidents, sample, investigating,
                       model_ready, line_incident_id, watching, exited))

VEXMOOR_CHECK_REQUIRED_FIELDS(ProposedAction);
VEXMOOR_CHECK_REQUIRED_FIELDS(Diagnosis);
VEXMOOR_CHECK_REQUIRED_FIELDS(AgentOutput);
VEXMOOR_CHECK_REQUIRED_FIELDS(ChatBlock);
VEXMOOR_CHECK_REQUIRED_FIELDS(ChatMessage);
VEXMOOR_CHECK_REQUIRED_FIELDS(AgentTrace);
VEXMOOR_CHECK_REQUIRED_FIELDS(ErrorLesson);
VEXMOOR_CHECK_REQUIRED_FIELDS(FailedAttempt);
VEXMOOR_CHECK_REQUIRED_FIELDS(AgentSession);
VEXMOOR_CHECK_REQUIRED_FIELDS(ChatThreadSummary);
VEXMOOR_CHECK_REQUIRED_FIELDS(Incident);
VEXMOOR_CHECK_REQUIRED_FIELDS(Rule);
VEXMOOR_CHECK_REQUIRED_FIELDS(Mute);
VEXMOOR_CHECK_REQUIRED_FIELDS(Settings);
VEXMOOR_CHECK_REQUIRED_FIELDS(ActionLogRow);
VEXMOOR_CHECK_REQUIRED_FIELDS(ExitedCard);
VEXMOOR_CHECK_REQUIRED_FIELDS(HealthBoard);
}  // namespace vexmoor
