#include "vexmoor/agent/investigator.hpp"

#include <set>
#include <stdexcept>

#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/diagnosis.hpp"
#include "vexmoor/agent/text.hpp"
#include "vexmoor/billing/errors.hpp"
#include "vexmoor/base/config.hpp"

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

enum class Credit { none, out, down };

Credit classify_one(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const billing::OutOfCredits&) {
    return Credit::out;
  } catch (const billing::BillingDown&) {
    return Credit::down;
  } catch (const std::exception& ex) {
    // A failure that carries its HTTP status is read by the status too.
    if (const auto* http = dynamic_cast<const ModelHttpError*>(&ex)) {
      const int st = http->status();
      if (st == 402) return Credit::out;
      if (st == 500 || st == 502 || st == 503 || st == 504) return Credit::down;
    }
    const std::string low = lower(ex.what());
    if (contains(low, "402") || contains(low, "out of credits")) return Credit::out;
    if (contains(low, "billing is unavailable")) return Credit::down;
  } catch (...) {
  }
  return Credit::none;
}

// The explicit cause of a failure (its nested one), or null.
std::exception_ptr cause_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::nested_exception& n) {
    return n.nested_ptr();
  } catch (...) {
  }
  return nullptr;
}

const billing::ExceptionGroup* as_group(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const billing::ExceptionGroup& g) {
    return &g;
  } catch (...) {
  }
  return nullptr;
}

Credit search(const std::exception_ptr& e, std::set<const void*>& seen) {
  for (std::exception_ptr cur = e; cur; cur = cause_of(cur)) {
    const void* key = nullptr;
    try {
      std::rethrow_exception(cur);
    } catch (const std::exception& ex) {
      key = &ex;
    } catch (...) {
    }
    if (key && !seen.insert(key).second) break;
    if (Credit c = classify_one(cur); c != Credit::none) return c;
    if (const auto* g = as_group(cur)) {
      for (const auto& m : g->members())
        if (Credit c = search(m, seen); c != Credit::none) return c;
    }
  }
  return Credit::none;
}

}  // namespace

std::shared_ptr<ModelAgent> _build_model(const Settings&, InvestigatorHost&) { return nullptr; }

Investigator::Investigator(InvestigatorHost& host) : host_(host) {
  try {
    (void)config::current();  // loads ".env" in source runs
    const std::string key = config::env("OPENROUTER_API_KEY");
    if (config::cloud_url().empty() && key.empty()) {
      init_error_ = std::string(NO_KEY_ERROR);
      return;
    }
    Settings settings;
    if (auto current = host_.current_settings()) settings = std::move(*current);
    agent_ = _build_model(settings, host_);
    if (!agent_) init_error_ = std::string(NO_MODEL_ERROR);
  } catch (const std::exception& e) {
    agent_.reset();
    init_error_ = std::string(e.what());
  }
}

Investigator::Investigator(InvestigatorHost& host, std::shared_ptr<ModelAgent> agent,
                           std::optional<std::string> init_error)
    : host_(host), agent_(std::move(agent)), init_error_(std::move(init_error)) {}

void Investigator::reset_llm_flags() {
  llm_attempted_ = false;
  llm_ok_ = false;
}

AgentOutput _local_run(const std::optional<Sample>& sample, const RunRequest& request,
                       const std::optional<std::string>& init_error) {
  const Sample* s = sample ? &*sample : nullptr;
  std::optional<Diagnosis> d = local_from_chat(request.user_message.value_or(""), s);
  if (!d) d = local_diagnosis(s, request.trigger_kind, request.trigger_detail);
  AgentOutput out;
  out.reply = d->summary;
  if (init_error) out.reply += " (local fallback: " + *init_error + ")";
  if (request.chat_imperative) out.execute_now = d->proposed_actions;
  out.user_imperative_clear = request.chat_imperative;
  out.diagnosis = std::move(d);
  return out;
}

asio::awaitable<AgentOutput> Investigator::run(RunRequest request) {
  std::optional<Sample> sample = host_.latest_sample();
  if (!agent_) co_return _local_run(sample, request, init_error_);

  llm_attempted_ = true;
  std::exception_ptr failure;
  try {
    asio::awaitable<AgentOutput> run = agent_->investigate(request, sample);
    AgentOutput out = co_await std::move(run);
    llm_ok_ = true;
    co_return out;
  } catch (...) {
    failure = std::current_exception();
  }
  _reraise_credits(failure);
  const Sample* s = sample ? &*sample : nullptr;
  Diagnosis d = local_diagnosis(s, request.trigger_kind, request.trigger_detail);
  AgentOutput out;
  out.reply = "Investigator failed (" + failure_text(failure) + "). Local guess: " + d.summary;
  out.diagnosis = std::move(d);
  co_return out;
}

asio::awaitable<AgentOutput> Investigator::converse(ConverseRequest request) {
  std::optional<Sample> sample = host_.latest_sample();
  std::optional<Incident> incident = host_.find_incident(request.incident_id);
  if (!incident) throw std::runtime_error(std::string(DESK_INCIDENT_MISSING));

  if (!agent_) {
    const std::string incident_id = request.incident_id;
    InvestigatorHost& host = host_;
    ExecuteFn execute = [&host, incident_id](const ProposedAction& item) {
      json::object result = host.try_execute(item, incident_id, "chat", true, false);
      host.note_trace(traces_from_result(item.action_id, result));
      return result;
    };
    co_return local_desk_turn(sample ? &*sample : nullptr, request.user_message, &*incident,
                              execute, request.looks_imperative);
  }

  llm_attempted_ = true;
  std::exception_ptr failure;
  try {
    asio::awaitable<AgentOutput> run = agent_->converse(request, *incident, sample);
    AgentOutput out = co_await std::move(run);
    llm_ok_ = true;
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
