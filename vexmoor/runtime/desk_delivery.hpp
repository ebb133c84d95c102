// What a running desk turn shows while it works: the agent's steps (traces),
// the terminal pane of the chat, the reply drafted so far, and the events of
// a streamed turn (the stream bus).
//
// Threads: any. Stream events pushed off the loop are handed over to it, in
// order; the chat session is read and written through the user's database.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "vexmoor/agent/host.hpp"
#include "vexmoor/base/models.hpp"
#include "vexmoor/runtime/execution.hpp"
#include "vexmoor/runtime/live_hub.hpp"
#include "vexmoor/runtime/ports.hpp"
#include "vexmoor/runtime/user_scope.hpp"

namespace vexmoor {

// The steps one turn keeps (and streams); a model that calls tools without
// end does not grow the chat without end.
inline constexpr std::size_t TURN_TRACES_MAX = 100;

// The desk's shared turn fields: steps, stream and terminal updates that
// carry no turn of their own (an approval confirmed between turns) go here.
// Each user's desk has its own, so one account's work never shows or saves
// in another's chat; the TurnSink forms are the current user's.
class DeskDelivery final : public agent::TurnSink {
 public:
  // `current`: the runtime's current user and database.
  DeskDelivery(asio::io_context& loop, ScopeRef current, LiveHub& hub);

  void note_trace(const UserScope& who, const AgentTrace& trace);
  std::vector<AgentTrace> take_traces(const std::string& uid);
  void show_term(const UserScope& who, const ProposedAction& action, std::string_view status,
                 std::string_view output = {}, std::string_view hint = {});
  void show_term(const UserScope& who, std::string_view command, std::string_view status,
                 std::string_view output = {}, std::string_view hint = {});
  void push_stream(const std::string& uid, json::object event);
  void push_agent_session(const UserScope& who);
  void persist_draft_reply(const UserScope& who);
  // The user's shared fields as a sink (a run that has no turn of its own).
  agent::TurnSinkPtr sink_for(const UserScope& who);
  // Forgets what the user's desk held (a database opened afresh).
  void forget(const std::string& uid);

  // The current user's.
  void note_trace(const AgentTrace& trace) override;
  std::vector<AgentTrace> take_traces();
  void show_term(const ProposedAction& action, std::string_view status,
                 std::string_view output = {}, std::string_view hint = {});
  void show_term(std::string_view command, std::string_view status, std::string_view output = {},
                 std::string_view hint = {}) override;
  void push_stream(json::object event) override;
  void push_agent_session();
  void persist_draft_reply();

  // The user's running turn's stream, reply draft and assistant message.
  void set_stream_bus(const std::string& uid, std::shared_ptr<StreamBus> bus);
  std::shared_ptr<StreamBus> stream_bus(const std::string& uid) const;
  void set_draft_reply(const std::string& uid, std::string draft);
  std::string draft_reply(const std::string& uid) const;
  std::optional<std::string> turn_assistant_id(const std::string& uid) const;
  void set_turn_assistant_id(const std::string& uid, std::optional<std::string> id);
  bool streamed_tokens(const std::string& uid) const;
  void set_streamed_tokens(const std::string& uid, bool v);
  // The same for the current user.
  void set_stream_bus(std::shared_ptr<StreamBus> bus) { set_stream_bus(uid_now(), std::move(bus)); }
  std::shared_ptr<StreamBus> stream_bus() const { return stream_bus(uid_now()); }
  void set_draft_reply(std::string draft) { set_draft_reply(uid_now(), std::move(draft)); }
  std::string draft_reply() const { return draft_reply(uid_now()); }
  std::optional<std::string> turn_assistant_id() const { return turn_assistant_id(uid_now()); }
  void set_turn_assistant_id(std::optional<std::string> id) {
    set_turn_assistant_id(uid_now(), std::move(id));
  }

  // The pieces a turn's own channel shares with the desk's fields.
  // An event onto `bus` from any thread, in order (none: dropped).
  void push_to(const std::shared_ptr<StreamBus>& bus, json::object event);
  // Folds a non-empty draft into the user's stored chat at message `id`; the
  // id of the message that holds it (`id` unchanged for an empty draft).
  std::optional<std::string> persist_draft(const UserScope& who, const std::string& draft,
                                           std::optional<std::string> id);
  // The stored chat's terminal entry updated and the draft folded in; the
  // turn's message id afterwards.
  std::optional<std::string> write_term(const UserScope& who, std::string_view command,
                                        std::string_view status, std::string_view output,
                                        std::string_view hint, const std::string& draft,
                                        std::optional<std::string> id);
  static json::object term_event(std::string_view command, std::string_view status,
                                 std::string_view output, std::string_view hint);

 private:
  struct Desk {
    std::vector<AgentTrace> traces;
    std::string draft_reply;
    std::optional<std::string> turn_assistant_id;
    std::shared_ptr<StreamBus> stream_bus;
    bool streamed_tokens = false;
  };
  // Runs `f(Desk&)` on the user's desk under the lock.
  template <class F>
  auto with(const std::string& uid, F&& f) const {
    std::lock_guard lk(mu_);
    return f(desks_[uid]);
  }
  std::string uid_now() const;

  asio::io_context& loop_;
  ScopeRef current_;
  LiveHub& hub_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Desk> desks_;  // by uid
};

// One desk turn's own steps, stream, reply draft and assistant message, so
// that turns running at the same time never mix them: what the turn's tools
// and actions note goes here, never onto another turn's stream or reply.
// Threads: any (events reach the stream on the loop, in order).
class TurnChannel final : public agent::TurnSink {
 public:
  TurnChannel(DeskDelivery& desk, UserScope who, std::shared_ptr<StreamBus> bus);

  // Keeps and streams the first TURN_TRACES_MAX steps; keeps the draft.
  void note_trace(const AgentTrace& trace) override;
  void push_stream(json::object event) override;
  void show_term(std::string_view command, std::string_view status, std::string_view output = {},
                 std::string_view hint = {}) override;

  std::vector<AgentTrace> take_traces();
  // Every step noted, kept or not.
  std::size_t traces_noted() const;
  void set_draft(std::string draft);
  std::string draft() const;
  std::optional<std::string> message_id() const;
  void set_message_id(std::optional<std::string> id);

 private:
  DeskDelivery& desk_;
  const UserScope who_;  // whose turn: their chat and their live clients
  const std::shared_ptr<StreamBus> bus_;
  mutable std::mutex mu_;
  std::vector<AgentTrace> traces_;
  std::size_t noted_ = 0;
  std::string draft_;
  std::optional<std::string> message_id_;
};

}  // namespace vexmoor
