// The investigator: the board's one link to a language model, and the
// model-free answers that stand in when there is none.
//
// `run` investigates a card and returns a diagnosis; `converse` answers one
// desk chat turn. Without a model (none chosen, none configured, or no model
// client could be made) `run` answers with the local diagnosis and
// `converse` with the model-free desk turn, and the flags the credit meter
// reads stay untouched. A model that does not call tools answers the desk in
// plain text and leaves investigations to the local diagnosis.
//
// The model follows the signed-in user's choice (`InvestigatorHost::
// current_model`) and the environment read at construction: a changed choice
// is taken up at the next call. A model, when one exists, is a `ModelAgent`;
// the investigator keeps the flags and the fallbacks around it.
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

#include "vexmoor/agent/host.hpp"
#include "vexmoor/agent/llm/agent.hpp"
#include "vexmoor/agent/llm/errors.hpp"
#include "vexmoor/agent/model_source.hpp"
#include "vexmoor/billing/meter.hpp"
#include "vexmoor/base/models.hpp"


namespace vexmoor::agent {

namespace asio = boost::asio;

inline constexpr std::string_view NO_MODEL_ERROR = "Could not construct a model";
inline constexpr std::string_view DESK_INCIDENT_MISSING = "desk incident missing";

// Receives each new piece of streamed reply text and the whole reply so far.
using PartialReply = std::function<void(std::string_view piece, std::string_view full)>;

// The arguments of an investigation run.
struct RunRequest {
  std::string source;
  std::string trigger_kind;
  std::string trigger_detail;
  std::string incident_id;
  std::optional<std::string> user_message;
  bool chat_imperative = false;
  // The billed call this run belongs to (its turn key and flags), or none.
  billing::BilledCallPtr billed;
  // The host of this run (one user's view), outliving it; none: the
  // investigator's own.
  InvestigatorHost* host = nullptr;
};

// The arguments of one desk turn.
struct ConverseRequest {
  std::string incident_id;
  std::vector<ChatMessage> messages;  // the desk chat, the new message included
  std::string user_message;
  std::optional<std::string> retry_note;
  bool looks_imperative = false;
  PartialReply on_partial;
  billing::BilledCallPtr billed;
  // The turn's own steps and stream (none: the host's).
  TurnSinkPtr turn;
  // As in RunRequest.
  InvestigatorHost* host = nullptr;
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
  // Reads the environment; the agent is built at the first call that
  // needs it, from the host's current choice.
  explicit Investigator(InvestigatorHost& host);
  ~Investigator();
  // With a given agent (none: model-free) and init error, kept whatever
  // the user chooses.
  Investigator(InvestigatorHost& host, std::shared_ptr<ModelAgent> agent,
               std::optional<std::string> init_error);
  Investigator(const Investigator&) = delete;
  Investigator& operator=(const Investigator&) = delete;

  // Both true exactly when there is a model to call.
  bool wants_llm() const { return model_ready(); }
  bool model_ready() const;
  // The same for a run of `host`'s user (their model choice).
  bool wants_llm(const InvestigatorHost& host) const { return model_ready(host); }
  bool model_ready(const InvestigatorHost& host) const;
  bool model_ready_for(const ModelConfig& config) const;
  // Why the chosen model could not be built, or none (also when no model is
  // chosen: that is no error).
  const std::optional<std::string>& init_error() const { return init_error_; }
  // The model configuration in force now.
  ModelConfig current_config() const;
  ModelConfig current_config(const InvestigatorHost& host) const;
  const EnvModel& env() const { return env_; }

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
  bool fixed_ = false;  // the agent was given
  EnvModel env_;
  std::optional<ModelConfig> built_;  // what agent_ was built for
  std::shared_ptr<ModelAgent> agent_;
  std::optional<std::string> init_error_;
  std::atomic<bool> llm_attempted_{false};
  std::atomic<bool> llm_ok_{false};
  // The model's blocking calls when the host offers no pool.
  std::unique_ptr<asio::thread_pool> own_pool_;

  // The agent for the current choice, rebuilt when the choice changed;
  // none without a model. `tools` says whether it may call tools.
  std::shared_ptr<ModelAgent> agent_now(const InvestigatorHost& host, bool* tools = nullptr);
  void mark_attempted(const billing::BilledCallPtr& call);
  void mark_ok(const billing::BilledCallPtr& call);
};

// The default API base of direct mode (OpenRouter's OpenAI-compatible API);
// OPENROUTER_BASE_URL points direct mode at any OpenAI-compatible server.
inline constexpr std::string_view OPENROUTER_DEFAULT_BASE = OPENROUTER_BASE;
// The API key sent to the cloud's model proxy: the client needs one, the
// request hook replaces the header with the user's ID token.
inline constexpr std::string_view PROXY_PLACEHOLDER_KEY = "vexmoor-proxy";

// The model name: the setting, else OPENROUTER_MODEL, else the default.
std::string _model_name(const Settings& settings);

// The chat model for a configuration: the cloud's proxy at "{cloud}/v1" with
// the proxy hooks (Authorization from the current ID token; 402 ->
// OutOfCredits, 500/502/503/504 -> BillingDown), else the configured server
// with its key (none for a server without one); none when not ready.
std::shared_ptr<llm::ChatModel> _build_model(const ModelConfig& config, InvestigatorHost& host,
                                             asio::any_io_executor blocking);

// The agent over a chat model: INSTRUCTIONS, the three toolsets, budgets 3
// and 2, reject_give_up as output validator. Without `tools`, requests carry
// no tools and the answer is the model's text.
std::shared_ptr<ModelAgent> make_model_agent(InvestigatorHost& host,
                                             std::shared_ptr<llm::ChatModel> model,
                                             bool tools = true, bool proxy = false);

// The headers that tag a billed call's model requests (Idempotency-Key and
// X-Turn-Id), empty without a turn key.
http::Headers _turn_headers(const std::string& turn_key);

// A streamed piece for the output (AgentOutput as it is, non-blank text as
// the reply), or none.
std::optional<AgentOutput> _partial_agent_output(const llm::Output& value);

// The run's output as an AgentOutput: text becomes the reply with the local
// diagnosis; none fails with "unexpected desk output".
AgentOutput _as_agent_output(const std::optional<llm::Output>& output,
                             const std::optional<Sample>& sample, std::string_view trigger_kind,
                             std::string_view trigger_detail);

// The model-free investigation: the chat order the user message names, else
// the local diagnosis; the reply is its summary, with " (local fallback: …)"
// when there is an init error.
AgentOutput _local_run(const std::optional<Sample>& sample, const RunRequest& request,
                       const std::optional<std::string>& init_error,
                       const collector::Ring* ring = nullptr);

// Throws OutOfCredits or BillingDown (with the failure nested) when the
// failure, its causes or a group's members are a billing failure by kind:
// OutOfCredits, BillingDown, or a ModelHttpError of 402 or 500/502/503/504
// that the cloud's proxy answered. Returns otherwise: a failure's text is
// never read, and a ModelServerError anywhere in the chain (a server called
// directly) means no billing service answered.
void _reraise_credits(std::exception_ptr failure);

}  // namespace vexmoor::agent
