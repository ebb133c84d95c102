/*
 * Carries what an agent run produces to the places that show or keep it: steps into a capped list,
 * drafts and terminal entries into the user's stored chat, events onto a stream bus, the saved
 * session out through the hub. The state lives either in a per-user Desk record or in a
 * TurnChannel that belongs to one turn and borrows the desk's store and bus helpers. Both pass the
 * assistant message's id along: a write takes the last known id, and its result is kept for the
 * next write. Their mutexes guard the in-memory fields and are released before store, bus or hub
 * is used.
 */
#include "vexmoor/runtime/desk_delivery.hpp"

#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/hitl_copy.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

DeskDelivery::DeskDelivery(asio::io_context& loop, ScopeRef current, LiveHub& hub)
    : loop_(loop), current_(std::move(current)), hub_(hub) {}

// The scope is asked for at each call, so the forms without a user follow a change of the current
// user.
std::string DeskDelivery::uid_now() const { return current_().uid(); }

namespace {

// One user's shared desk fields, as the sink of a run without a turn.
class UserDeskSink final : public agent::TurnSink {
 public:
  UserDeskSink(DeskDelivery& desk, UserScope who) : desk_(desk), who_(std::move(who)) {}
  void note_trace(const AgentTrace& trace) override { desk_.note_trace(who_, trace); }
  void push_stream(json::object event) override {
    desk_.push_stream(who_.uid(), std::move(event));
  }
  void show_term(std::string_view command, std::string_view status, std::string_view output,
                 std::string_view hint) override {
    desk_.show_term(who_, command, status, output, hint);
  }

 private:
  // Held by reference, so the desk has to outlive the sink. The scope below is a copy, which ties
  // the sink to its user even after the current user changes.
  DeskDelivery& desk_;
  const UserScope who_;
};

}  // namespace

agent::TurnSinkPtr DeskDelivery::sink_for(const UserScope& who) {
  return std::make_shared<UserDeskSink>(*this, who);
}

void DeskDelivery::note_trace(const UserScope& who, const AgentTrace& trace) {
  // The lock ends with this call. push_stream takes the same non-recursive mutex to find the bus,
  // so calling it from inside the lambda would deadlock.
  const bool kept = with(who.uid(), [&](Desk& d) {
    if (d.traces.size() >= TURN_TRACES_MAX) return false;
    d.traces.push_back(trace);
    return true;
  });
  // Runs for a dropped step too: with 100 steps held, the 101st is neither kept nor streamed, but
  // the draft still reaches the store.
  persist_draft_reply(who);
  if (kept)
    push_stream(who.uid(),
                json::object{{"type", "trace"}, {"trace", to_json(trace)}, {"label", trace.title}});
}

std::vector<AgentTrace> DeskDelivery::take_traces(const std::string& uid) {
  return with(uid, [](Desk& d) {
    std::vector<AgentTrace> out;
    // Swapping under the lock hands a step out once and leaves an empty list, so the cap starts
    // again from zero.
    out.swap(d.traces);
    return out;
  });
}

std::optional<std::string> DeskDelivery::persist_draft(const UserScope& who,
                                                       const std::string& draft,
                                                       std::optional<std::string> id) {
  // Returning the id as it came lets callers store the result without checking for an empty draft
  // first.
  if (draft.empty()) return id;
  AgentSession s = who.store->get_agent_session();
  std::string folded = agent::fold_assistant_reply(s.messages, draft, {}, id);
  who.store->save_agent_session(s);
  return folded;
}

void DeskDelivery::persist_draft_reply(const UserScope& who) {
  std::string draft = draft_reply(who.uid());
  if (draft.empty()) return;
  // Reading the id, writing the store and setting the new id are separate steps, with the desk's
  // lock taken afresh for the first and the last.
  set_turn_assistant_id(who.uid(), persist_draft(who, draft, turn_assistant_id(who.uid())));
}

void DeskDelivery::show_term(const UserScope& who, const ProposedAction& action,
                             std::string_view status, std::string_view output,
                             std::string_view hint) {
  // The view is used within this one call, so it stays valid even where term_command returns a
  // temporary string.
  show_term(who, std::string_view(agent::term_command(action)), status, output, hint);
}

