// The shared value records and their one JSON form.
//
// Every record is a plain struct described with Boost.Describe; conversion to
// and from JSON is written once, generically, over the described fields. A
// record lists its required members in `required_fields`; every other member
// falls back to its default initialiser when absent.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include "vexmoor/base/json_read.hpp"
#include "vexmoor/base/record_check.hpp"

namespace vexmoor {

namespace json = boost::json;

// ---------------------------------------------------------------- vocabularies

BOOST_DEFINE_ENUM_CLASS(Color, green, yellow, red)
BOOST_DEFINE_ENUM_CLASS(IncidentSource, trigger, heartbeat, whats_wrong, chat)
BOOST_DEFINE_ENUM_CLASS(IncidentStatus, investigating, open, resolved, fine, busy, fixed)
BOOST_DEFINE_ENUM_CLASS(Risk, soft, quit, deep)
BOOST_DEFINE_ENUM_CLASS(BlockKind, hitl, tool, term)
BOOST_DEFINE_ENUM_CLASS(TraceKind, tool, retry, warn)
BOOST_DEFINE_ENUM_CLASS(Role, user, assistant, system)

// The word of a vocabulary value, and the value of a word.
template <class E>
std::string_view word(E e) {
  std::string_view out;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (d.value == e) out = d.name;
  });
  return out;
}

template <class E>
std::optional<E> from_word(std::string_view w) {
  std::optional<E> out;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (w == d.name) out = d.value;
  });
  return out;
}

// "green" 0, "yellow" 1, "red" 2.
int color_rank(Color c);

// A new entity id: 12 random lower-case hexadecimal digits (48 random bits).
std::string new_id();

// Now, as seconds since the Unix epoch: the one time form of every record.
double unix_now();

// JSON truthiness as Python reads it: null, false, 0, "" and empty
// containers are false.
bool truthy(const json::value& v);

// ---------------------------------------------------------------- records

struct ProcessSnap {
  std::int64_t pid = 0;
  std::string name;
  double cpu = 0.0;
  std::int64_t rss = 0;
  std::string status;
  bool hung = false;
  static constexpr std::array<std::string_view, 2> required_fields{"pid", "name"};
};
BOOST_DESCRIBE_STRUCT(ProcessSnap, (), (pid, name, cpu, rss, status, hung))

struct Sample {
  double ts = 0.0;
  double cpu = 0.0;
  double ram_percent = 0.0;
  std::int64_t ram_used_bytes = 0;
  std::int64_t ram_total_bytes = 0;
  double disk_percent = 0.0;
  double disk_read_bps = 0.0;
  double disk_write_bps = 0.0;
  double disk_util = 0.0;
  double idle_seconds = 0.0;
  std::vector<std::int64_t> hung_pids;
  std::vector<ProcessSnap> processes;
  json::object extra;
  static constexpr std::array<std::string_view, 6> required_fields{
      "ts", "cpu", "ram_percent", "ram_used_bytes", "ram_total_bytes", "disk_percent"};
};
BOOST_DESCRIBE_STRUCT(Sample, (),
                      (ts, cpu, ram_percent, ram_used_bytes, ram_total_bytes, disk_percent,
                       disk_read_bps, disk_write_bps, disk_util, idle_seconds, hung_pids,
                       processes, extra))
using HealthSnapshot = Sample;

struct ProposedAction {
  std::string action_id;
  json::object args;
  std::string reason;
  Risk risk = Risk::soft;
  static constexpr std::array<std::string_view, 1> required_fields{"action_id"};
};
BOOST_DESCRIBE_STRUCT(ProposedAction, (), (action_id, args, reason, risk))

struct Diagnosis {
  std::string summary;
  Color severity = Color::yellow;
  std::string root_cause;
  bool is_likely_work = false;
  std::optional<std::string> question_if_unsure;
  std::vector<ProposedAction> proposed_actions;
  std::optional<std::string> primary_process;
  std::optional<std::int64_t> primary_pid;
  static constexpr std::array<std::string_view, 2> required_fields{"summary", "root_cause"};
};
BOOST_DESCRIBE_STRUCT(Diagnosis, (),
                      (summary, severity, root_cause, is_likely_work, question_if_unsure,
                       proposed_actions, primary_process, primary_pid))

