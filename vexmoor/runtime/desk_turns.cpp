/*
 * Runs a user's desk chat turns and the approvals that come out of them. A turn stores what was
 * said, gets an answer from the model or the local plan, folds it into the session with its steps
 * and any waiting approval, then saves and broadcasts. Streaming runs the same turn as a separate
 * task and relays its bus to the reader. A confirmed approval runs on a worker, is written into
 * the chat and starts a hidden follow-up turn. Code that has awaited rereads the session before
 * changing it, and current_ tells which turn may write the desk's shared fields.
 */
#include "vexmoor/runtime/desk_turns.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/diagnosis.hpp"
#include "vexmoor/agent/fix_brief.hpp"
#include "vexmoor/agent/hitl_copy.hpp"
#include "vexmoor/agent/text.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/platform/words.hpp"
#include "vexmoor/runtime/incidents.hpp"
#include "vexmoor/base/on_worker.hpp"
#include "vexmoor/runtime/cards.hpp"
#include "vexmoor/runtime/confirms.hpp"
#include "vexmoor/runtime/desk_delivery.hpp"
#include "vexmoor/runtime/execution.hpp"
#include "vexmoor/runtime/fixes.hpp"
#include "vexmoor/runtime/hosts.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

namespace {

const observability::Logger& log() {
  // A function-local static: the logger is made at the first call, and the language makes that
  // initialisation thread-safe.
  static const observability::Logger l = observability::get_logger("desk");
  return l;
}

std::string demangled(const std::type_info& t) {
  int status = 0;
  // The demangler returns a malloc'ed buffer, or null on failure. The name is copied before the
  // free below, and freeing null does nothing; on failure the mangled name is used.
  char* raw = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && raw) ? raw : t.name();
  std::free(raw);
  // A failure thrown with a nested cause is a wrapper of its own type.
  constexpr std::string_view nested = "std::_Nested_exception<";
  // "std::_Nested_exception<a::B>" loses its 23-character prefix and the closing bracket and
  // becomes "a::B", then "B". A name that still has template arguments is left whole, since the
  // last "::" may lie inside them: "a::B<c::D>" would be cut to "D>".
  if (name.rfind(nested, 0) == 0 && name.back() == '>')
    name = name.substr(nested.size(), name.size() - nested.size() - 1);
  // The last component: "OutOfCredits", not "vexmoor::billing::OutOfCredits".
  if (name.find('<') == std::string::npos)
    if (auto at = name.rfind("::"); at != std::string::npos) name = name.substr(at + 2);
  return name;
}

std::string message_of(const std::exception_ptr& e) {
  try {
    // An exception_ptr can be looked into only by throwing it again. A value that is no
    // std::exception gives an empty text, which callers take as "no message".
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return {};
  }
}

json::value pending_value(const std::optional<json::object>& p) {
  return p ? json::value(*p) : json::value(nullptr);
}

std::string text_of(const json::object& o, std::string_view key) {
  // A missing key and a null both read as empty. Other values that are not strings come back as
  // their JSON text, so the number 5 gives "5".
  auto it = o.find(key);
  if (it == o.end()) return {};
  if (it->value().is_string()) return std::string(it->value().get_string());
  if (it->value().is_null()) return {};
  return dump_json(it->value());
}

// The hidden note after a confirmed command; {status} is replaced.
std::string recover_note(std::string_view status) {
  return "Host command finished with status=" + std::string(status) +
         ". The output is already in the terminal pane. Summarize in a few short sentences. Do "
         "not paste the command output. Do not mention board health, gauges, or color unless "
         "they asked or you found a real problem that matters for this turn. If this failed, do "
         "not stop and do not only apologize. Read the error, decide the next move, and act.";
}

ChatMessage assistant(std::string content, std::vector<ChatBlock> blocks = {}) {
  ChatMessage m;
  m.role = Role::assistant;
  m.content = std::move(content);
  m.blocks = std::move(blocks);
  return m;
}

// {status, token, action, detail} of a result that waits for the user.
json::object pending_of(const actions::ActionResult& r) {
  json::object p{{"status", r.status_word()}};
  // A copy, because operator[] needs an object that is not const. The contains() checks put "" and
  // {} in place of missing keys, so the result has its four keys in every case; set_session_flags
  // relies on the empty token to tell that nothing can be confirmed.
  json::object extras = r.extras;
  p["token"] = extras.contains("token") ? extras["token"] : json::value("");
  p["action"] = extras.contains("action") ? extras["action"] : json::value(json::object{});
  p["detail"] = r.detail_text();
  return p;
}

}  // namespace

std::string admin_blocked_message() {
  const platform::PlatformWords& w = platform::words();
  std::string s(w.admin_refused);
  s += " Press ";
  s += agent::GRANT_ADMIN;
  s += ' ';
  s += agent::GRANT_ADMIN_PLACE;
  s += ". ";
  s += w.admin_prompt_may_appear;
  return s;
}

// ---------------------------------------------------------------- wire form

std::string failure_text(std::exception_ptr failure) {
  // Rethrowing a null exception_ptr is undefined behaviour, so the check has to come first.
  if (!failure) return {};
  std::string kind;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& ex) {
    // typeid on the reference gives the type that was thrown, not std::exception. A
    // std::runtime_error holding "x" ends up as "runtime_error: x".
    kind = demangled(typeid(ex));
  } catch (...) {
    kind = "Exception";  // a thrown value that is no std::exception
  }
  return kind + ": " + message_of(failure);
}

json::object _stream_error_event(std::exception_ptr failure) {
  // The billing failures are tested first because they have codes of their own; whatever is left
  // gets the general code and text.
  if (_contains_exc<billing::OutOfCredits>(failure))
    return {{"type", "error"}, {"code", "out_of_credits"}, {"message", OUT_OF_CREDITS_MESSAGE}};
  if (_contains_exc<billing::BillingDown>(failure))
    return {{"type", "error"}, {"code", "billing_down"}, {"message", BILLING_DOWN_MESSAGE}};
  return {{"type", "error"}, {"code", "error"}, {"message", TURN_FAILED_MESSAGE}};
}

namespace {

// The failed turn's "error" event: the billing failures in their own words,
// anything else by its message.
json::object turn_error_event(std::exception_ptr failure) {
  json::object err = _stream_error_event(failure);
  // The billing texts stay as they are. A general failure shows its own message, or
  // TURN_FAILED_MESSAGE when it has none.
  if (err.at("code") == "error") {
    std::string m = message_of(failure);
    if (!m.empty()) err["message"] = m;
  }
  return err;
}

}  // namespace

