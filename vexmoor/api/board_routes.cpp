/*
 * Answers the signed-in user's board requests: cards and their answers, card chat, chart history,
 * settings, rules, mutes, the action log and the process table's actions. register_board_routes
 * ties paths to the handlers, which take the user's scope from what the guard recorded on the
 * request and then work through that scope's store or hand the scope to the Runtime. Plain
 * handlers answer straight from the store, while those that need the Runtime are coroutines. A
 * settings change passes settings_range_errors during body validation and merge_settings in the
 * handler before it is stored. Bad input, unknown ids and refusals leave as thrown HTTP errors.
 */
#include "vexmoor/api/board_routes.hpp"
#include "vexmoor/base/models.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iterator>

#include "vexmoor/actions/deny.hpp"
#include "vexmoor/actions/registry.hpp"
#include "vexmoor/agent/text.hpp"
#include "vexmoor/collector/history.hpp"
#include "vexmoor/api/api.hpp"
#include "vexmoor/api/route_handler.hpp"
#include "vexmoor/platform/process.hpp"
#include "vexmoor/runtime/incidents.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

namespace {


// A missing key and a value that is not a string both give an empty string, so callers can compare
// the result with "error" without checking first.
std::string text_member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// Works for any sized range whose elements have a to_json overload; the records keep their order.
json::array to_array(const auto& records) {
  json::array a;
  a.reserve(records.size());
  for (const auto& r : records) a.push_back(to_json(r));
  return a;
}

// The flag picks the broken side: true means the value was under the minimum, false that it was
// over the maximum. The bound itself is an allowed value, as the wording "or equal to" says.
FieldError range_error(const char* field, bool below, const json::value& bound) {
  FieldError e;
  e.loc.emplace_back(field);
  std::string b = dump_json(bound);
  if (below) {
    e.msg = "Input should be greater than or equal to " + b;
    e.type = "greater_than_equal";
  } else {
    e.msg = "Input should be less than or equal to " + b;
    e.type = "less_than_equal";
  }
  return e;
}

// The positive process id of a path, else 422 naming it.
std::int64_t path_pid(std::string_view text) {
  std::int64_t pid = 0;
  // from_chars skips no spaces and accepts no plus sign, and the end check refuses trailing text:
  // "12" passes, "12x" stops early and fails. "-5" parses but fails pid > 0, a number too large
  // for 64 bits sets ec, and anything above 2147483647 is refused by the last test.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec == std::errc() && end == text.data() + text.size() && pid > 0 && pid <= 0x7fffffff)
    return pid;
  FieldError e;
  e.loc.emplace_back("pid");
  e.msg = "Input should be a positive process id";
  e.type = "int_parsing";
  throw server::RequestValidationError(ValidationError({e}).detail("path"));
}

std::string bound_text(double v) {
  // 24.0 reads "24" as the limit is written; 0.25 stays "0.25".
  if (v == static_cast<double>(static_cast<std::int64_t>(v)))
    return std::to_string(static_cast<std::int64_t>(v));
  return dump_json(json::value(v));
}

}  // namespace

// Groups chat messages under a stable key. A card's own fingerprint wins unless it is empty or
// generic; otherwise the key is built from the message's letters and digits, so "Disk full!" maps
// to "disk-full-" and gives "chat:disk-full".
std::string _chat_fingerprint(std::string_view message, const Incident* incident) {
  if (incident && !incident->fingerprint.empty() && !is_generic_fingerprint(incident->fingerprint))
    return incident->fingerprint;
  std::string mapped;
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t start = pos;
    // next_code_point moves pos past one character, so start to pos spans all its bytes and a
    // multi-byte letter is lowered whole.
    char32_t cp = agent::next_code_point(message, pos);
    if (text::is_alnum(cp)) {
      mapped += agent::lower(message.substr(start, pos - start));
    } else {
      mapped += '-';
    }
  }
  std::string slug;
  std::size_t i = 0;
  while (i < mapped.size()) {
    std::size_t j = mapped.find('-', i);
    // With no dash left, the end of the text closes the last piece. Empty pieces, from leading,
    // trailing or doubled dashes, are skipped by j > i, so "a--b-" becomes "a-b".
    if (j == std::string::npos) j = mapped.size();
    if (j > i) {
      if (!slug.empty()) slug += '-';
      slug.append(mapped, i, j - i);
    }
    i = j + 1;
  }
  // Cut after the dashes are collapsed, so runs of punctuation do not use up the length limit.
  slug = std::string(agent::char_prefix(slug, CHAT_SLUG_MAX));
  return "chat:" + (slug.empty() ? std::string("note") : slug);
}