std::optional<std::string> DeskDelivery::write_term(const UserScope& who,
                                                    std::string_view command,
                                                    std::string_view status,
                                                    std::string_view output, std::string_view hint,
                                                    const std::string& draft,
                                                    std::optional<std::string> turn_id) {
  AgentSession s = who.store->get_agent_session();
  // A step belongs to the turn that runs it: while that turn has no reply
  // yet, the step starts the reply instead of joining an earlier turn's.
  if (!turn_id && !s.messages.empty() && s.messages.back().role != Role::assistant) {
    // Example: the chat ends with the user's message and turn_id is empty. An empty assistant
    // message is added here, the terminal entry is put in after it exists, and its id becomes
    // turn_id below.
    ChatMessage reply;
    reply.role = Role::assistant;
    s.messages.push_back(std::move(reply));
  }
  agent::upsert_term(s.messages, command, status, output, hint);
  if (!turn_id && !s.messages.empty() && s.messages.back().role == Role::assistant)
    turn_id = s.messages.back().id;
  // An empty draft leaves turn_id as found above. Otherwise the text is folded in before the
  // single save, so the terminal entry and the draft are stored together.
  if (!draft.empty()) {
    agent::fold_assistant_reply(s.messages, draft, {}, turn_id);
    if (!s.messages.empty()) turn_id = s.messages.back().id;
  }
  who.store->save_agent_session(s);
  return turn_id;
}

json::object DeskDelivery::term_event(std::string_view command, std::string_view status,
                                      std::string_view output, std::string_view hint) {
  // A missing status counts as running. "running" and "" give the PROCESSING label, while another
  // word such as "error" gives READING.
  const bool running = status.empty() || status == "running";
  return json::object{{"type", "term"},
                      {"block", to_json(agent::term_block(command, status, output, hint))},
                      {"label", running ? agent::PROCESSING : agent::READING}};
}

void DeskDelivery::show_term(const UserScope& who, std::string_view command,
                             std::string_view status, std::string_view output,
                             std::string_view hint) {
  // Without a command there is no terminal entry to update, so nothing is stored or sent.
  if (command.empty()) return;
  const std::string& uid = who.uid();
  // The store is written first because push_agent_session reads the session back from it;
  // broadcasting earlier would send the chat without this entry.
  set_turn_assistant_id(
      uid, write_term(who, command, status, output, hint, draft_reply(uid), turn_assistant_id(uid)));
  push_stream(uid, term_event(command, status, output, hint));
  push_agent_session(who);
}

void DeskDelivery::push_stream(const std::string& uid, json::object event) {
  push_to(stream_bus(uid), std::move(event));
}

void DeskDelivery::push_to(const std::shared_ptr<StreamBus>& bus, json::object event) {
  if (!bus) return;
  // On the loop's own thread the event is pushed at once. From other threads it is posted, so that
  // the bus is pushed to on the loop in both cases.
  if (loop_.get_executor().running_in_this_thread()) {
    bus->push(std::move(event));
    return;
  }
  // Queued even while the loop is between runs; order is kept. The bus is
  // held by the handler, so it outlives the turn that made it.
  asio::post(loop_, [bus, e = std::move(event)]() mutable { bus->push(std::move(e)); });
}

void DeskDelivery::push_agent_session(const UserScope& who) {
  // Read afresh, so clients get what the store holds now rather than a caller's copy.
  AgentSession s = who.store->get_agent_session();
  hub_.broadcast(json::object{{"type", "agent"}, {"session", to_json(s)}}, who.uid());
}

void DeskDelivery::forget(const std::string& uid) {
  std::lock_guard lk(mu_);
  // Drops the steps, draft, message id, flag and bus pointer together. A later access through
  // with() starts from a default Desk.
  desks_.erase(uid);
}

void DeskDelivery::note_trace(const AgentTrace& trace) { note_trace(current_(), trace); }
std::vector<AgentTrace> DeskDelivery::take_traces() { return take_traces(uid_now()); }
void DeskDelivery::show_term(const ProposedAction& action, std::string_view status,
                             std::string_view output, std::string_view hint) {
  show_term(current_(), action, status, output, hint);
}
void DeskDelivery::show_term(std::string_view command, std::string_view status,
                             std::string_view output, std::string_view hint) {
  show_term(current_(), command, status, output, hint);
}
void DeskDelivery::push_stream(json::object event) { push_stream(uid_now(), std::move(event)); }
void DeskDelivery::push_agent_session() { push_agent_session(current_()); }
void DeskDelivery::persist_draft_reply() { persist_draft_reply(current_()); }

