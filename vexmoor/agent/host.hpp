// What the investigator and its tools need of the runtime that owns them.
// The runtime implements it; tests implement it over their own state.
// Methods beyond the first five have neutral defaults so that a host that
// only serves the model-free paths stays small.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "vexmoor/agent/model_source.hpp"
#include "vexmoor/base/models.hpp"
#include "vexmoor/collector/triggers.hpp"

namespace vexmoor::agent {

namespace asio = boost::asio;

// One desk turn's own steps and stream. What that turn's tools and actions
// note goes here, never to another turn that runs at the same time.
class TurnSink {
 public:
  virtual ~TurnSink() = default;
  // An agent step of this turn.
  virtual void note_trace(const AgentTrace& trace) = 0;
  // A stream event of this turn (dropped when the turn is not streamed).
  virtual void push_stream(json::object event) = 0;
  // The terminal pane of this turn's chat: the command's entry updated.
  virtual void show_term(std::string_view command, std::string_view status,
                         std::string_view output = {}, std::string_view hint = {}) = 0;
};
using TurnSinkPtr = std::shared_ptr<TurnSink>;

class InvestigatorHost {
 public:
  virtual ~InvestigatorHost() = default;
  // The newest sample, or none yet.
  virtual std::optional<Sample> latest_sample() const = 0;
  // The signed-in user's settings (read at the moment of use), or none
  // when there is no database.
  virtual std::optional<Settings> current_settings() const = 0;
  // The stored card with this id, or none.
  virtual std::optional<Incident> find_incident(const std::string& incident_id) const = 0;
  // Runs one fix under the consent rules (the runtime's try_execute).
  virtual json::object try_execute(const ProposedAction& item,
                                   const std::optional<std::string>& incident_id,
                                   std::string_view source, bool chat_imperative,
                                   bool deep_confirmed) = 0;
  // Records an agent step for the running desk turn.
  virtual void note_trace(const AgentTrace& trace) = 0;

  // The same fix, suspending the caller while it runs (a host whose actions
  // run on a worker thread overrides this). `turn`: the desk turn it runs
  // for, whose steps and stream it reaches (none outside a desk turn).
  virtual asio::awaitable<json::object> run_action(ProposedAction item,
                                                   std::optional<std::string> incident_id,
                                                   std::string source, bool chat_imperative,
                                                   bool deep_confirmed, TurnSinkPtr turn = {}) {
    co_return try_execute(item, incident_id, source, chat_imperative, deep_confirmed);
  }
  // The recent samples, oldest first.
  virtual collector::Ring ring() const { return collector::Ring(); }
  // Open cards, newest first.
  virtual std::vector<Incident> open_incidents() const { return {}; }
  virtual std::vector<Rule> list_rules() const { return {}; }
  // Busy mutes still active now.
  virtual std::vector<Mute> active_mutes() const { return {}; }
  // The desk's agent session, or none without a database.
  virtual std::optional<AgentSession> agent_session() const { return std::nullopt; }
  // Stored minute rollups since `ts`, oldest first (the baseline's input).
  virtual std::vector<RollupMinute> samples_since(double ts) const { return {}; }
  // {pid, name, cpu, rss, status, exe, cmdline, create_time, username}, or
  // {pid, error}.
  virtual json::object process_detail(std::int64_t pid) {
    return json::object{{"pid", pid}, {"error", "process details are not available"}};
  }
  // Appends a proposal to the stored card (an unknown card is ignored).
  virtual void attach_proposal(const std::string& incident_id, const ProposedAction& item) {}
  // The signed-in user's Firebase ID token ("" when nobody is signed in).
  virtual std::string current_id_token() const { return {}; }
  // The turn key of the running billed call ("" outside one).
  virtual std::string current_turn_key() const { return {}; }
  // The pool that carries blocking calls (the model's HTTP); none: the
  // investigator keeps a small one of its own.
  virtual asio::any_io_executor blocking_executor() const { return {}; }
  // The signed-in user's model configuration now; none: the investigator
  // resolves the environment and `current_settings` itself (no stored key).
  virtual std::optional<ModelConfig> current_model() const { return std::nullopt; }
};

}  // namespace vexmoor::agent