// Longest model name accepted (OpenRouter's are well under 100).
constexpr std::size_t MODEL_NAME_MAX = 200;

// Collects the errors of all fields instead of stopping at the first, so one answer can name
// several. Fields absent from the body are not checked, and an empty result means the limits hold.
std::vector<FieldError> settings_range_errors(const SettingsIn& body) {
  std::vector<FieldError> errs;
  if (body.heartbeat_seconds) {
    if (*body.heartbeat_seconds < HEARTBEAT_MIN_S)
      errs.push_back(range_error("heartbeat_seconds", true, json::value(HEARTBEAT_MIN_S)));
    else if (*body.heartbeat_seconds > HEARTBEAT_MAX_S)
      errs.push_back(range_error("heartbeat_seconds", false, json::value(HEARTBEAT_MAX_S)));
  }
  if (body.busy_mute_hours) {
    double h = *body.busy_mute_hours;
    if (h < BUSY_MUTE_MIN_H) {
      FieldError e = range_error("busy_mute_hours", true, json::value(BUSY_MUTE_MIN_H));
      // Replaces the text range_error built from the JSON form of the bound, so that a whole limit
      // reads without a fraction; the location and type stay.
      e.msg = "Input should be greater than or equal to " + bound_text(BUSY_MUTE_MIN_H);
      errs.push_back(std::move(e));
    } else if (h > BUSY_MUTE_MAX_H) {
      FieldError e = range_error("busy_mute_hours", false, json::value(BUSY_MUTE_MAX_H));
      e.msg = "Input should be less than or equal to " + bound_text(BUSY_MUTE_MAX_H);
      errs.push_back(std::move(e));
    }
  }
  if (body.model) {
    // A model name is an identifier sent to the model server in every
    // request: keep it short and free of control characters.
    const std::string& m = *body.model;
    FieldError e;
    e.loc.emplace_back("model");
    // Counts the name as sent, before merge_settings trims it, so surrounding spaces use up the
    // limit too.
    if (agent::char_count(m) > MODEL_NAME_MAX) {
      e.msg = "String should have at most " + std::to_string(MODEL_NAME_MAX) + " characters";
      e.type = "string_too_long";
      errs.push_back(std::move(e));
    } else {
      std::size_t pos = 0;
      while (pos < m.size()) {
        const char32_t cp = agent::next_code_point(m, pos);
        // Refuses 0x00 to 0x1f, 0x7f and 0x80 to 0x9f. A tab (0x09) fails; a space (0x20) and a
        // no-break space (0xa0) pass.
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
          e.msg = "String should not contain control characters";
          e.type = "string_pattern_mismatch";
          errs.push_back(std::move(e));
          // The error has been moved into the list, so the scan must end here; a name yields at
          // most one error however many control characters it holds.
          break;
        }
      }
    }
  }
  return errs;
}

