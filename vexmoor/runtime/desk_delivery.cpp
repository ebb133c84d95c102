#include "vexmoor/runtime/desk_delivery.hpp"

#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/hitl_copy.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

DeskDelivery::DeskDelivery(asio::io_context& loop, StoreRef db, LiveHub& hub)
    : loop_(loop), db_(std::move(db)), hub_(hub) {}

void DeskDelivery::note_trace(const AgentTrace& trace) {
  bool kept = false;
  {
    std::lock_guard lk(mu_);
    if (traces_.size() < TURN_TRACES_MAX) {
      traces_.push_back(trace);
      kept = true;
    }
  }
  persist_draft_reply();
  if (kept)
    push_stream(json::object{{"type", "trace"}, {"trace", to_json(trace)}, {"label", trace.title}});
}

std::vector<AgentTrace> DeskDelivery::take_traces() {
  std::lock_guard lk(mu_);
  std::vector<AgentTrace> out;
  out.swap(traces_);
  return out;
}

std::optional<std::string> DeskDelivery::persist_draft(const std::string& draft,
                                                       std::optional<std::string> id) {
  if (draft.empty()) return id;
  auto db = db_();
  AgentSession s = db->get_agent_session();
  std::string folded = agent::fold_assistant_reply(s.messages, draft, {}, id);
  db->save_agent_session(s);
  return folded;
}

void DeskDelivery::persist_draft_reply() {
  std::string draft = draft_reply();
  if (draft.empty()) return;
  set_turn_assistant_id(persist_draft(draft, turn_assistant_id()));
}

void DeskDelivery::show_term(const ProposedAction& action, std::string_view status,
                             std::string_view output, std::string_view hint) {
  show_term(std::string_view(agent::term_command(action)), status, output, hint);
}

std::optional<std::string> DeskDelivery::write_term(std::string_view command,
                                                    std::string_view status,
                                                    std::string_view output, std::string_view hint,
                                                    const std::string& draft,
                                                    std::optional<std::string> turn_id) {
  auto db = db_();
  AgentSession s = db->get_agent_session();
  // A step belongs to the turn that runs it: while that turn has no reply
  // yet, the step starts the reply instead of joining an earlier turn's.
  if (!turn_id && !s.messages.empty() && s.messages.back().role != Role::assistant) {
    ChatMessage reply;
    reply.role = Role::assistant;
    s.messages.push_back(std::move(reply));
  }
  agent::upsert_term(s.messages, command, status, output, hint);
  if (!turn_id && !s.messages.empty() && s.messages.back().role == Role::assistant)
    turn_id = s.messages.back().id;
  if (!draft.empty()) {
    agent::fold_assistant_reply(s.messages, draft, {}, turn_id);
    if (!s.messages.empty()) turn_id = s.messages.back().id;
  }
  db->save_agent_session(s);
  return turn_id;
}

json::object DeskDelivery::term_event(std::string_view command, std::string_view status,
                                      std::string_view output, std::string_view hint) {
  const bool running = status.empty() || status == "running";
  return json::object{{"type", "term"},
                      {"block", to_json(agent::term_block(command, status, output, hint))},
                      {"label", running ? agent::PROCESSING : agent::READING}};
}

void DeskDelivery::show_term(std::string_view command, std::string_view status,
                             std::string_view output, std::string_view hint) {
  if (command.empty()) return;
  set_turn_assistant_id(
      write_term(command, status, output, hint, draft_reply(), turn_assistant_id()));
  push_stream(term_event(command, status, output, hint));
  push_agent_session();
}

void DeskDelivery::push_stream(json::object event) { push_to(stream_bus(), std::move(event)); }

void DeskDelivery::push_to(const std::shared_ptr<StreamBus>& bus, json::object event) {
  if (!bus) return;
  if (loop_.get_executor().running_in_this_thread()) {
    bus->push(std::move(event));
    return;
  }
  // Queued even while the loop is between runs; order is kept. The bus is
  // held by the handler, so it outlives the turn that made it.
  asio::post(loop_, [bus, e = std::move(event)]() mutable { bus->push(std::move(e)); });
}

void DeskDelivery::push_agent_session() {
  AgentSession s = db_()->get_agent_session();
  hub_.broadcast(json::object{{"type", "agent"}, {"session", to_json(s)}});
}

void DeskDelivery::set_stream_bus(std::shared_ptr<StreamBus> bus) {
  std::lock_guard lk(mu_);
  stream_bus_ = std::move(bus);
}

std::shared_ptr<StreamBus> DeskDelivery::stream_bus() const {
  std::lock_guard lk(mu_);
  return stream_bus_;
}

void DeskDelivery::set_draft_reply(std::string draft) {
  std::lock_guard lk(mu_);
  draft_reply_ = std::move(draft);
}

std::string DeskDelivery::draft_reply() const {
  std::lock_guard lk(mu_);
  return draft_reply_;
}

std::optional<std::string> DeskDelivery::turn_assistant_id() const {
  std::lock_guard lk(mu_);
  return turn_assistant_id_;
}

void DeskDelivery::set_turn_assistant_id(std::optional<std::string> id) {
  std::lock_guard lk(mu_);
  turn_assistant_id_ = std::move(id);
}


// ---------------------------------------------------------------- one turn

TurnChannel::TurnChannel(DeskDelivery& desk, std::shared_ptr<StreamBus> bus)
    : desk_(desk), bus_(std::move(bus)) {}

void TurnChannel::note_trace(const AgentTrace& trace) {
  bool kept = false;
  {
    std::lock_guard lk(mu_);
    ++noted_;
    if (traces_.size() < TURN_TRACES_MAX) {
      traces_.push_back(trace);
      kept = true;
    }
  }
  set_message_id(desk_.persist_draft(draft(), message_id()));
  if (kept)
    push_stream(json::object{{"type", "trace"}, {"trace", to_json(trace)}, {"label", trace.title}});
}

void TurnChannel::push_stream(json::object event) { desk_.push_to(bus_, std::move(event)); }

void TurnChannel::show_term(std::string_view command, std::string_view status,
                            std::string_view output, std::string_view hint) {
  if (command.empty()) return;
  set_message_id(desk_.write_term(command, status, output, hint, draft(), message_id()));
  push_stream(DeskDelivery::term_event(command, status, output, hint));
  desk_.push_agent_session();
}

std::vector<AgentTrace> TurnChannel::take_traces() {
  std::lock_guard lk(mu_);
  std::vector<AgentTrace> out;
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
