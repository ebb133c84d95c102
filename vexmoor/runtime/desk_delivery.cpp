#include "vexmoor/runtime/desk_delivery.hpp"

#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/hitl_copy.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

DeskDelivery::DeskDelivery(asio::io_context& loop, StoreRef db, LiveHub& hub)
    : loop_(loop), db_(std::move(db)), hub_(hub) {}

void DeskDelivery::note_trace(const AgentTrace& trace) {
  {
    std::lock_guard lk(mu_);
    traces_.push_back(trace);
  }
  persist_draft_reply();
  push_stream(json::object{{"type", "trace"}, {"trace", to_json(trace)}, {"label", trace.title}});
}

std::vector<AgentTrace> DeskDelivery::take_traces() {
  std::lock_guard lk(mu_);
  std::vector<AgentTrace> out;
  out.swap(traces_);
  return out;
}

void DeskDelivery::persist_draft_reply() {
  std::string draft = draft_reply();
  if (draft.empty()) return;
  auto db = db_();
  AgentSession s = db->get_agent_session();
  std::string id = agent::fold_assistant_reply(s.messages, draft, {}, turn_assistant_id());
  set_turn_assistant_id(id);
  db->save_agent_session(s);
}

void DeskDelivery::show_term(const ProposedAction& action, std::string_view status,
                             std::string_view output, std::string_view hint) {
  show_term(std::string_view(agent::term_command(action)), status, output, hint);
}

void DeskDelivery::show_term(std::string_view command, std::string_view status,
                             std::string_view output, std::string_view hint) {
  if (command.empty()) return;
  auto db = db_();
  AgentSession s = db->get_agent_session();
  agent::upsert_term(s.messages, command, status, output, hint);
  std::optional<std::string> turn_id = turn_assistant_id();
  if (!turn_id && !s.messages.empty() && s.messages.back().role == Role::assistant) {
    turn_id = s.messages.back().id;
    set_turn_assistant_id(turn_id);
  }
  std::string draft = draft_reply();
  if (!draft.empty()) {
    agent::fold_assistant_reply(s.messages, draft, {}, turn_id);
    if (!s.messages.empty()) set_turn_assistant_id(s.messages.back().id);
  }
  db->save_agent_session(s);
  const bool running = status.empty() || status == "running";
  push_stream(json::object{{"type", "term"},
                           {"block", to_json(agent::term_block(command, status, output, hint))},
                           {"label", running ? agent::PROCESSING : agent::READING}});
  push_agent_session();
}

void DeskDelivery::push_stream(json::object event) {
  std::shared_ptr<StreamBus> bus = stream_bus();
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

}  // namespace vexmoor