// Starts from the stored record, so a field the body leaves out keeps its value. It works on a
// copy and writes nothing: a throw leaves the stored settings as they were.
Settings merge_settings(const Settings& stored, const SettingsIn& body) {
  Settings s = stored;
  if (body.auto_fix_soft) {
    // Only the step from off to on needs the confirmation. Sending true while it is already on
    // changes nothing, and false switches it off without asking.
    if (*body.auto_fix_soft && !stored.auto_fix_soft) {
      if (!body.confirm_auto_fix_soft) throw server::HttpError(400, SOFT_NEEDS_DIALOG);
      s.auto_fix_soft = true;
    } else if (!*body.auto_fix_soft) {
      s.auto_fix_soft = false;
    }
  }
  if (body.auto_fix_full) {
    if (*body.auto_fix_full && !stored.auto_fix_full) {
      if (!body.confirm_auto_fix_full) throw server::HttpError(400, FULL_NEEDS_DIALOG);
      s.auto_fix_full = true;
      // Full includes soft. This runs after the soft block, so a body with soft false and a newly
      // confirmed full true ends with both on. Switching full off leaves soft alone.
      s.auto_fix_soft = true;
    } else if (!*body.auto_fix_full) {
      s.auto_fix_full = false;
    }
  }
  if (body.heartbeat_seconds) s.heartbeat_seconds = *body.heartbeat_seconds;
  if (body.rich_snapshot) s.rich_snapshot = *body.rich_snapshot;
  if (body.busy_mute_hours) s.busy_mute_hours = *body.busy_mute_hours;
  if (body.desktop_notifications) s.desktop_notifications = *body.desktop_notifications;
  if (body.model) {
    std::string m(agent::trim(*body.model));
    // A name that is blank after trimming keeps the stored model instead of clearing it.
    if (!m.empty()) s.model = std::move(m);
  }
  // Forced off whatever was stored, so no request can switch it on here.
  s.remote_view = false;
  // The merged record must itself be a valid Settings record.
  return from_json<Settings>(to_json(s));
}