void DeskDelivery::set_stream_bus(const std::string& uid, std::shared_ptr<StreamBus> bus) {
  with(uid, [&](Desk& d) { d.stream_bus = std::move(bus); });
}

std::shared_ptr<StreamBus> DeskDelivery::stream_bus(const std::string& uid) const {
  // The lambda's return type drops references, so the caller gets its own shared_ptr, which stays
  // valid once the lock is gone. Asking for an unknown uid creates an empty Desk, which is why the
  // map is mutable.
  return with(uid, [](Desk& d) { return d.stream_bus; });
}

void DeskDelivery::set_draft_reply(const std::string& uid, std::string draft) {
  with(uid, [&](Desk& d) { d.draft_reply = std::move(draft); });
}

std::string DeskDelivery::draft_reply(const std::string& uid) const {
  return with(uid, [](Desk& d) { return d.draft_reply; });
}

std::optional<std::string> DeskDelivery::turn_assistant_id(const std::string& uid) const {
  return with(uid, [](Desk& d) { return d.turn_assistant_id; });
}

void DeskDelivery::set_turn_assistant_id(const std::string& uid, std::optional<std::string> id) {
  with(uid, [&](Desk& d) { d.turn_assistant_id = std::move(id); });
}

bool DeskDelivery::streamed_tokens(const std::string& uid) const {
  return with(uid, [](Desk& d) { return d.streamed_tokens; });
}

void DeskDelivery::set_streamed_tokens(const std::string& uid, bool v) {
  with(uid, [&](Desk& d) { d.streamed_tokens = v; });
}

// ---------------------------------------------------------------- one turn

TurnChannel::TurnChannel(DeskDelivery& desk, UserScope who, std::shared_ptr<StreamBus> bus)
    : desk_(desk), who_(std::move(who)), bus_(std::move(bus)) {}

void TurnChannel::note_trace(const AgentTrace& trace) {
  bool kept = false;
  {
    // The lock has its own block because draft(), message_id() and set_message_id() below take it
    // again. The count goes up for dropped steps as well: 120 steps noted in a row leave 100 kept
    // and noted_ at 120.
    std::lock_guard lk(mu_);
    ++noted_;
    if (traces_.size() < TURN_TRACES_MAX) {
      traces_.push_back(trace);
      kept = true;
    }
  }
  set_message_id(desk_.persist_draft(who_, draft(), message_id()));
  if (kept)
    push_stream(json::object{{"type", "trace"}, {"trace", to_json(trace)}, {"label", trace.title}});
}

// A plain turn has no bus; push_to then drops the event.
void TurnChannel::push_stream(json::object event) { desk_.push_to(bus_, std::move(event)); }

void TurnChannel::show_term(std::string_view command, std::string_view status,
                            std::string_view output, std::string_view hint) {
  if (command.empty()) return;
  // Uses the turn's own draft and message id, so two turns of one user write to their own replies.
  // The save comes before the broadcast, which rereads the store.
  set_message_id(desk_.write_term(who_, command, status, output, hint, draft(), message_id()));
  push_stream(DeskDelivery::term_event(command, status, output, hint));
  desk_.push_agent_session(who_);
}

std::vector<AgentTrace> TurnChannel::take_traces() {
  std::lock_guard lk(mu_);
  std::vector<AgentTrace> out;
  // Empties the kept steps but leaves noted_ alone, so traces_noted() still covers the whole turn
  // afterwards.
  out.swap(traces_);
  return out;
}

std::size_t TurnChannel::traces_noted() const {
  std::lock_guard lk(mu_);
  return noted_;
}

void TurnChannel::set_draft(std::string draft) {
  std::lock_guard lk(mu_);
  draft_ = std::move(draft);
}

std::string TurnChannel::draft() const {
  std::lock_guard lk(mu_);
  return draft_;
}

std::optional<std::string> TurnChannel::message_id() const {
  std::lock_guard lk(mu_);
  return message_id_;
}

void TurnChannel::set_message_id(std::optional<std::string> id) {
  std::lock_guard lk(mu_);
  message_id_ = std::move(id);
}

}  // namespace vexmoor