struct AgentOutput {
  std::string reply;
  std::optional<Diagnosis> diagnosis;
  std::vector<ProposedAction> execute_now;
  bool user_imperative_clear = false;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(AgentOutput, (), (reply, diagnosis, execute_now, user_imperative_clear))

struct ChatBlock {
  BlockKind kind = BlockKind::hitl;
  std::string status;
  std::string title;
  std::string detail;
  std::string token;
  json::object action;
  std::string result;
  std::string command;
  static constexpr std::array<std::string_view, 1> required_fields{"kind"};
};
BOOST_DESCRIBE_STRUCT(ChatBlock, (), (kind, status, title, detail, token, action, result, command))

struct ChatMessage {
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
  std::string action_id;
  json::object args;
  std::int64_t applied_count = 0;
  static constexpr std::array<std::string_view, 3> required_fields{"key", "error", "fix"};
};
BOOST_DESCRIBE_STRUCT(ErrorLesson, (), (key, error, fix, action_id, args, applied_count))

struct FailedAttempt {
  std::string error;
  std::string action_id;
  json::object args;
  static constexpr std::array<std::string_view, 2> required_fields{"error", "action_id"};
};
BOOST_DESCRIBE_STRUCT(FailedAttempt, (), (error, action_id, args))

struct AgentSession {
  std::string id = "desk";
  double updated_at = 0.0;
  std::optional<std::string> incident_id;
  std::string thread_key = "agent-desk";
  std::vector<ChatMessage> messages;
  std::vector<AgentTrace> traces;
  bool auto_accept = false;
  bool admin_granted = false;
  std::vector<ErrorLesson> lessons;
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
  std::optional<std::string> incident_id;
  static constexpr std::array<std::string_view, 3> required_fields{"thread_key", "title",
                                                                   "updated_at"};
};
BOOST_DESCRIBE_STRUCT(ChatThreadSummary, (), (thread_key, title, updated_at, incident_id))

struct Incident {
  std::string id;
  double created_at = 0.0;
  double updated_at = 0.0;
  IncidentSource source = IncidentSource::trigger;
  std::string trigger_kind;
  std::string trigger_detail;
  std::string fingerprint;
  IncidentStatus status = IncidentStatus::investigating;
  Color color = Color::yellow;
  std::string summary;
  std::string severity;
  std::string root_cause;
  bool is_likely_work = false;
  std::optional<std::string> question_if_unsure;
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
  double until_ts = 0.0;
  std::string pattern;
  std::string note;
  static constexpr std::array<std::string_view, 3> required_fields{"id", "until_ts", "pattern"};
};
BOOST_DESCRIBE_STRUCT(Mute, (), (id, until_ts, pattern, note))

struct Settings {
  bool auto_fix_soft = false;
  bool auto_fix_full = false;
  std::int64_t heartbeat_seconds = 480;
  std::string model = "anthropic/claude-sonnet-4";
  bool rich_snapshot = true;
  bool remote_view = false;
  double busy_mute_hours = 2.0;
  std::optional<double> consent_at;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (auto_fix_soft, auto_fix_full, heartbeat_seconds, model, rich_snapshot,
                       remote_view, busy_mute_hours, consent_at))

struct ActionLogRow {
  std::string id;
  double ts = 0.0;
  std::string action_id;
  std::optional<std::string> incident_id;
  std::string source;
  std::string status;
  std::string detail;
  std::string undo_hint;
  static constexpr std::array<std::string_view, 5> required_fields{"id", "ts", "action_id",
                                                                   "source", "status"};
};
BOOST_DESCRIBE_STRUCT(ActionLogRow, (),
                      (id, ts, action_id, incident_id, source, status, detail, undo_hint))

struct Gauges {
  double cpu = 0.0;
  double ram = 0.0;
  double disk = 0.0;
  double disk_busy = 0.0;
  double disk_read_bps = 0.0;
  double disk_write_bps = 0.0;
  static constexpr std::array<std::string_view, 3> required_fields{"cpu", "ram", "disk"};
};
BOOST_DESCRIBE_STRUCT(Gauges, (), (cpu, ram, disk, disk_busy, disk_read_bps, disk_write_bps))

struct HealthBoard {
  Color color = Color::green;
  std::string whats_wrong;
  Gauges gauges;
  std::vector<Incident> open_incidents;
  std::optional<Sample> sample;
  bool investigating = false;
  bool model_ready = false;
  static constexpr std::array<std::string_view, 4> required_fields{"color", "whats_wrong",
                                                                   "gauges", "open_incidents"};
};
BOOST_DESCRIBE_STRUCT(HealthBoard, (),
                      (color, whats_wrong, gauges, open_incidents, sample, investigating,
                       model_ready))

// One process of a minute rollup's top list, as the `top_json` column holds
// it.
struct TopProcess {
  std::int64_t pid = 0;
  std::string name;
  double cpu = 0.0;
  std::int64_t rss = 0;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(TopProcess, (), (pid, name, cpu, rss))

// One minute rollup: the means of a window's samples and the top list of the
// sample that closed it, as the samples table keeps it (a measure stored as
// NULL reads back as NaN).
struct RollupMinute {
  double ts = 0.0;
  double cpu = 0.0;
  double ram_percent = 0.0;
  double ram_used = 0.0;
  double disk_percent = 0.0;
  double disk_read_bps = 0.0;
  double disk_write_bps = 0.0;
  double disk_util = 0.0;
  std::vector<TopProcess> top;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(RollupMinute, (),
                      (ts, cpu, ram_percent, ram_used, disk_percent, disk_read_bps,
                       disk_write_bps, disk_util, top))

VEXMOOR_CHECK_REQUIRED_FIELDS(ProcessSnap);
VEXMOOR_CHECK_REQUIRED_FIELDS(Sample);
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
VEXMOOR_CHECK_REQUIRED_FIELDS(Gauges);
VEXMOOR_CHECK_REQUIRED_FIELDS(HealthBoard);
VEXMOOR_CHECK_REQUIRED_FIELDS(TopProcess);
VEXMOOR_CHECK_REQUIRED_FIELDS(RollupMinute);

// ---------------------------------------------------------------- validation

// One validation failure: where (`loc`, member names and list indexes), what
// (`msg`) and its machine word (`type`), as API clients expect them in 422s.
struct FieldError {
  json::array loc;
  std::string msg;
  std::string type;
};

json::value to_json(const FieldError& e);

class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<FieldError> errors);
  const std::vector<FieldError>& errors() const { return errors_; }
  // The errors as a JSON array, each prefixed with `prefix` in its loc.
  json::array detail(std::string_view prefix = {}) const;

