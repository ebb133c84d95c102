// What a running desk turn shows while it works: the agent's steps (traces),
// the terminal pane of the chat, the reply drafted so far, and the events of
// a streamed turn (the stream bus).
//
// Threads: any. Stream events pushed off the loop are handed over to it, in
// order; the chat session is read and written through the current database.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "vexmoor/base/models.hpp"
#include "vexmoor/runtime/execution.hpp"
#include "vexmoor/runtime/live_hub.hpp"
#include "vexmoor/runtime/ports.hpp"

namespace vexmoor {

class DeskDelivery {
 public:
  DeskDelivery(asio::io_context& loop, StoreRef db, LiveHub& hub);

  void note_trace(const AgentTrace& trace);
  std::vector<AgentTrace> take_traces();
  void show_term(const ProposedAction& action, std::string_view status,
                 std::string_view output = {}, std::string_view hint = {});
  void show_term(std::string_view command, std::string_view status, std::string_view output = {},
                 std::string_view hint = {});
  void push_stream(json::object event);
  void push_agent_session();
  void persist_draft_reply();

  // The running turn's stream, reply draft and assistant message.
  void set_stream_bus(std::shared_ptr<StreamBus> bus);
  std::shared_ptr<StreamBus> stream_bus() const;
  void set_draft_reply(std::string draft);
  std::string draft_reply() const;
  std::optional<std::string> turn_assistant_id() const;
  void set_turn_assistant_id(std::optional<std::string> id);
  bool streamed_tokens() const { return streamed_tokens_; }
  void set_streamed_tokens(bool v) { streamed_tokens_ = v; }

 private:
  asio::io_context& loop_;
  StoreRef db_;
  LiveHub& hub_;
  mutable std::mutex mu_;
  std::vector<AgentTrace> traces_;
  std::string draft_reply_;
  std::optional<std::string> turn_assistant_id_;
  std::shared_ptr<StreamBus> stream_bus_;
  std::atomic<bool> streamed_tokens_{false};
};

}  // namespace vexmoor