namespace {

using server::HttpError;
using server::Request;
using server::Response;
namespace asio = boost::asio;
// Every handler works in the request's own user's database.
using api::request_scope;

Response list_incidents(Request& r) {
  const UserScope& who = request_scope(r);
  return Response::json(json::object{{"incidents", to_array(who.store->list_incidents(80))}});
}

Response get_incident(Request& r) {
  // The lookup is confined to the request's own user's database; an id not found there answers
  // 404.
  auto card = request_scope(r).store->get_incident(r.param("incident_id"));
  if (!card) throw HttpError(404, UNKNOWN_INCIDENT);
  return Response::json(to_json(*card));
}

asio::awaitable<Response> whats_wrong(Runtime& rt, Request& r) {
  // A copy, not a reference: the coroutine then holds its own share of the database while it is
  // suspended, and still has the scope after args is moved away.
  const UserScope who = request_scope(r);
  InvestigateArgs args;
  args.scope = who;
  args.source = "whats_wrong";
  args.trigger_kind = "manual";
  args.trigger_detail = "User asked what's wrong";
  args.fingerprint = "manual";
  asio::awaitable<Incident> run = rt.cards().investigate(std::move(args));
  // An asio awaitable is move-only and is awaited once, as an rvalue, hence the std::move.
  Incident card = co_await std::move(run);
  // The board is built after the investigation has finished, so it and the card in one answer
  // belong to the same moment.
  co_return Response::json(json::object{{"incident", to_json(card)},
                                        {"board", to_json(rt.health_board(who.store))}});
}

asio::awaitable<Response> card_chat(Runtime& rt, Request& r, ChatIn in) {
  const UserScope who = request_scope(r);
  std::string message(agent::trim(in.message));
  // Checked after trimming, so a message of spaces alone is refused before any card is read or
  // investigation started.
  if (message.empty()) throw HttpError(400, EMPTY_MESSAGE);
  bool imperative = vexmoor::looks_imperative(message);
  std::optional<Incident> card;
  // An id that matches no card is not an error here: card stays empty and the chat goes on without
  // one.
  if (in.incident_id && !in.incident_id->empty())
    card = who.store->get_incident(*in.incident_id);
  InvestigateArgs args;
  args.scope = who;
  args.source = "chat";
  args.trigger_kind = "chat";
  args.trigger_detail = message;
  // Must come before card is moved into args below, since the fingerprint is read through a
  // pointer into it.
  args.fingerprint = _chat_fingerprint(message, card ? &*card : nullptr);
  args.user_message = message;
  args.incident = std::move(card);
  args.chat_imperative = imperative;
  asio::awaitable<Incident> run = rt.cards().investigate(std::move(args));
  Incident result = co_await std::move(run);
  // Asked after the run, so an approval the run left waiting reaches the page in the same answer;
  // with none waiting the field is null.
  std::optional<actions::ActionResult> pending = rt.confirms().pending(who.uid());
  co_return Response::json(
      json::object{{"incident", to_json(result)},
                   {"pending_confirm", pending ? json::value(pending->to_json()) : json::value(nullptr)},
                   {"board", to_json(rt.health_board(who.store))}});
}

asio::awaitable<Response> mark_fine(Runtime& rt, Request& r) {
  const UserScope who = request_scope(r);
  auto card = rt.cards().mark_fine(who, r.param("incident_id"));
  if (!card) throw HttpError(404, UNKNOWN_INCIDENT);
  // The rules are listed after mark_fine has run, so the page gets them as the answer left them.
  co_return Response::json(json::object{{"incident", to_json(*card)},
                                        {"rules", to_array(who.store->list_rules())},
                                        {"done", fine_done(*card)}});
}

asio::awaitable<Response> open_fix_chat(Runtime& rt, Request& r) {
  json::object out = rt.cards().open_fix_chat(request_scope(r), r.param("incident_id"));
  // Every error status becomes a 404 here, with the detail as its text or the unknown-incident
  // text when there is none. run_fix is more selective.
  if (text_member(out, "status") == "error") {
    std::string detail = text_member(out, "detail");
    throw HttpError(404, detail.empty() ? std::string(UNKNOWN_INCIDENT) : detail);
  }
  co_return Response::json(out);
}

asio::awaitable<Response> run_fix(Runtime& rt, Request& r) {
  asio::awaitable<json::object> run =
      rt.cards().fix_incident(request_scope(r), std::string(r.param("incident_id")));
  json::object out = co_await std::move(run);
  // Two details have an HTTP status of their own: 404 for an unknown card, 409 for a fix already
  // running. Any other error goes back as a normal answer whose body carries the status and
  // detail, so callers must read it.
  if (text_member(out, "status") == "error") {
    const std::string detail = text_member(out, "detail");
    if (detail == UNKNOWN_INCIDENT) throw HttpError(404, UNKNOWN_INCIDENT);
    if (detail == FIX_ALREADY_RUNNING) throw HttpError(409, FIX_ALREADY_RUNNING);
  }
  co_return Response::json(out);
}

asio::awaitable<Response> mark_busy(Runtime& rt, Request& r) {
  const UserScope who = request_scope(r);
  auto card = rt.cards().mark_busy(who, r.param("incident_id"));
  if (!card) throw HttpError(404, UNKNOWN_INCIDENT);
  // The mute length in the sentence comes from this user's settings.
  co_return Response::json(json::object{
      {"incident", to_json(*card)},
      {"done", busy_done(*card, who.store->get_settings().busy_mute_hours)}});
}

// Takes "That's fine" or "I'm busy" back: the card is open again.
asio::awaitable<Response> undo_answer(Runtime& rt, Request& r) {
  auto card = rt.cards().undo_answer(request_scope(r), r.param("incident_id"));
  if (!card) throw HttpError(404, UNKNOWN_INCIDENT);
  co_return Response::json(json::object{{"incident", to_json(*card)}, {"done", UNDONE}});
}

// The chart's history: the ring's last minutes, or the minute rollups of
// the range, with this machine's usual values for each hour beside them.
asio::awaitable<Response> history(Runtime& rt, Request& r) {
  const std::optional<std::string> name = r.query("range");
  // An absent parameter is looked up as an empty string; if that finds no range, name still tells
  // a missing parameter from an unknown value, and the two get different errors.
  const auto range = collector::history_range(name.value_or(""));
  if (!range) {
    FieldError e;
    e.loc.emplace_back("range");
    if (name) {
      e.msg = std::string("Input should be ") + std::string(collector::HISTORY_RANGES_TEXT);
      e.type = "literal_error";
    } else {
      e.msg = "Field required";
      e.type = "missing";
    }
    throw server::RequestValidationError(ValidationError({e}).detail("query"));
  }
  const double now = rt.now();
  // The ring belongs to the event loop: read it here, the file on a worker.
  std::vector<collector::HistoryPoint> points;
  if (range->from_ring) points = collector::ring_points(rt.sampling().ring(), *range);
  // Read for ring ranges too, because the hourly baseline comes from these rows in either case.
  // The lambda owns a share of the database, which keeps it alive on the worker.
  auto read = [db = request_scope(r).store, since = now - collector::BASELINE_DAYS * 86400.0] {
    return db->samples_since(since, false);
  };
  const std::vector<RollupMinute> rows = co_await rt.on_worker(read);
  if (!range->from_ring) points = collector::rollup_points(rows, *range, now);
  // The baseline covers the whole asked span and any point outside it. With now 10000 and a span
  // of 3600 the start is 6400; a first point at 6380 moves it to 6380, one at 9000 does not. This
  // relies on the points being in time order.
  const double from = points.empty() ? now - range->span_s : std::min(points.front().ts, now - range->span_s);
  const double to = points.empty() ? now : std::max(points.back().ts, now);
  co_return Response::json(
      collector::history_json(*range, points, collector::same_hour_baseline(rows, from, to)));
}

Response get_settings(Request& r) {
  return Response::json(to_json(request_scope(r).store->get_settings()));
}

Response put_settings(Request& r, SettingsIn in) {
  const std::shared_ptr<Store>& db = request_scope(r).store;
  // The limits were checked when the body was validated. merge_settings may still throw 400 for a
  // missing confirmation, and then nothing is written.
  Settings merged = merge_settings(db->get_settings(), in);
  return Response::json(to_json(db->put_settings(merged)));
}

// Each rule with its sentence and each mute with its subject, in words.
Response list_rules(Request& r) {
  const std::shared_ptr<Store>& db = request_scope(r).store;
  json::array rules, mutes;
  for (const Rule& rule : db->list_rules()) {
    json::object o = to_json(rule).as_object();
    o["sentence"] = rule_sentence(rule);
    rules.push_back(std::move(o));
  }
  // Asks for the mutes active at this moment, so the list depends on when it is read.
  for (const Mute& mute : db->active_mutes(unix_now())) {
    json::object o = to_json(mute).as_object();
    o["subject"] = silence_subject(mute.pattern);
    mutes.push_back(std::move(o));
  }
  return Response::json(json::object{{"rules", std::move(rules)}, {"mutes", std::move(mutes)}});
}

Response delete_rule(Request& r) {
  if (!request_scope(r).store->delete_rule(r.param("rule_id")))
    throw HttpError(404, UNKNOWN_RULE);
  return Response::json(json::object{{"ok", true}});
}

Response delete_mute(Request& r) {
  if (!request_scope(r).store->delete_mute(r.param("mute_id")))
    throw HttpError(404, UNKNOWN_MUTE);
  return Response::json(json::object{{"ok", true}});
}

Response action_log(Request& r) {
  const UserScope& who = request_scope(r);
  return Response::json(json::object{{"rows", to_array(who.store->list_action_log(100))}});
}

Response list_actions(Request& r) {
  return Response::json(json::object{{"actions", actions::public_registry()}});
}

// What no fix may touch is refused at the press, under the name the row
// showed and the one the process has now, rather than asking for an
// approval that the run would refuse. Blocking (it reads the process).
struct ProtectionCheck {
  // Holds values, not references, so the check can run on a worker independently of the request.
  std::int64_t pid;
  std::string shown, action_id;
  std::optional<std::string> operator()() const {
    // Asked as though the user had already approved, so what comes back is a refusal that approval
    // would not lift.
    actions::DenyQuery q{.pid = pid, .name = shown, .action_id = action_id,
                         .user_asked_and_confirmed = true};
    if (auto why = actions::deny_reason(q)) return why;
    // The second pass changes the name only. The pid may belong to another process by now, and the
    // shown name came from the client.
    q.name = platform::process_name(pid);
    // When no current name can be read there is nothing more to compare, and the decision passes
    // to try_execute, which can still deny.
    return q.name.empty() ? std::nullopt : actions::deny_reason(q);
  }
};

// A row's action in the board's process table, under the same consent,
// approval and deny rules as a card's fix: a lower priority runs at once, a
// quit answers an approval (status "need_deep" with its token), which
// POST /api/actions/quit_process/confirm redeems; a process no fix may touch
// is refused with 403 and the reason.
asio::awaitable<Response> process_action(Runtime& rt, Request& r, const ProcessActionIn& in,
                                         std::string action_id) {
  const std::int64_t pid = path_pid(r.param("pid"));
  const UserScope who = request_scope(r);
  // Copies action_id, which is moved into the action further down.
  const ProtectionCheck check{pid, in.name, action_id};
  asio::awaitable<std::optional<std::string>> checked = rt.on_worker(check);
  const std::optional<std::string> refused = co_await std::move(checked);
  if (refused) {
    // Logged before the throw, which ends the handler; try_execute is not reached for a refused
    // process.
    rt.fixes().log(who, action_id, actions::ActionSource::process_table,
                   actions::ActionStatus::denied, std::nullopt, *refused, "");
    throw HttpError(403, *refused);
  }
  ProposedAction action;
  action.action_id = std::move(action_id);
  action.args = json::object{{"pid", pid}, {"name", in.name}};
  TryExecuteArgs args;
  args.scope = who;
  args.source = actions::ActionSource::process_table;
  asio::awaitable<ActionResult> run = rt.try_execute(std::move(action), std::move(args));
  const ActionResult result = co_await std::move(run);
  // The run can deny even after the check above passed. Other statuses, including one that waits
  // for approval, go back in the body.
  if (result.status == actions::ActionStatus::denied) throw HttpError(403, result.detail_text());
  co_return Response::json(result.to_json());
}

asio::awaitable<Response> lower_priority(Runtime& rt, Request& r, ProcessActionIn in) {
  asio::awaitable<Response> run = process_action(rt, r, in, "set_priority");
  // Awaited here, not returned unawaited: process_action holds a reference to in, which lives in
  // this coroutine's frame and must outlast the run.
  co_return co_await std::move(run);
}

asio::awaitable<Response> quit_process(Runtime& rt, Request& r, ProcessActionIn in) {
  asio::awaitable<Response> run = process_action(rt, r, in, "quit_process");
  // Keeps in alive for process_action in the same way as lower_priority.
  co_return co_await std::move(run);
}

}  // namespace