 private:
  std::vector<FieldError> errors_;
};

// ---------------------------------------------------------------- conversion

template <class T>
concept Record = boost::describe::has_describe_members<T>::value;

template <class T>
concept Vocabulary = boost::describe::has_describe_enumerators<T>::value;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
json::value to_json(const T& v);

namespace detail {

template <class T>
json::value value_to_json(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return json::value(v);
  } else if constexpr (std::is_integral_v<T>) {
    return json::value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return json::value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::value(v);
  } else if constexpr (std::is_same_v<T, json::object> || std::is_same_v<T, json::value> ||
                       std::is_same_v<T, json::array>) {
    return json::value(v);
  } else if constexpr (Vocabulary<T>) {
    return json::value(word(v));
  } else if constexpr (is_optional<T>::value) {
    if (!v) return json::value(nullptr);
    return value_to_json(*v);
  } else if constexpr (is_vector<T>::value) {
    json::array a;
    a.reserve(v.size());
    for (const auto& x : v) a.push_back(value_to_json(x));
    return a;
  } else if constexpr (Record<T>) {
    json::object o;
    boost::mp11::mp_for_each<
        boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
      o.emplace(d.name, value_to_json(v.*d.pointer));
    });
    return o;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

struct Path {
  json::array loc;
};

void add_error(std::vector<FieldError>& errs, const json::array& loc, std::string msg,
               std::string type);

template <class E>
std::string vocabulary_message() {
  std::vector<std::string_view> words;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>(
      [&](auto d) { words.push_back(d.name); });
  std::string m = "Input should be ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) m += (i + 1 == words.size()) ? " or " : ", ";
    m += "'";
    m += words[i];
    m += "'";
  }
  return m;
}

