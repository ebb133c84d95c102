// The investigator: the board's one link to a language model, and the
// model-free answers that stand in when there is none.
//
// `run` investigates a card and returns a diagnosis; `converse` answers one
// desk chat turn. Without a model (no cloud address and no OpenRouter key, or
// no model client could be made) `run` answers with the local diagnosis and
// `converse` with the model-free desk turn, and the flags the credit meter
// reads stay untouched. A model, when one exists, is a `ModelAgent`; the
// investigator keeps the flags and the fallbacks around it.
//
// Threads: built once by the runtime, used on the event loop only.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "vexmoor/agent/llm/errors.hpp"
#include "vexmoor/base/models.hpp"


namespace vexmoor::agent {

namespace asio = boost::asio;

inline constexpr std::string_view NO_KEY_ERROR = "OPENROUTER_API_KEY is not set";
inline constexpr std::string_view NO_MODEL_ERROR = "Could not construct a model";
inline constexpr std::string_view DESK_INCIDENT_MISSING = "desk incident missing";

// Receives each new piece of streamed reply text and the whole reply so far.
using PartialReply = std::function<void(std::string_view piece, std::string_view full)>;

// What the investigator needs of the runtime that owns it.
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
};

// The arguments of an investigation run.
struct RunRequest {
  std::string source;
  std::string trigger_kind;
  std::string trigger_detail;
  std::string incident_id;
  std::optional<std::string> user_message;
  bool chat_imperative = false;
};

// The arguments of one desk turn.
struct ConverseRequest {
  std::string incident_id;
  std::vector<ChatMessage> messages;  // the desk chat, the new message included
  std::string user_message;
  std::optional<std::string> retry_note;
  bool looks_imperative = false;
  PartialReply on_partial;
};

// A language-model agent. Failures propagate; the investigator turns them
// into fallbacks or credit errors.
class ModelAgent {
 public:
  virtual ~ModelAgent() = default;
  virtual asio::awaitable<AgentOutput> investigate(const RunRequest& request,
                                                   const std::optional<Sample>& sample) = 0;
  virtual asio::awaitable<AgentOutput> converse(const ConverseRequest& request,
                                                const Incident& incident,
                                                const std::optional<Sample>& sample) = 0;
};

class Investigator {
 public:
  // Builds the agent from the configuration and the host's settings.
  explicit Investigator(InvestigatorHost& host);
  // With a given agent (none: model-free) and init error.
  Investigator(InvestigatorHost& host, std::shared_ptr<ModelAgent> agent,
               std::optional<std::string> init_error);
  Investigator(const Investigator&) = delete;
  Investigator& operator=(const Investigator&) = delete;

  // Both true exactly when an agent exists.
  bool wants_llm() const { return agent_ != nullptr; }
  bool model_ready() const { return agent_ != nullptr; }
  // Why there is no agent, or none.
  const std::optional<std::string>& init_error() const { return init_error_; }

  void reset_llm_flags();
  bool llm_attempted() const { return llm_attempted_; }
  bool llm_ok() const { return llm_ok_; }

  // Raises only billing::OutOfCredits or billing::BillingDown.
  asio::awaitable<AgentOutput> run(RunRequest request);
  // Raises "desk incident missing" when the card is not stored, a billing
  // failure found in a model failure, or the model failure itself.
  asio::awaitable<AgentOutput> converse(ConverseRequest request);

 private:
  InvestigatorHost& host_;
  std::shared_ptr<ModelAgent> agent_;
  std::optional<std::string> init_error_;
  std::atomic<bool> llm_attempted_{false};
  std::atomic<bool> llm_ok_{false};
};

// The model for these settings, or none when no model client can be made.
// No model client is part of this build yet, so it gives none.
std::shared_ptr<ModelAgent> _build_model(const Settings& settings, InvestigatorHost& host);

// The model-free investigation: the chat order the user message names, else
// the local diagnosis; the reply is its summary, with " (local fallback: …)"
// when there is an init error.
AgentOutput _local_run(const std::optional<Sample>& sample, const RunRequest& request,
                       const std::optional<std::string>& init_error);

// Throws OutOfCredits or BillingDown (with the failure nested) when the
// failure, its causes or a group's members are, or read as, a billing
// failure; returns otherwise.
void _reraise_credits(std::exception_ptr failure);

}  // namespace vexmoor::agent