// Takes a getter because the routes are registered before the runtime may exist. Handlers that
// need no Runtime are registered without bind_runtime.
void register_board_routes(server::Router& api, std::function<Runtime&()> runtime) {
  using api::bind_runtime;
  api.get("/api/incidents", list_incidents);
  api.get("/api/incidents/{incident_id}", get_incident);
  api.post("/api/whats-wrong", bind_runtime(runtime, whats_wrong));
  api.post<ChatIn>("/api/chat", bind_runtime(runtime, card_chat));
  api.post("/api/incidents/{incident_id}/fine", bind_runtime(runtime, mark_fine));
  // The path ending in "fix" opens the chat about a fix; "run-fix" is the one that carries it out.
  api.post("/api/incidents/{incident_id}/fix", bind_runtime(runtime, open_fix_chat));
  api.post("/api/incidents/{incident_id}/run-fix", bind_runtime(runtime, run_fix));
  api.post("/api/incidents/{incident_id}/busy", bind_runtime(runtime, mark_busy));
  api.post("/api/incidents/{incident_id}/undo", bind_runtime(runtime, undo_answer));
  api.get("/api/history", bind_runtime(runtime, history));
  api.get("/api/settings", get_settings);
  server::Route& put = api.put<SettingsIn>("/api/settings", put_settings);
  // The limits are part of validating the body (422), after the sign-in guard.
  put.validate = [base = put.validate](Request& r) {
    // The route's own validation runs first: the cast below needs a SettingsIn in body_record and
    // throws std::bad_any_cast without one.
    base(r);
    std::vector<FieldError> errs = settings_range_errors(std::any_cast<SettingsIn&>(r.body_record));
    if (!errs.empty()) throw server::RequestValidationError(ValidationError(errs).detail("body"));
  };
  api.get("/api/rules", list_rules);
  api.del("/api/rules/{rule_id}", delete_rule);
  api.del("/api/mutes/{mute_id}", delete_mute);
  api.get("/api/action-log", action_log);
  api.get("/api/actions", list_actions);
  api.post<ProcessActionIn>("/api/processes/{pid}/lower-priority",
                            bind_runtime(runtime, lower_priority));
  api.post<ProcessActionIn>("/api/processes/{pid}/quit", bind_runtime(runtime, quit_process));
}

}  // namespace vexmoor