template <class T>
void value_from_json(const json::value& j, T& out, json::array& loc,
                     std::vector<FieldError>& errs) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_bool()) return add_error(errs, loc, "Input should be a valid boolean", "bool_type");
    out = j.get_bool();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_int64()) {
      out = static_cast<T>(j.get_int64());
    } else if (j.is_uint64() && j.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<T>(j.get_uint64());
    } else {
      add_error(errs, loc, "Input should be a valid integer", "int_type");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_double()) {
      // A real too large for a double parses as infinity; a record would
      // write it as null and could not read itself back.
      if (!std::isfinite(j.get_double()))
        return add_error(errs, loc, "Input should be a finite number", "finite_number");
      out = static_cast<T>(j.get_double());
    } else if (j.is_int64()) {
      out = static_cast<T>(j.get_int64());
    } else if (j.is_uint64()) {
      out = static_cast<T>(j.get_uint64());
    } else {
      add_error(errs, loc, "Input should be a valid number", "float_type");
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return add_error(errs, loc, "Input should be a valid string", "string_type");
    out = std::string(j.get_string());
  } else if constexpr (std::is_same_v<T, json::value>) {
    out = j;
  } else if constexpr (std::is_same_v<T, json::object>) {
    if (!j.is_object())
      return add_error(errs, loc, "Input should be a valid dictionary", "dict_type");
    out = j.get_object();
  } else if constexpr (std::is_same_v<T, json::array>) {
    if (!j.is_array()) return add_error(errs, loc, "Input should be a valid list", "list_type");
    out = j.get_array();
  } else if constexpr (Vocabulary<T>) {
    std::optional<T> w;
    if (j.is_string()) w = from_word<T>(std::string_view(j.get_string()));
    if (!w) return add_error(errs, loc, vocabulary_message<T>(), "literal_error");
    out = *w;
  } else if constexpr (is_optional<T>::value) {
    if (j.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      std::size_t before = errs.size();
      value_from_json(j, inner, loc, errs);
      if (errs.size() == before) out = std::move(inner);
    }
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) return add_error(errs, loc, "Input should be a valid list", "list_type");
    out.clear();
    const auto& a = j.get_array();
    out.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      typename T::value_type item{};
      loc.push_back(static_cast<std::int64_t>(i));
      value_from_json(a[i], item, loc, errs);
      loc.pop_back();
      out.push_back(std::move(item));
    }
  } else if constexpr (Record<T>) {
    static_assert(required_fields_name_members<T>(),
                  "a required field names no member of the record");
    if (!j.is_object())
      return add_error(errs, loc, "Input should be a valid dictionary", "model_type");
    const auto& o = j.get_object();
    boost::mp11::mp_for_each<
        boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
      loc.push_back(json::string(d.name));
      if (auto it = o.find(d.name); it != o.end()) {
        value_from_json(it->value(), out.*d.pointer, loc, errs);
      } else {
        bool required = false;
        for (auto r : T::required_fields) required = required || r == d.name;
        if (required) add_error(errs, loc, "Field required", "missing");
      }
      loc.pop_back();
    });
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

}  // namespace detail

// A record (or any supported value) in its one JSON form.
template <class T>
json::value to_json(const T& v) {
  return detail::value_to_json(v);
}

template <class T>
json::object to_object(const T& v) {
  return detail::value_to_json(v).as_object();
}

// Builds a record from JSON; throws ValidationError listing every problem.
template <class T>
T from_json(const json::value& j) {
  T out{};
  std::vector<FieldError> errs;
  json::array loc;
  detail::value_from_json(j, out, loc, errs);
  if (!errs.empty()) throw ValidationError(std::move(errs));
  return out;
}

// Same, but reports the problems instead of throwing.
template <class T>
std::optional<T> try_from_json(const json::value& j, std::vector<FieldError>& errors) {
  T out{};
  json::array loc;
  std::size_t before = errors.size();
  detail::value_from_json(j, out, loc, errors);
  if (errors.size() != before) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- JSON text

// Compact JSON text with reals written the way people read them ("1.0",
// "0.25", "1e+16"); non-finite reals become null.
std::string dump_json(const json::value& v);

}  // namespace vexmoor
