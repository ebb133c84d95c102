#include "vexmoor/agent/investigator.hpp"

#include <set>
#include <stdexcept>

#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/diagnosis.hpp"
#include "vexmoor/agent/prompts.hpp"
#include "vexmoor/agent/screening.hpp"
#include "vexmoor/agent/text.hpp"
#include "vexmoor/agent/tools.hpp"
#include "vexmoor/billing/errors.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/collector/triggers.hpp"

namespace vexmoor::agent {

namespace {

std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Whether the failure itself (not its causes) is of kind E.
template <class E>
bool is_a(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

enum class Credit { none, out, down };

// A failure is read by its kind alone, never by its text: the billing's own
// failures, and the status of a model server the cloud's proxy answered for
// (a server called directly throws ModelServerError, which is never billing).
Credit classify_one(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const billing::OutOfCredits&) {
    return Credit::out;
  } catch (const billing::BillingDown&) {
    return Credit::down;
  } catch (const ModelServerError&) {
    return Credit::none;
  } catch (const ModelHttpError& http) {
    const int st = http.status();
    if (st == 402) return Credit::out;
    if (st == 500 || st == 502 || st == 503 || st == 504) return Credit::down;
    return Credit::none;
  } catch (...) {
    return Credit::none;  // any other kind is no billing failure
  }
}

// The explicit cause of a failure (its nested one), or null.
std::exception_ptr cause_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::nested_exception& n) {
    return n.nested_ptr();
  } catch (...) {
    return nullptr;  // no cause kept
  }
}

const billing::ExceptionGroup* as_group(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const billing::ExceptionGroup& g) {
    return &g;
  } catch (...) {
    return nullptr;  // not a group
  }
}

// The failure object itself, to stop on one seen before; null for a thrown
// value that is no std::exception.
const void* identity_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return &ex;
  } catch (...) {
    return nullptr;  // a foreign value: followed once, never compared
  }
}

// A direct model server's failure somewhere in the chain: whatever its
// status or text says, no billing service answered it.
bool from_direct_server(const std::exception_ptr& e, std::set<const void*>& seen) {
  for (std::exception_ptr cur = e; cur; cur = cause_of(cur)) {
    if (is_a<ModelServerError>(cur)) return true;
    if (const void* key = identity_of(cur); key && !seen.insert(key).second) break;
    if (const auto* g = as_group(cur))
      for (const auto& m : g->members())
        if (from_direct_server(m, seen)) return true;
  }
  return false;
}

Credit search(const std::exception_ptr& e, std::set<const void*>& seen) {
  for (std::exception_ptr cur = e; cur; cur = cause_of(cur)) {
    if (const void* key = identity_of(cur); key && !seen.insert(key).second) break;
    if (Credit c = classify_one(cur); c != Credit::none) return c;
    if (const auto* g = as_group(cur)) {
      for (const auto& m : g->members())
        if (Credit c = search(m, seen); c != Credit::none) return c;
    }
  }
  return Credit::none;
}

}  // namespace

namespace {

const observability::Logger& log() {
  static const observability::Logger l = observability::get_logger("agent");
  return l;
}

// One log line per model run: model, rounds, tool calls, tokens.
void log_run(const llm::RunStats& stats, const billing::BilledCallPtr& call,
             std::string_view source, bool ok) {
  json::object o = stats.to_json();
  o["ok"] = ok;
  observability::Fields f;
  f.event = "model_run";
  f.source = std::string(source);
  if (call) f.turn_id = call->turn_key;
  log().info("model_run " + json::serialize(o), f);
}

// The agent over the chat model.
class ChatAgent final : public ModelAgent {
 public:
  // `proxy`: the model is the cloud's proxy, which meters by the token sent.
  ChatAgent(InvestigatorHost& host, std::shared_ptr<llm::ChatModel> model, bool tools, bool proxy)
      : host_(host), model_(std::move(model)), agent_(model_, options(tools)), proxy_(proxy) {}

  asio::awaitable<AgentOutput> investigate(const RunRequest& request,
                                           const std::optional<Sample>& sample) override {
    InvestigatorHost& host = request.host ? *request.host : host_;
    std::optional<json::object> trend = collector::load_trend(host.ring());
    const std::string prompt =
        _prompt(request.source, request.trigger_kind, request.trigger_detail,
                request.user_message, sample ? &*sample : nullptr, trend);
    InvestDeps deps{&host, request.incident_id, request.source, request.chat_imperative, false};
    llm::RunStats stats;
    llm::RunOptions opts = run_options(request.billed, stats, host);
    llm::RunResult result;
    try {
      asio::awaitable<llm::RunResult> run = agent_.run(prompt, deps, std::move(opts));
      result = co_await std::move(run);
    } catch (...) {
      log_run(stats, request.billed, request.source, false);
      throw;
    }
    log_run(result.stats, request.billed, request.source, true);
    co_return _as_agent_output(result.output, sample, request.trigger_kind,
                               request.trigger_detail);
  }