std::string ascii_json(const json::value& v) {
  const std::string text = dump_json(v);
  std::string out;
  out.reserve(text.size());
  auto hex = [&out](unsigned u) {
    static const char* digits = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(u >> shift) & 0xF];
  };
  // Non-ASCII bytes occur only inside strings, so escaping them keeps the
  // text valid JSON. Serialised text is valid UTF-8.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence, and the clamp below keeps the read inside
    // the text. For the bytes C3 A9 the length is 2, the lead contributes 3, and (3 << 6) | 0x29
    // is 0xE9.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (i + len > text.size()) len = text.size() - i;
    unsigned cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // JSON escapes hold 16 bits, so higher code points need a surrogate pair. U+1F600 less 0x10000
    // is 0xF600; its upper bits give 0xD83D and its low ten bits 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      hex(0xD800 + (cp >> 10));
      hex(0xDC00 + (cp & 0x3FF));
    } else {
      hex(cp);
    }
    i += len;
  }
  return out;
}

// An empty line ends a server-sent event, so the payload must not contain a raw line break. JSON
// writes those inside strings as escapes.
std::string sse_record(const json::object& event) { return "data: " + ascii_json(event) + "\n\n"; }

// ---------------------------------------------------------------- turn state

struct DeskTurns::TurnState {
  // Its own steps, stream (none for a plain turn), draft and message.
  TurnState(DeskDelivery& desk, UserScope who, std::shared_ptr<StreamBus> bus = nullptr)
      : channel(std::make_shared<TurnChannel>(desk, std::move(who), std::move(bus))) {}
  // Shared, because the model request and the local actions are handed the channel as well.
  std::shared_ptr<TurnChannel> channel;
  // Empty until record_said has run. save_turn_error takes an empty id to mean that this turn has
  // put nothing into the chat.
  std::string user_message_id;
  // Set once reply text has come through the partial-reply callback. agent_chat_events replays the
  // reply when it is still false at the end.
  bool streamed = false;
};

DeskTurns::DeskTurns(DeskTurnsHost& host) : runtime_(host) {}
DeskTurns::~DeskTurns() = default;

std::shared_ptr<DeskTurns::TurnState> DeskTurns::current(const std::string& uid) const {
  // Gives the user's latest begun turn, or null. Callers compare it with their own turn before
  // they touch the desk's shared fields.
  auto it = current_.find(uid);
  return it == current_.end() ? nullptr : it->second;
}

void DeskTurns::begin_turn(const UserScope& who, const std::shared_ptr<TurnState>& turn) {
  const std::string& uid = who.uid();
  // From here on this turn owns the shared fields, and an older one still running fails the
  // current() comparison and leaves them alone. The resets keep the earlier turn's draft and
  // message id from being used for this one.
  current_[uid] = turn;
  runtime_.desk().set_draft_reply(uid, "");
  runtime_.desk().set_turn_assistant_id(uid, std::nullopt);
  runtime_.desk().set_streamed_tokens(uid, false);
}

std::optional<json::object> DeskTurns::pending_json(const UserScope& who) {
  // Reads the confirms anew at each call, so the answer reflects an approval that was added or
  // cleared while a turn ran.
  if (auto p = runtime_.confirms().pending(who.uid())) return pending_of(*p);
  return std::nullopt;
}

Incident DeskTurns::_desk_incident(const UserScope& who,
                                   const std::optional<std::string>& incident_id,
                                   std::string_view text, const AgentSession& s) {
  const std::shared_ptr<Store>& db = who.store;
  // The card asked for comes first, then the session's own, then a new one. An id that no longer
  // finds a card falls through to the next choice instead of failing.
  if (incident_id && !incident_id->empty())
    if (auto card = db->get_incident(*incident_id)) return *card;
  if (s.incident_id && !s.incident_id->empty())
    if (auto card = db->get_incident(*s.incident_id)) return *card;
  Incident card;
  card.id = new_id();
  card.created_at = card.updated_at = runtime_.now();
  card.source = IncidentSource::chat;
  card.trigger_kind = "desk";
  card.trigger_detail = std::string(text);
  // This fingerprint marks the card as the desk's own; file_diagnosis compares it to decide
  // whether a diagnosis belongs on the card.
  card.fingerprint = std::string(DESK_FINGERPRINT);
  card.status = IncidentStatus::open;
  card.color = Color::green;
  card.summary = std::string(DESK_SUMMARY);
  return db->create_incident(card);
}

asio::awaitable<json::object> DeskTurns::agent_chat(ChatTurnArgs args) {
  // The user is fixed before the turn state is made, since the channel keeps its own copy of the
  // scope. A later change of the current user then does not move the turn.
  if (!args.scope) args.scope = runtime_.current_scope();
  auto turn = std::make_shared<TurnState>(runtime_.desk(), *args.scope);
  asio::awaitable<json::object> run = agent_chat_with(std::move(args), std::move(turn));
  co_return co_await std::move(run);
}