  asio::awaitable<AgentOutput> converse(const ConverseRequest& request, const Incident& incident,
                                        const std::optional<Sample>& sample) override {
    InvestigatorHost& host = request.host ? *request.host : host_;
    std::vector<ErrorLesson> lessons;
    if (auto session = host.agent_session()) lessons = session->lessons;
    const std::string prompt =
        desk_instructions() + "\n\n" +
        _desk_prompt(request.messages, request.user_message, sample ? &*sample : nullptr,
                     request.retry_note, lessons);
    InvestDeps deps{&host, request.incident_id, "chat", request.looks_imperative, true,
                    request.turn};
    llm::RunStats stats;
    llm::RunOptions opts = run_options(request.billed, stats, host);
    if (request.on_partial) {
      asio::awaitable<AgentOutput> streamed =
          _run_desk_stream(prompt, deps, std::move(opts), request.on_partial, stats, request.billed);
      co_return co_await std::move(streamed);
    }
    llm::RunResult result;
    try {
      asio::awaitable<llm::RunResult> run = agent_.run(prompt, deps, std::move(opts));
      result = co_await std::move(run);
    } catch (...) {
      log_run(stats, request.billed, "chat", false);
      throw;
    }
    log_run(result.stats, request.billed, "chat", true);
    co_return _as_agent_output(result.output, sample, "desk", request.user_message);
  }

  const llm::Agent& agent() const { return agent_; }

 private:
  static llm::AgentOptions options(bool tools) {
    llm::AgentOptions o;
    o.instructions = instructions();
    o.send_tools = tools;
    if (tools) o.toolsets = investigator_toolsets(TOOL_RETRY_BUDGET);
    o.tool_retries = TOOL_RETRY_BUDGET;
    o.output_retries = OUTPUT_RETRY_BUDGET;
    o.output_validator = [](llm::RunContext& ctx, AgentOutput& out) {
      reject_give_up(ctx.deps<InvestDeps>().desk_mode, out);
    };
    return o;
  }

  llm::RunOptions run_options(const billing::BilledCallPtr& call, llm::RunStats& stats,
                              InvestigatorHost& host) const {
    llm::RunOptions o;
    // The call's own key, so overlapping billed calls each tag their own
    // requests; without a call, the runtime's current key.
    o.headers = _turn_headers(call ? call->turn_key : host_.current_turn_key());
    // Through the cloud's proxy, a run is metered to the user whose token it
    // carries: the run's own user.
    if (proxy_ && &host != &host_) {
      const std::string token = host.current_id_token();
      if (!token.empty()) o.headers.emplace_back("Authorization", "Bearer " + token);
    }
    o.stats = &stats;
    return o;
  }

  // Streams the desk reply: partial outputs, debounced by the loop, become
  // new reply pieces; the missing rest is sent at the end.
  asio::awaitable<AgentOutput> _run_desk_stream(std::string prompt, const InvestDeps& deps,
                                                llm::RunOptions opts, PartialReply callback,
                                                llm::RunStats& stats,
                                                billing::BilledCallPtr call) {
    std::string sent;
    auto send = [&](const std::string& reply) {
      if (reply.empty() || reply == sent) return;
      std::string piece = reply.starts_with(sent) ? reply.substr(sent.size()) : reply;
      if (!piece.empty()) callback(piece, reply);
      sent = reply;
    };
    opts.stream = true;
    opts.on_partial = [&](const llm::Output& value) {
      std::optional<AgentOutput> out = _partial_agent_output(value);
      if (!out) return;
      send(out->reply);
    };
    llm::RunResult result;
    try {
      asio::awaitable<llm::RunResult> run = agent_.run(std::move(prompt), deps, std::move(opts));
      result = co_await std::move(run);
    } catch (...) {
      log_run(stats, call, "chat", false);
      throw;
    }
    log_run(result.stats, call, "chat", true);
    // The validated final answer is the output; the partial ones were its
    // drafts and may lack members that were still arriving.
    AgentOutput out = _as_agent_output(result.output, host_.latest_sample(), "desk", "");
    send(out.reply);
    co_return out;
  }

  InvestigatorHost& host_;
  std::shared_ptr<llm::ChatModel> model_;
  llm::Agent agent_;
  bool proxy_ = false;
};

}  // namespace

http::Headers _turn_headers(const std::string& turn_key) {
  if (turn_key.empty()) return {};
  return {{"Idempotency-Key", turn_key}, {"X-Turn-Id", turn_key}};
}

std::string _model_name(const Settings& settings) { return model_name_of(settings); }

std::shared_ptr<llm::ChatModel> _build_model(const ModelConfig& config, InvestigatorHost& host,
                                             asio::any_io_executor blocking) {
  if (!config.ready()) return nullptr;
  llm::ChatModelOptions o;
  o.model = config.model;
  if (config.source == SOURCE_CLOUD) {
    try {
      o.base_url = config.base_url;
      o.api_key = std::string(PROXY_PLACEHOLDER_KEY);
      o.timeout_s = llm::PROXY_TIMEOUT_S;
      InvestigatorHost* h = &host;
      o.on_request = [h](http::Request& req) {
        // A run of one user's request carries that user's token already
        // (its run options); any other gets the current user's.
        const std::string placeholder = "Bearer " + std::string(PROXY_PLACEHOLDER_KEY);
        const std::string auth = "Bearer " + h->current_id_token();
        bool set = false;
        for (auto& [k, v] : req.headers)
          if (lower(k) == "authorization") {
            if (v == placeholder) v = auth;
            set = true;
          }
        if (!set) req.headers.emplace_back("Authorization", auth);
      };
      o.on_response = [](long status, std::string_view) {
        if (status == 402) throw billing::OutOfCredits();
        if (status == 500 || status == 502 || status == 503 || status == 504)
          throw billing::BillingDown("The model proxy answered HTTP " + std::to_string(status));
      };
      return std::make_shared<llm::ChatModel>(std::move(o), blocking);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  o.base_url = config.base_url;
  o.api_key = config.api_key;
  o.timeout_s = llm::DIRECT_TIMEOUT_S;
  o.direct = true;
  try {
    return std::make_shared<llm::ChatModel>(std::move(o), blocking);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<ModelAgent> make_model_agent(InvestigatorHost& host,
                                             std::shared_ptr<llm::ChatModel> model, bool tools,
                                             bool proxy) {
  return std::make_shared<ChatAgent>(host, std::move(model), tools, proxy);
}

std::optional<AgentOutput> _partial_agent_output(const llm::Output& value) {
  if (const auto* out = std::get_if<AgentOutput>(&value)) return *out;
  const std::string& text = std::get<std::string>(value);
  if (is_blank(text)) return std::nullopt;
  AgentOutput out;
  out.reply = text;
  return out;
}

AgentOutput _as_agent_output(const std::optional<llm::Output>& output,
                             const std::optional<Sample>& sample, std::string_view trigger_kind,
                             std::string_view trigger_detail) {
  if (!output) throw std::runtime_error("unexpected desk output: none");
  if (const auto* out = std::get_if<AgentOutput>(&*output)) return *out;
  AgentOutput out;
  out.reply = std::get<std::string>(*output);
  out.diagnosis = local_diagnosis(sample ? &*sample : nullptr, trigger_kind, trigger_detail);
  return out;
}

Investigator::Investigator(InvestigatorHost& host) : host_(host), env_(EnvModel::read()) {}

Investigator::~Investigator() {
  agent_.reset();
  if (own_pool_) own_pool_->join();
}

Investigator::Investigator(InvestigatorHost& host, std::shared_ptr<ModelAgent> agent,
                           std::optional<std::string> init_error)
    : host_(host),
      fixed_(true),
      agent_(std::move(agent)),
      init_error_(std::move(init_error)) {}

ModelConfig Investigator::current_config() const { return current_config(host_); }

ModelConfig Investigator::current_config(const InvestigatorHost& host) const {
  if (auto c = host.current_model()) return std::move(*c);
  Settings settings;
  if (auto current = host.current_settings()) settings = std::move(*current);
  return resolve_model(env_, settings, std::string());
}

bool Investigator::model_ready() const { return model_ready(host_); }

bool Investigator::model_ready(const InvestigatorHost& host) const {
  if (fixed_) return agent_ != nullptr;
  return model_ready_for(current_config(host));
}

bool Investigator::model_ready_for(const ModelConfig& now) const {
  if (fixed_) return agent_ != nullptr;
  if (built_ && *built_ == now) return agent_ != nullptr;
  return now.ready();
}

std::shared_ptr<ModelAgent> Investigator::agent_now(const InvestigatorHost& host, bool* tools) {
  if (tools) *tools = true;
  if (fixed_) return agent_;
  // The run's own user's choice.
  ModelConfig now = current_config(host);
  if (!built_ || *built_ != now) {
    agent_.reset();
    init_error_.reset();
    built_ = now;
    if (now.ready()) {
      try {
        asio::any_io_executor blocking = host_.blocking_executor();
        if (!blocking) {
          if (!own_pool_) own_pool_ = std::make_unique<asio::thread_pool>(2);
          blocking = own_pool_->get_executor();
        }
        std::shared_ptr<llm::ChatModel> model = _build_model(now, host_, blocking);
        if (model)
          agent_ = make_model_agent(host_, std::move(model), now.tools,
                                    now.source == SOURCE_CLOUD);
        else
          init_error_ = std::string(NO_MODEL_ERROR);
      } catch (const std::exception& e) {
        agent_.reset();
        init_error_ = std::string(e.what());
      }
    }
  }
  if (tools) *tools = built_->tools;
  return agent_;
}

void Investigator::reset_llm_flags() {
  llm_attempted_ = false;
  llm_ok_ = false;
}

void Investigator::mark_attempted(const billing::BilledCallPtr& call) {
  llm_attempted_ = true;
  if (call) {
    call->tracked = true;
    call->llm_attempted = true;
  }
}

void Investigator::mark_ok(const billing::BilledCallPtr& call) {
  llm_ok_ = true;
  if (call) {
    call->tracked = true;
    call->llm_ok = true;
  }
}

AgentOutput _local_run(const std::optional<Sample>& sample, const RunRequest& request,
                       const std::optional<std::string>& init_error,
                       const collector::Ring* ring) {
  const Sample* s = sample ? &*sample : nullptr;
  std::optional<Diagnosis> d = local_from_chat(request.user_message.value_or(""), s);
  if (!d) d = local_diagnosis(s, request.trigger_kind, request.trigger_detail, ring);
  AgentOutput out;
  out.reply = d->summary;
  if (init_error) out.reply += " (local fallback: " + *init_error + ")";
  if (request.chat_imperative) out.execute_now = d->proposed_actions;
  out.user_imperative_clear = request.chat_imperative;
  out.diagnosis = std::move(d);
  return out;
}

asio::awaitable<AgentOutput> Investigator::run(RunRequest request) {
  InvestigatorHost& host = request.host ? *request.host : host_;
  std::optional<Sample> sample = host.latest_sample();
  bool tools = true;
  // Held by this frame: a changed choice may replace the investigator's.
  std::shared_ptr<ModelAgent> agent = agent_now(host, &tools);
  // Investigations need tools: without them the built-in rules answer.
  if (!agent || !tools) {
    const collector::Ring ring = host_.ring();
    co_return _local_run(sample, request, init_error_, &ring);
  }

  mark_attempted(request.billed);
  std::exception_ptr failure;
  try {
    asio::awaitable<AgentOutput> run = agent->investigate(request, sample);
    AgentOutput out = co_await std::move(run);
    mark_ok(request.billed);
    co_return out;
  } catch (...) {
    failure = std::current_exception();
  }
  _reraise_credits(failure);
  const Sample* s = sample ? &*sample : nullptr;
  const collector::Ring ring = host_.ring();
  Diagnosis d = local_diagnosis(s, request.trigger_kind, request.trigger_detail, &ring);
  AgentOutput out;
  out.reply = "Investigator failed (" + failure_text(failure) + "). Local guess: " + d.summary;
  out.diagnosis = std::move(d);
  co_return out;
}

asio::awaitable<AgentOutput> Investigator::converse(ConverseRequest request) {
  InvestigatorHost& host = request.host ? *request.host : host_;
  std::optional<Sample> sample = host.latest_sample();
  std::optional<Incident> incident = host.find_incident(request.incident_id);
  if (!incident) throw std::runtime_error(std::string(DESK_INCIDENT_MISSING));

  std::shared_ptr<ModelAgent> agent = agent_now(host);
  if (!agent) {
    const std::string incident_id = request.incident_id;
    TurnSinkPtr turn = request.turn;
    ExecuteFn execute = [&host, incident_id, turn](const ProposedAction& item) {
      json::object result = host.try_execute(item, incident_id, "chat", true, false);
      const AgentTrace step = traces_from_result(item.action_id, result);
      if (turn) turn->note_trace(step);
      else host.note_trace(step);
      return result;
    };
    const collector::Ring ring = host_.ring();
    co_return local_desk_turn(sample ? &*sample : nullptr, request.user_message, &*incident,
                              execute, request.looks_imperative, &ring);
  }

  mark_attempted(request.billed);
  std::exception_ptr failure;
  try {
    asio::awaitable<AgentOutput> run = agent->converse(request, *incident, sample);
    AgentOutput out = co_await std::move(run);
    mark_ok(request.billed);
    co_return out;
  } catch (...) {
    failure = std::current_exception();
  }
  _reraise_credits(failure);
  std::rethrow_exception(failure);
}

void _reraise_credits(std::exception_ptr failure) {
  if (!failure) return;
  std::set<const void*> seen;
  if (from_direct_server(failure, seen)) return;
  seen.clear();
  Credit c = search(failure, seen);
  if (c == Credit::none) return;
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    if (c == Credit::out) std::throw_with_nested(billing::OutOfCredits());
    std::throw_with_nested(billing::BillingDown());
  }
}

}  // namespace vexmoor::agent