asio::awaitable<json::object> DeskTurns::agent_chat_with(ChatTurnArgs args,
                                                         std::shared_ptr<TurnState> turn) {
  if (!args.scope) args.scope = runtime_.current_scope();
  AgentSession s = args.scope->store->get_agent_session();
  // The fresh id gives each turn a billing key of its own. Without a thread key it reads
  // "chat:desk:" followed by that id.
  std::string key = "chat:" + (s.thread_key.empty() ? std::string("desk") : s.thread_key) + ":" + new_id();
  billing::MeterPorts ports = runtime_.cards().meter_ports(args.scope);
  // The lambda is no coroutine itself: it returns the awaitable of run_turn, which takes its
  // arguments by value. The running turn therefore does not depend on the lambda staying alive.
  std::function<asio::awaitable<json::object>(billing::BilledCallPtr)> work =
      [this, a = std::move(args), turn](billing::BilledCallPtr call) {
        return run_turn(a, turn, std::move(call));
      };
  asio::awaitable<json::object> billed =
      billing::run_billed<json::object>(ports, "chat", std::move(key), std::move(work));
  std::exception_ptr failure;
  try {
    co_return co_await std::move(billed);
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached after billing has finished with the failed call. The error is written into the chat
  // and then thrown on, so a plain caller and stream_turn both still see it.
  save_turn_error(*turn, failure);
  std::rethrow_exception(failure);
}

void DeskTurns::save_turn_error(const TurnState& turn, std::exception_ptr failure) {
  // A turn that failed keeps its error in the chat, in its own reply (never
  // an empty one), so a reload shows what happened.
  if (turn.user_message_id.empty()) return;
  std::string text(turn_error_event(failure).at("message").as_string());
  auto db = runtime_.store();
  AgentSession s = db->get_agent_session();
  // Turns true at the turn's own message. A reply counts only behind that point and only with the
  // id its channel holds, so the error cannot land in an earlier turn's answer.
  bool after = false;
  ChatMessage* reply = nullptr;
  for (ChatMessage& m : s.messages) {
    if (m.id == turn.user_message_id) after = true;
    else if (after && m.role == Role::assistant && turn.channel->message_id() == m.id) reply = &m;
  }
  // The turn's message is not in this session, for instance because another chat was opened
  // meanwhile. Nothing is written then.
  if (!after) return;
  if (reply) {
    // Text that already arrived is kept, with the error after an empty line; a blank reply is
    // replaced by the error.
    reply->content = agent::is_blank(reply->content) ? text : reply->content + "\n\n" + text;
  } else {
    // Inserted right behind the turn's own message, not at the end, because a later turn may have
    // added messages. The search finds it, as `after` was set by the same id.
    auto at = std::find_if(s.messages.begin(), s.messages.end(),
                           [&](const ChatMessage& m) { return m.id == turn.user_message_id; });
    s.messages.insert(at + 1, assistant(text));
  }
  db->save_agent_session(s);
  runtime_.broadcast(json::object{{"type", "agent"}, {"session", to_json(s)}});
}

Incident DeskTurns::record_said(const UserScope& who, const ChatTurnArgs& args,
                               TurnState& turn) {
  const std::shared_ptr<Store>& db = who.store;
  AgentSession session = db->get_agent_session();
  ChatMessage said;
  // A hidden turn, such as the follow-up to a command, is stored as a system message, which keeps
  // it apart from what the user typed.
  said.role = args.visible ? Role::user : Role::system;
  said.content = args.text;
  // A ChatMessage has its id from construction, so it can be noted before the message is stored.
  // The rest of the turn finds its place in the chat by this id.
  turn.user_message_id = said.id;
  session.messages.push_back(said);
  // The session as read just above: nothing ran in between.
  Incident card = _desk_incident(who, args.incident_id, args.text, session);
  session.incident_id = card.id;
  // A new message clears the approval held in the confirms. What collect_steps finds there later
  // was therefore set after this point.
  runtime_.confirms().set_pending(who.uid(), std::nullopt);
  db->save_agent_session(session);
  return card;
}

agent::PartialReply DeskTurns::partial_reply_sink(const std::string& uid,
                                                  const std::shared_ptr<TurnState>& turn) {
  // Weak, so that the callback does not keep a finished turn alive; a piece that arrives after the
  // turn is gone is dropped. `this` is a plain pointer, so the DeskTurns object must outlive the
  // callback.
  std::weak_ptr<TurnState> weak = turn;
  return [this, weak, uid](std::string_view piece, std::string_view full) {
    auto t = weak.lock();
    if (!t) return;
    // `full` is the whole reply so far and replaces the draft, while `piece` is the new part and
    // goes out as a delta. note_trace and show_term store this draft with the chat while the turn
    // is still running.
    t->channel->set_draft(std::string(full));
    t->streamed = true;
    // The shared copies are written by the newest turn alone; an overlapped older turn goes on
    // filling its own channel.
    if (current(uid) == t) {
      runtime_.desk().set_draft_reply(uid, std::string(full));
      runtime_.desk().set_streamed_tokens(uid, true);
    }
    // A turn's reply pieces go to its own stream only, never to a newer one.
    if (!piece.empty())
      t->channel->push_stream(json::object{{"type", "delta"}, {"text", std::string(piece)}});
  };
}

asio::awaitable<AgentOutput> DeskTurns::model_turn(const UserScope& who, const ChatTurnArgs& args,
                                                   const Incident& card, bool order,
                                                   std::shared_ptr<TurnState> turn,
                                                   billing::BilledCallPtr call,
                                                   agent::InvestigatorHost& host,
                                                   std::vector<AgentTrace>& recovering) {
  agent::Investigator& inv = runtime_.cards().investigator();
  agent::PartialReply on_partial = partial_reply_sink(who.uid(), turn);
  std::string failure;
  // Up to DESK_ROUNDS attempts. A failure becomes a visible retry step and the next attempt's
  // retry_note; when the attempts run out, the local turn answers.
  for (int attempt = 0; attempt < DESK_ROUNDS; ++attempt) {
    agent::ConverseRequest req;
    req.incident_id = card.id;
    // Loaded again for each attempt, because the tools of a failed one may have changed the chat
    // through show_term or note_trace.
    req.messages = who.store->get_agent_session().messages;
    // The text of a hidden turn is already in the messages as a system entry, so a fixed prompt
    // takes the place of the user's words.
    req.user_message = args.visible ? args.text : std::string(HIDDEN_TURN_PROMPT);
    if (attempt > 0) req.retry_note = failure;
    req.looks_imperative = order;
    req.on_partial = on_partial;
    req.billed = call;
    req.turn = turn->channel;
    // A plain pointer to the host in run_turn's frame. It stays valid because run_turn is
    // suspended until this coroutine ends; `recovering` relies on the same.
    req.host = &host;
    std::exception_ptr err;
    try {
      asio::awaitable<AgentOutput> run = inv.converse(std::move(req));
      co_return co_await std::move(run);
    } catch (...) {
      err = std::current_exception();
    }
    // Asking again cannot cure these two, so they end the turn at once. agent_chat_with then
    // stores them in the chat in their own words.
    if (_contains_exc<billing::OutOfCredits>(err) || _contains_exc<billing::BillingDown>(err))
      std::rethrow_exception(err);
    failure = message_of(err);
    if (failure.empty()) failure = failure_text(err);
    AgentTrace step;
    step.kind = TraceKind::retry;
    step.title = std::string(RECOVERING_TITLE);
    step.detail = failure;
    step.status = "error";
    // Kept outside the channel's list, so retries do not use up its cap and collect_steps can put
    // them first. That is also why the event is pushed by hand here and not by note_trace.
    recovering.push_back(step);
    turn->channel->push_stream(
        json::object{{"type", "trace"}, {"trace", to_json(step)}, {"label", step.title}});
  }
  // Every attempt failed: the local turn answers, saying why.
  asio::awaitable<AgentOutput> run = local_turn(who, args.text, card, order, turn->channel, false);
  AgentOutput local = co_await std::move(run);
  local.reply =
      std::string(agent::trim(std::string(LAST_ATTEMPT_FAILED) + failure + "). " + local.reply));
  co_return local;
}

DeskTurns::TurnSteps DeskTurns::collect_steps(const UserScope& who, TurnState& turn,
                                              std::vector<AgentTrace> recovering) {
  // The steps that carry no turn of their own (an approval confirmed
  // meanwhile) come with the first turn to end.
  TurnSteps out;
  // The order is retries, then the desk's shared steps, then the turn's own. Both take_traces
  // calls empty their lists, so a step is shown by one turn.
  out.steps = std::move(recovering);
  for (AgentTrace& t : runtime_.desk().take_traces(who.uid())) out.steps.push_back(std::move(t));
  for (AgentTrace& t : turn.channel->take_traces()) out.steps.push_back(std::move(t));
  // The cap holds for the joined list as well and cuts from the end: 2 retries, 3 shared and 98
  // own steps make 103, and the last 3 of the turn's own go. The blocks are built afterwards, so
  // they match what is kept.
  if (out.steps.size() > TURN_TRACES_MAX) out.steps.resize(TURN_TRACES_MAX);
  out.blocks = agent::blocks_from_traces(out.steps);
  out.pending = pending_json(who);
  // The approval card comes after the step blocks, so it stands last in the reply.
  if (out.pending) out.blocks.push_back(agent::hitl_block(*out.pending));
  return out;
}

AgentSession DeskTurns::fold_reply(const UserScope& who, const std::shared_ptr<TurnState>& turn,
                                   const std::string& reply, const TurnSteps& steps) {
  const std::string& uid = who.uid();
  // Loaded after the answer, since tools may have written to the chat while the turn awaited it.
  // This function changes the copy without saving it; run_turn has to do that.
  AgentSession session = who.store->get_agent_session();
  session.traces.insert(session.traces.end(), steps.steps.begin(), steps.steps.end());
  // With neither text nor an approval there is nothing to show, so the steps are recorded and no
  // empty message is added.
  if (reply.empty() && !steps.pending) return session;
  // Only an assistant message of this turn (after its own message) is a
  // fold target; earlier turns keep their text.
  std::optional<std::string> target;
  // Set when a step or terminal entry has already started the reply. If that message is found
  // behind the turn's own one, the final text is folded into it; otherwise a new assistant message
  // is added at the end.
  const std::optional<std::string> own = turn->channel->message_id();
  bool after = false;
  for (const ChatMessage& m : session.messages) {
    if (m.id == turn->user_message_id) after = true;
    else if (after && own && m.id == *own && m.role == Role::assistant)
      target = m.id;
  }
  std::string id;
  if (target) {
    id = agent::fold_assistant_reply(session.messages, reply, steps.blocks, target);
  } else {
    session.messages.push_back(assistant(reply, steps.blocks));
    id = session.messages.back().id;
  }
  // The channel learns the final id, so a step noted late goes to the same message. The shared id
  // follows only for the newest turn.
  turn->channel->set_message_id(id);
  if (current(uid) == turn) runtime_.desk().set_turn_assistant_id(uid, id);
  return session;
}

namespace {

// The turn's diagnosis goes onto its card: always onto a real card, onto the
// desk's own card only when the conversation was about a problem.
void file_diagnosis(Store& db, const Incident& card, const std::string& text,
                    const AgentOutput& result) {
  if (!result.diagnosis) return;
  if (card.fingerprint == DESK_FINGERPRINT &&
      !agent::should_file_desk_diagnosis(text, result.diagnosis))
    return;
  // Read again, because actions of this turn may have changed the stored card since `card` was
  // copied. Saving the old copy would undo that; a card that is gone is skipped.
  if (auto stored = db.get_incident(card.id)) {
    Incident c = *stored;
    agent::apply_diagnosis(c, *result.diagnosis);
    db.save_incident(c);
  }
}

// Whether the model was tried and failed, so its credits went back.
bool credits_returned(bool tried_model, const billing::BilledCallPtr& call,
                      const agent::Investigator& inv) {
  if (!tried_model) return false;
  // A tracked call has its own flags. The investigator's flags are the fallback, being shared by
  // the turns that use it. Attempted without success means true; a model that was never reached
  // means false.
  if (call && call->tracked) return call->llm_attempted && !call->llm_ok;
  return inv.llm_attempted() && !inv.llm_ok();
}

}  // namespace

asio::awaitable<json::object> DeskTurns::run_turn(ChatTurnArgs args,
                                                  std::shared_ptr<TurnState> turn,
                                                  billing::BilledCallPtr call) {
  runtime_.remember_loop();
  const UserScope who = args.scope ? *args.scope : runtime_.current_scope();
  const std::string& uid = who.uid();
  // Comes before record_said, so the shared draft and message id are already cleared when this
  // turn's message enters the chat.
  begin_turn(who, turn);
  const std::shared_ptr<Store>& db = who.store;
  Incident card = record_said(who, args, *turn);
  // A hidden turn does not count as an order, whatever its text says.
  const bool order = args.visible && vexmoor::looks_imperative(args.text);

  // The model and its tools as this user chose and sees them; model-free,
  // the local turn, whose actions run on a worker thread.
  agent::Investigator& inv = runtime_.cards().investigator();
  // Owned by this frame until the end of the turn, because model_turn and its requests hold a mere
  // reference to it.
  std::unique_ptr<agent::InvestigatorHost> host = make_agent_host(runtime_.agent_ports(), who);
  std::vector<AgentTrace> recovering;
  const bool tried_model = inv.wants_llm(*host);
  asio::awaitable<AgentOutput> answer =
      tried_model ? model_turn(who, args, card, order, turn, call, *host, recovering)
                  : local_turn(who, args.text, card, order, turn->channel, true);
  AgentOutput result = co_await std::move(answer);
  // Picks up the desk's shared flag too, for reply text that was marked as streamed there. An
  // older turn skips this, as the flag then speaks for a newer one.
  if (current(uid) == turn && !turn->streamed)
    turn->streamed = runtime_.desk().streamed_tokens(uid);

  TurnSteps steps = collect_steps(who, *turn, std::move(recovering));
  std::string reply = agent::sanitize_desk_reply(result.reply);
  // From here a late note_trace would store the cleaned final text, not the last partial draft.
  turn->channel->set_draft(reply);
  if (current(uid) == turn) runtime_.desk().set_draft_reply(uid, reply);
  // There is no co_await between this reload and the save below. A suspension in between would let
  // other work on the loop change the session and then lose that change.
  AgentSession session = fold_reply(who, turn, reply, steps);
  file_diagnosis(*db, card, args.text, result);

  // Each record is made once and shared by the broadcasts and the answer.
  db->save_agent_session(session);
  json::value session_json = to_json(session);
  json::value board_json = to_json(runtime_.health_board(db));
  runtime_.broadcast(who, json::object{{"type", "agent"}, {"session", session_json}});
  runtime_.broadcast(who, json::object{{"type", "board"}, {"board", board_json}});
  // The JSON values are moved here, after the broadcasts have made their copies. `pending` is read
  // again instead of taken from steps.
  co_return json::object{{"session", std::move(session_json)},
                         {"pending", pending_value(pending_json(who))},
                         {"board", std::move(board_json)},
                         {"credits_returned", credits_returned(tried_model, call, inv)}};
}

asio::awaitable<AgentOutput> DeskTurns::local_turn(UserScope who, std::string text,
                                                   Incident card, bool order,
                                                   std::shared_ptr<TurnChannel> channel,
                                                   bool note_steps) {
  // May be empty when there is no sample yet; the planner then gets a null pointer.
  std::optional<Sample> sample = runtime_.latest();
  agent::LocalDeskPlan plan =
      agent::_local_desk_plan(sample ? &*sample : nullptr, text, &card, order,
                              &runtime_.ring());
  std::vector<json::object> results;
  for (const ProposedAction& action : plan.actions) {
    TryExecuteArgs ta;
    ta.incident_id = card.id;
    ta.source = actions::ActionSource::chat;
    ta.chat_imperative = true;
    ta.turn = channel;
    // The scope travels with the action, so it runs for the turn's user even if the current user
    // changes while it is awaited.
    ta.scope = who;
    asio::awaitable<ActionResult> run = runtime_.fixes().try_execute(action, ta);
    ActionResult r = co_await std::move(run);
    json::object rj = r.to_json();
    // True for a turn without a model, false for the fallback after failed model attempts.
    if (note_steps) channel->note_trace(agent::traces_from_result(action.action_id, rj));
    // The first action that needs approval ends the plan, so later ones do not run ahead of the
    // user's answer. Its result is still added and reaches the reply.
    const bool deep = r.status == ActionStatus::need_deep;
    results.push_back(std::move(rj));
    if (deep) break;
  }
  // Taken again after the actions, so the reply describes the state they left and not the one the
  // plan was made from.
  sample = runtime_.latest();
  co_return agent::_local_desk_output(sample ? &*sample : nullptr, text, plan.diagnosis, results,
                                      order);
}

struct DeskTurns::StreamOutcome {
  // Set last, after the result or the failure. relay_stream watches it, and agent_chat_events
  // reads the other fields once it is true.
  bool done = false;
  std::exception_ptr failure;
  json::object result;
  std::shared_ptr<TurnState> turn;
};

// A member coroutine, not a lambda: it outlives the stream that started it.
asio::awaitable<void> DeskTurns::stream_turn(ChatTurnArgs args,
                                             std::shared_ptr<StreamOutcome> outcome,
                                             std::shared_ptr<StreamBus> bus) {
  // Nothing is thrown out of the task: the reader's coroutine finds the failure in the outcome.
  // Outcome and bus are held by shared pointers, so the task can finish after the reader has left.
  try {
    asio::awaitable<json::object> run = agent_chat_with(std::move(args), outcome->turn);
    outcome->result = co_await std::move(run);
  } catch (...) {
    outcome->failure = std::current_exception();
  }
  outcome->done = true;
  // Called after `done` is set, so a reader woken from its wait finds the turn finished.
  bus->wake();
}

namespace {

// The streamed turn's events to its reader, until the reader goes away.
struct EventWriter {
  EventSink sink;
  // Takes the sink's last answer and stays false once the reader is gone. Later emits then do
  // nothing, so a caller has to check it only where it wants to stop early.
  bool reading = true;
  asio::awaitable<void> emit(json::object e) {
    if (!reading) co_return;
    asio::awaitable<bool> w = sink(std::move(e));
    reading = co_await std::move(w);
  }
};

// The reply of a turn that streamed none of it: the session's last message
// when it is the assistant's, else empty.
std::string unstreamed_reply(const json::object& result) {
  // Walks from session to messages to the last entry and gives up with an empty text as soon as a
  // part is missing or has the wrong type. The caller replays nothing in that case.
  const json::value* sess = result.if_contains("session");
  const json::array* msgs = nullptr;
  if (sess && sess->is_object())
    if (const json::value* m = sess->as_object().if_contains("messages")) msgs = m->if_array();
  if (!msgs || msgs->empty() || !msgs->back().is_object()) return {};
  const json::object& last = msgs->back().as_object();
  if (text_of(last, "role") != "assistant") return {};
  return text_of(last, "content");
}

// Replays the reply in two-word pieces, `pace_s` apart.
asio::awaitable<void> replay_reply(EventWriter& out, const std::string& reply, double pace_s,
                                   asio::io_context& loop) {
  asio::steady_timer pause(loop);
  for (const std::string& chunk : agent::iter_reply_chunks(reply, 2)) {
    asio::awaitable<void> sent = out.emit(json::object{{"type", "delta"}, {"text", chunk}});
    co_await std::move(sent);
    if (!out.reading) co_return;
    // A pace of zero or less sends the pieces without a pause. The seconds are converted to the
    // timer's own unit, so 0.05 waits 50 ms.
    if (pace_s > 0) {
      pause.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(pace_s)));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

// After the reply: the credits notice, the approval waiting, then "done"
// with the turn's answer.
asio::awaitable<void> closing_events(EventWriter& out, const json::object& result) {
  // Both the presence and the type are tested, so a missing or false value sends no notice. In the
  // same way a null "pending" below sends no approval event.
  if (const json::value* cr = result.if_contains("credits_returned");
      cr && cr->is_bool() && cr->as_bool()) {
    asio::awaitable<void> sent = out.emit(json::object{
        {"type", "notice"}, {"code", "credits_returned"}, {"message", CREDITS_RETURNED_MESSAGE}});
    co_await std::move(sent);
  }
  if (const json::value* p = result.if_contains("pending"); p && p->is_object()) {
    asio::awaitable<void> sent = out.emit(json::object{{"type", "hitl"}, {"pending", *p}});
    co_await std::move(sent);
  }
  json::object done{{"type", "done"}};
  // Copies the turn's answer beside "type". A key named "type" in the result would overwrite it;
  // run_turn returns session, pending, board and credits_returned.
  for (const auto& kv : result) done[kv.key()] = kv.value();
  asio::awaitable<void> sent = out.emit(std::move(done));
  co_await std::move(sent);
}

// Relays the turn's events from its bus until it is done; false when the
// reader went away (or fell too far behind) first.
asio::awaitable<bool> relay_stream(EventWriter& out, std::shared_ptr<StreamBus> bus,
                                   const bool& done) {
  // `done` refers to the outcome's field, which the turn's task changes while this coroutine
  // waits, so the caller must keep the outcome alive. The 50 ms limit has the conditions checked
  // again even when no event comes.
  while (!done && out.reading && !bus->overflowed()) {
    asio::awaitable<std::optional<json::object>> next = bus->pop_for(std::chrono::milliseconds(50));
    std::optional<json::object> e = co_await std::move(next);
    if (e) {
      asio::awaitable<void> sent = out.emit(std::move(*e));
      co_await std::move(sent);
    }
  }
  // The reader stopped: nothing more is queued for it; the turn goes on.
  if (!out.reading || bus->overflowed()) co_return false;
  // Events may still be queued when `done` turns true. They are sent before the closing events, so
  // the stream keeps its order.
  for (json::object& e : bus->drain()) {
    asio::awaitable<void> sent = out.emit(std::move(e));
    co_await std::move(sent);
  }
  co_return true;
}

}  // namespace


asio::awaitable<void> DeskTurns::agent_chat_events(ChatTurnArgs args, EventSink sink,
                                                   double pace_s) {
  if (!args.scope) args.scope = runtime_.current_scope();
  const UserScope who = *args.scope;
  const std::string uid = who.uid();
  auto bus = std::make_shared<StreamBus>(runtime_.loop().get_executor());
  bus->set_limit(stream_queue_max_);
  // Makes this bus the user's shared stream too, so events that carry no turn of their own also
  // reach this reader.
  runtime_.desk().set_stream_bus(uid, bus);
  runtime_.desk().set_streamed_tokens(uid, false);
  auto release = [this, bus, uid] {
    // A newer stream may have taken the slot meanwhile. Clearing it without the comparison would
    // cut that one off from shared events.
    if (runtime_.desk().stream_bus(uid) == bus) runtime_.desk().set_stream_bus(uid, nullptr);
  };

  EventWriter out{std::move(sink)};
  {
    asio::awaitable<void> first = out.emit(json::object{{"type", "status"}, {"label", THINKING}});
    co_await std::move(first);
  }

  // The turn is a task of its own: a reader that goes away does not end it.
  auto outcome = std::make_shared<StreamOutcome>();
  auto turn = std::make_shared<TurnState>(runtime_.desk(), who, bus);
  // Set before the task is spawned, because stream_turn passes outcome->turn on to
  // agent_chat_with.
  outcome->turn = turn;
  runtime_.spawn("desk-turn", stream_turn(std::move(args), outcome, bus));
  asio::awaitable<bool> relayed = relay_stream(out, bus, outcome->done);
  const bool whole = co_await std::move(relayed);
  release();
  // The reader left or fell behind. The queued events are thrown away, while the turn goes on and
  // stores its reply in the chat.
  if (!whole) {
    bus->drain();
    co_return;
  }

  // The error event closes the stream, with no "done" after it. It is built by the same function
  // that save_turn_error uses for the chat, so both carry the same message.
  if (outcome->failure) {
    asio::awaitable<void> sent = out.emit(turn_error_event(outcome->failure));
    co_await std::move(sent);
    co_return;
  }
  // No text went out as deltas, as with a local answer, so the finished reply is sent in pieces
  // and the reader sees one kind of stream in both cases.
  if (!turn->streamed) {
    const std::string reply = unstreamed_reply(outcome->result);
    if (!reply.empty()) {
      asio::awaitable<void> replay = replay_reply(out, reply, pace_s, runtime_.loop());
      co_await std::move(replay);
      if (!out.reading) co_return;
    }
  }
  asio::awaitable<void> closing = closing_events(out, outcome->result);
  co_await std::move(closing);
}

// ---------------------------------------------------------------- threads

json::object DeskTurns::agent_session_pack(const UserScope& who) {
  AgentSession s = who.store->get_agent_session();
  std::optional<json::object> pending = pending_json(who);
  // The confirms hold nothing, but the stored chat may still show an open approval card. It is
  // rebuilt from there and put back into the confirms; if it cannot be parsed as a result, it is
  // still returned for display.
  if (!pending) {
    if (auto rebuilt = vexmoor::_pending_from_open_hitl(s)) {
      if (auto r = actions::ActionResult::from_json(*rebuilt))
        runtime_.confirms().set_pending(who.uid(), *r);
      pending = rebuilt;
    }
  }
  return json::object{{"session", to_json(s)}, {"pending", pending_value(pending)}};
}

json::object DeskTurns::new_agent_chat(const UserScope& who) {
  const std::shared_ptr<Store>& db = who.store;
  AgentSession s = db->get_agent_session();
  // Archived before the session is replaced below, so the old chat can be opened again.
  db->archive_session(s);
  // An empty chat with no approval waiting already is a new chat, so it is returned as it stands
  // and no second thread is made.
  if (s.messages.empty() && !runtime_.confirms().pending(who.uid())) {
    return json::object{{"session", to_json(s)}, {"pending", nullptr},
                        {"board", to_json(runtime_.health_board(db))}};
  }
  runtime_.confirms().clear(who.uid());
  db->clear_confirms();
  // The result is dropped on purpose: steps left on the shared desk would otherwise turn up in the
  // new chat's first reply.
  runtime_.desk().take_traces(who.uid());
  // Must differ from the old key, since chats are looked up by it and open_agent_chat takes an
  // equal key to mean the current chat.
  std::string key = std::string(THREAD_PREFIX) + new_id();
  while (key == s.thread_key) key = std::string(THREAD_PREFIX) + new_id();
  // Only the key is set, so the auto-accept and admin flags of the old session are not carried
  // over.
  AgentSession fresh;
  fresh.thread_key = key;
  db->save_agent_session(fresh);
  runtime_.broadcast(who, json::object{{"type", "agent"}, {"session", to_json(fresh)}});
  return json::object{{"session", to_json(fresh)}, {"pending", nullptr},
                      {"board", to_json(runtime_.health_board(db))}};
}

json::object DeskTurns::list_agent_chats(const UserScope& who) {
  const std::shared_ptr<Store>& db = who.store;
  AgentSession s = db->get_agent_session();
  // The current chat is archived before the threads are read, so the list can include its latest
  // state.
  db->archive_session(s);
  json::array chats;
  for (const ChatThreadSummary& t : db->list_chat_threads()) chats.push_back(to_json(t));
  return json::object{{"chats", std::move(chats)}, {"current", s.thread_key}};
}

json::object DeskTurns::open_agent_chat(const UserScope& who, std::string_view thread_key) {
  const std::string key(agent::trim(thread_key));
  const std::shared_ptr<Store>& db = who.store;
  AgentSession s = db->get_agent_session();
  db->archive_session(s);
  // The chat is already open: nothing is switched or broadcast, and the pack restores its approval
  // if needed.
  if (s.thread_key == key) {
    json::object pack = agent_session_pack(who);
    pack["board"] = to_json(runtime_.health_board(db));
    return pack;
  }
  std::optional<AgentSession> thread = db->get_chat_thread(key);
  // Thrown before the confirms or the current session are changed, so the open chat stays as it
  // was.
  if (!thread) throw UnknownChat();
  std::optional<json::object> rebuilt = vexmoor::_pending_from_open_hitl(*thread);
  std::optional<actions::ActionResult> p;
  if (rebuilt) p = actions::ActionResult::from_json(*rebuilt);
  // Sets the opened chat's approval, or clears the slot when it has none, so the approval of the
  // chat just left does not stay pending here.
  runtime_.confirms().set_pending(who.uid(), p);
  db->save_agent_session(*thread);
  runtime_.broadcast(who, json::object{{"type", "agent"}, {"session", to_json(*thread)}});
  return json::object{{"session", to_json(*thread)}, {"pending", pending_value(rebuilt)},
                      {"board", to_json(runtime_.health_board(db))}};
}

// ---------------------------------------------------------------- approvals

asio::awaitable<ActionResult> DeskTurns::run_confirmed(UserScope who, ProposedAction action,
                                                       std::optional<std::string> incident_id,
                                                       bool confirmed) {
  TryExecuteArgs a;
  a.scope = std::move(who);
  a.incident_id = std::move(incident_id);
  a.source = actions::ActionSource::confirm;
  a.chat_imperative = true;
  // Tells the executor whether the owner has already agreed to this very action. retry_action
  // passes false for one the owner was not shown.
  a.deep_confirmed = confirmed;
  Fixes* fixes = &runtime_.fixes();
  // The job owns its action and arguments because it runs on a worker thread. The Fixes object is
  // held by pointer and has to outlive the job.
  struct Run {
    Fixes* fixes;
    ProposedAction action;
    TryExecuteArgs args;
    ActionResult operator()() { return fixes->try_execute_here(action, args); }
  };
  asio::awaitable<ActionResult> run = on_worker(runtime_.workers(), Run{fixes, std::move(action), std::move(a)});
  co_return co_await std::move(run);
}

asio::awaitable<json::object> DeskTurns::confirm_action(UserScope who, std::string token) {
  // No co_await stands between this check and the insert, so on the loop a second press of the
  // same button finds the token and is turned away.
  if (inflight_.count(token)) {
    co_return json::object{{"status", "error"}, {"detail", APPROVAL_RUNNING}};
  }
  inflight_.insert(token);
  std::exception_ptr failure;
  json::object out;
  try {
    asio::awaitable<json::object> run = confirmation(std::move(who), token);
    out = co_await std::move(run);
  } catch (...) {
    // Kept so that the erase below runs on success and failure alike; a token left in the set
    // would go on being reported as running.
    failure = std::current_exception();
  }
  inflight_.erase(token);
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

asio::awaitable<json::object> DeskTurns::confirmation(UserScope who, const std::string& token) {
  // 1.
  std::optional<ConfirmPayload> payload = runtime_.confirms().consume(who, token);
  // Returns before anything is run or written, so an unknown or used-up token changes nothing in
  // the chat.
  if (!payload) co_return json::object{{"status", "error"}, {"detail", TOKEN_UNKNOWN}};
  // 2.
  ProposedAction action = payload->item;
  runtime_.remember_loop();
  // 3.
  const bool elevated = is_elevated_action(action);
  // An action without a command has no terminal entry. The hint depends on elevation, since such
  // an action may wait for the system's admin prompt.
  if (!agent::term_command(action).empty())
    runtime_.desk().show_term(who, action, "running", "",
                              elevated ? platform::words().admin_prompt_wait : RUNNING_HINT);
  // 4.
  ActionResult result;
  std::exception_ptr raised;
  try {
    asio::awaitable<ActionResult> run = run_confirmed(who, action, payload->incident_id);
    result = co_await std::move(run);
  } catch (...) {
    raised = std::current_exception();
  }
  // An exception is turned into an error result, so the steps below still close the card and
  // record the outcome. The terminal entry is updated here because it was left at "running".
  if (raised) {
    result = ActionResult::error(failure_text(raised));
    runtime_.desk().show_term(who, action, "error", result.detail_text());
  }
  const std::shared_ptr<Store> db = who.store;
  // 5.
  if (result.status == ActionStatus::need_admin) {
    AgentSession s = db->get_agent_session();
    const std::string detail =
        result.detail_text().empty() ? std::string(NEED_ADMIN_FALLBACK) : result.detail_text();
    agent::patch_hitl(s.messages, token, "resolved", agent::human_command_result(detail));
    json::object pending = pending_of(result);
    s.messages.push_back(assistant(admin_blocked_message(), {agent::hitl_block(pending)}));
    db->save_agent_session(s);
    json::object out = result.to_json();
    out["session"] = to_json(s);
    out["pending"] = pending;
    runtime_.broadcast(who, json::object{{"type", "agent"}, {"session", to_json(s)}});
    co_return out;
  }
  const json::object rj = result.to_json();
  // 6.
  if (payload->incident_id) {
    // Loaded after the action has run, which may have changed the card. Success marks it fixed and
    // green; otherwise status and colour stay, and the card is saved and sent all the same.
    if (auto stored = db->get_incident(*payload->incident_id)) {
      Incident card = *stored;
      if (result.ok()) {
        card.status = IncidentStatus::fixed;
        card.color = Color::green;
      }
      // The outcome goes onto the card only while the desk chat is empty; step 7 writes it to the
      // chat in both cases.
      if (db->get_agent_session().messages.empty())
        card.messages.push_back(assistant(agent::describe_fix_results({rj})));
      db->save_incident(card);
      runtime_.broadcast(who, json::object{{"type", "incident"}, {"incident", to_json(card)}});
    }
  }
  // 7.
  AgentSession s = db->get_agent_session();
  runtime_.confirms().set_pending(who.uid(), std::nullopt);
  // A result without details shows its status word, so the closed card is not left blank.
  const std::string shown =
      result.detail_text().empty() ? std::string(result.status_word()) : result.detail_text();
  agent::patch_hitl(s.messages, token, "resolved", agent::human_command_result(shown));
  s.messages.push_back(assistant(agent::describe_fix_results({rj})));
  db->save_agent_session(s);
  // 8.
  json::object out = rj;
  out["session"] = to_json(s);
  out["pending"] = nullptr;
  runtime_.broadcast(who, json::object{{"type", "agent"}, {"session", to_json(s)}});
  runtime_.broadcast(who, json::object{{"type", "board"}, {"board", to_json(runtime_.health_board(db))}});
  // 9.
  schedule_recover(who, payload->incident_id, std::string(result.status_word()));
  co_return out;
}

void DeskTurns::schedule_recover(UserScope who, std::optional<std::string> incident_id,
                                 std::string status) {
  // Counts follow-ups started, whether or not they succeed. The task is spawned and not awaited,
  // so the answer to the confirmation does not wait for it; the chat is already saved, so the
  // follow-up reads the outcome.
  ++recover_started_;
  runtime_.spawn(std::string(RECOVER_TASK),
             recover_after_action(std::move(who), std::move(incident_id), std::move(status)));
}

asio::awaitable<void> DeskTurns::recover_after_action(UserScope who,
                                                      std::optional<std::string> incident_id,
                                                      std::string status) {
  std::exception_ptr failure;
  try {
    // `false` makes the turn hidden: the note is stored as a system message and not taken as an
    // order. `status` is copied into the note because the failure message below needs it again.
    asio::awaitable<json::object> run =
        agent_chat(ChatTurnArgs{recover_note(status), incident_id, false, who});
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The log gets the failure's type and message, the chat the message alone.
  log().warning("follow-up turn failed: " + failure_text(failure));
  const std::shared_ptr<Store>& db = who.store;
  AgentSession s = db->get_agent_session();
  s.messages.push_back(assistant("The command finished (" + status +
                                 "). I hit a snag continuing: " + message_of(failure)));
  db->save_agent_session(s);
  runtime_.broadcast(who, json::object{{"type", "agent"}, {"session", to_json(s)}});
}

json::object DeskTurns::cancel_confirm(const UserScope& who, const std::string& token) {
  // The action is already running: it can no longer be called off, and its
  // own outcome, not "cancelled", is what the card will show.
  if (inflight_.count(token))
    return json::object{{"status", "error"}, {"detail", APPROVAL_RUNNING}};
  // Consumed before the card is changed; if nothing comes back, the chat is left untouched.
  std::optional<ConfirmPayload> payload = runtime_.confirms().consume(who, token);
  if (!payload) return json::object{{"status", "error"}, {"detail", TOKEN_UNKNOWN}};
  runtime_.confirms().set_pending(who.uid(), std::nullopt);
  const std::shared_ptr<Store>& db = who.store;
  AgentSession s = db->get_agent_session();
  agent::patch_hitl(s.messages, token, "cancelled");
  db->save_agent_session(s);
  return json::object{{"status", "cancelled"}, {"session", to_json(s)}, {"pending", nullptr},
                      {"board", to_json(runtime_.health_board(db))}};
}

namespace {

// The owner was shown this very action (id and arguments): it is the desk's
// last action, or an approval card of the desk chat still waits on it.
bool shown_to_owner(const AgentSession& s, const ProposedAction& action) {
  // Id and arguments must both match: the same action with other arguments was not shown and needs
  // an approval of its own.
  if (s.last_action && s.last_action->action_id == action.action_id &&
      s.last_action->args == action.args)
    return true;
  for (const ChatMessage& m : s.messages) {
    for (const ChatBlock& b : m.blocks) {
      // Cards already resolved or cancelled do not count as consent.
      if (b.kind != BlockKind::hitl || b.status != "open") continue;
      if (text_of(b.action, "id") != action.action_id) continue;
      const json::value* args = b.action.if_contains("args");
      const json::object none;
      // Missing arguments, or ones that are not an object, compare as an empty object, so a card
      // without "args" matches an action without arguments.
      if ((args && args->is_object() ? args->get_object() : none) == action.args) return true;
    }
  }
  return false;
}

}  // namespace

asio::awaitable<json::object> DeskTurns::retry_action(UserScope who, json::object map) {
  // The page may name the action under either key. With neither, the session's last action is
  // meant, and without one there is nothing to retry.
  std::string id = text_of(map, "id");
  if (id.empty()) id = text_of(map, "action_id");
  AgentSession s = who.store->get_agent_session();
  ProposedAction action;
  if (id.empty()) {
    if (!s.last_action) co_return json::object{{"status", "error"}, {"detail", NOTHING_TO_RETRY}};
    action = *s.last_action;
  } else {
    action.action_id = id;
    if (const json::value* a = map.if_contains("args"); a && a->is_object())
      action.args = a->as_object();
    const std::string risk = text_of(map, "risk");
    // A missing or unknown risk word is taken as deep, so leaving it out cannot lower the tier.
    action.risk = risk == "soft" ? Risk::soft : risk == "quit" ? Risk::quit : Risk::deep;
    action.reason = "try again";
  }
  // Anything else the page names is an ordinary request: an approval card
  // where its tier asks for one.
  const bool confirmed = id.empty() || shown_to_owner(s, action);
  asio::awaitable<ActionResult> run = run_confirmed(who, std::move(action), s.incident_id, confirmed);
  ActionResult result = co_await std::move(run);
  co_return finish_desk_result(who, std::move(result));
}

json::object DeskTurns::finish_desk_result(const UserScope& who, ActionResult result) {
  const std::shared_ptr<Store>& db = who.store;
  // Loaded after the action ran, so changes made to the chat meanwhile are kept.
  AgentSession s = db->get_agent_session();
  json::object out = result.to_json();
  const std::string description = agent::describe_fix_results({out});
  // The action waits for the user: the card goes into the chat and the result into the confirms,
  // where pending_json finds it. The board is not sent in this case.
  if (result.status == ActionStatus::need_deep || result.status == ActionStatus::need_admin) {
    json::object pending = pending_of(result);
    s.messages.push_back(assistant(description, {agent::hitl_block(pending)}));
    db->save_agent_session(s);
    runtime_.confirms().set_pending(who.uid(), result);
    out["session"] = to_json(s);
    out["pending"] = pending;
    runtime_.broadcast(who, json::object{{"type", "agent"}, {"session", to_json(s)}});
    return out;
  }
  // A finished action leaves nothing to approve, so an earlier pending entry is cleared too.
  runtime_.confirms().set_pending(who.uid(), std::nullopt);
  s.messages.push_back(assistant(description));
  db->save_agent_session(s);
  out["session"] = to_json(s);
  out["pending"] = nullptr;
  runtime_.broadcast(who, json::object{{"type", "agent"}, {"session", to_json(s)}});
  runtime_.broadcast(who, json::object{{"type", "board"}, {"board", to_json(runtime_.health_board(db))}});
  return out;
}

asio::awaitable<json::object> DeskTurns::set_session_flags(UserScope who,
                                                           std::optional<bool> auto_accept,
                                                           std::optional<bool> admin_granted) {
  const std::shared_ptr<Store> db = who.store;
  AgentSession s = db->get_agent_session();
  // An absent option leaves the flag as stored; a given false switches it off.
  if (auto_accept) s.auto_accept = *auto_accept;
  if (admin_granted) s.admin_granted = *admin_granted;
  // Saved before a waiting action may be confirmed below, so work that reads the session sees the
  // new flags.
  db->save_agent_session(s);
  std::optional<json::object> pending = pending_json(who);
  if (!pending) pending = vexmoor::_pending_from_open_hitl(s);
  if (pending) {
    const std::string token = text_of(*pending, "token");
    const std::string status = text_of(*pending, "status");
    // A flag answers the approval of its own kind: admin_granted settles need_admin, auto_accept
    // settles need_deep. With auto_accept alone, a waiting need_admin stays open. The caller then
    // gets the confirmation's answer in place of the "ok" one.
    if (!token.empty() && ((s.admin_granted && status == "need_admin") ||
                           (s.auto_accept && status == "need_deep"))) {
      asio::awaitable<json::object> run = confirm_action(who, token);
      co_return co_await std::move(run);
    }
  }
  runtime_.broadcast(who, json::object{{"type", "agent"}, {"session", to_json(s)}});
  co_return json::object{{"status", "ok"}, {"detail", ""}, {"session", to_json(s)},
                         {"pending", pending_value(pending)},
                         {"board", to_json(runtime_.health_board(db))}};
}

}  // namespace vexmoor
