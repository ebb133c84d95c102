#include "vexmoor/runtime/incidents.hpp"
#include "vexmoor/base/models.hpp"

#include <chrono>
#include <exception>

#include "vexmoor/agent/diagnosis.hpp"
#include "vexmoor/agent/fix_brief.hpp"
#include "vexmoor/agent/investigator.hpp"
#include "vexmoor/agent/text.hpp"
#include "vexmoor/billing/errors.hpp"
#include "vexmoor/billing/meter.hpp"
#include "vexmoor/runtime/board.hpp"
#include "vexmoor/runtime/execution.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

bool is_generic_fingerprint(std::string_view fingerprint) {
  for (auto g : GENERIC_FINGERPRINTS)
    if (g == fingerprint) return true;
  return false;
}

std::string _rule_pattern(const Incident& incident) {
  if (!incident.proposed_actions.empty()) return incident.proposed_actions.front().action_id;
  if (incident.primary_process && !incident.primary_process->empty()) {
    std::string kind = incident.trigger_kind.empty() ? "proc" : incident.trigger_kind;
    return kind + ":" + agent::lower(*incident.primary_process);
  }
  if (!incident.fingerprint.empty() && !is_generic_fingerprint(incident.fingerprint))
    return incident.fingerprint;
  std::string_view text = !incident.root_cause.empty() ? std::string_view(incident.root_cause)
                          : !incident.summary.empty()  ? std::string_view(incident.summary)
                                                       : std::string_view("fine");
  return std::string(agent::char_prefix(text, RULE_TEXT_MAX));
}

std::string _fine_note(const Incident& incident) {
  if (!incident.summary.empty()) return incident.summary;
  if (!incident.root_cause.empty()) return incident.root_cause;
  return std::string(FINE_NOTE_FALLBACK);
}

std::string _busy_pattern(const Incident& incident) {
  if (!incident.fingerprint.empty()) return incident.fingerprint;
  if (incident.primary_process && !incident.primary_process->empty())
    return *incident.primary_process;
  return "*";
}

std::string investigation_turn_key(std::string_view source, std::string_view fingerprint) {
  std::string key(source);
  key += ':';
  key += fingerprint.empty() ? std::string_view("new") : fingerprint;
  key += ':';
  key += new_id();
  return key;
}

bool looks_imperative(std::string_view text) {
  const std::string low = agent::lower(agent::trim(text));
  for (auto cue : IMPERATIVE_CUES) {
    if (low.starts_with(cue)) return true;
    std::string spaced = " ";
    spaced += cue;
    if (low.find(spaced) != std::string::npos) return true;
  }
  return false;
}

Incident new_investigation_card(std::string_view source, std::string_view trigger_kind,
                                std::string_view trigger_detail, std::string_view fingerprint,
                                const std::optional<std::string>& user_message, double now) {
  Incident card;
  card.id = new_id();
  card.created_at = now;
  card.updated_at = now;
  card.source = from_word<IncidentSource>(source).value_or(IncidentSource::trigger);
  card.trigger_kind = std::string(trigger_kind);
  card.trigger_detail = std::string(trigger_detail);
  if (fingerprint.empty()) {
    card.fingerprint = std::string(source) + ":" + std::string(trigger_kind);
  } else {
    card.fingerprint = std::string(fingerprint);
  }
  card.status = IncidentStatus::investigating;
  card.color = Color::yellow;
  card.summary = std::string(INVESTIGATING_LINE);
  if (user_message) {
    ChatMessage m;
    m.role = Role::user;
    m.content = *user_message;
    card.messages.push_back(std::move(m));
  }
  return card;
}

json::object read_process_detail(std::int64_t pid, bool rich_snapshot,
                                 std::optional<double> cpu_hint) {
  try {
    platform::ProcessFacts f = platform::read_process(pid, rich_snapshot);
    json::object o;
    o["pid"] = pid;
    o["name"] = f.name;
    o["cpu"] = cpu_hint.value_or(0.0);
    o["rss"] = f.rss;
    o["status"] = f.status;
    o["exe"] = rich_snapshot ? json::value(f.exe) : json::value(nullptr);
    o["cmdline"] = rich_snapshot ? json::value(json::array(f.cmdline.begin(), f.cmdline.end())) : json::value(nullptr);
    o["create_time"] = f.create_time;
    o["username"] = rich_snapshot ? json::value(f.username) : json::value(nullptr);
    return o;
  } catch (const std::exception& e) {
    return json::object{{"pid", pid}, {"error", e.what()}};
  }
}

// ================================================================ runtime

namespace {


const observability::Logger& log() {
  static const observability::Logger l = observability::get_logger("runtime");
  return l;
}

void broadcast_incident(Runtime& rt, const Incident& card) {
  rt.broadcast(json::object{{"type", "incident"}, {"incident", to_json(card)}});
}

void broadcast_board(Runtime& rt) {
  rt.broadcast(json::object{{"type", "board"}, {"board", to_json(rt.health_board())}});
}

ChatMessage message(Role role, std::string content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

std::string status_of(const json::object& result) {
  auto it = result.find("status");
  if (it == result.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// The investigator's window onto its runtime.
class RuntimeAgentHost final : public agent::InvestigatorHost {
 public:
  explicit RuntimeAgentHost(Runtime& rt) : rt_(rt) {}
  std::optional<Sample> latest_sample() const override { return rt_.latest(); }
  std::optional<Settings> current_settings() const override {
    std::shared_ptr<Store> db = rt_.store();
    if (!db) return std::nullopt;
    return db->get_settings();
  }
  std::optional<Incident> find_incident(const std::string& incident_id) const override {
    std::shared_ptr<Store> db = rt_.store();
    if (!db) return std::nullopt;
    return db->get_incident(incident_id);
  }
  json::object try_execute(const ProposedAction& item,
                           const std::optional<std::string>& incident_id, std::string_view source,
                           bool chat_imperative, bool deep_confirmed) override {
    TryExecuteArgs a;
    a.incident_id = incident_id;
    a.source = std::string(source);
    a.chat_imperative = chat_imperative;
    a.deep_confirmed = deep_confirmed;
    return rt_.try_execute(item, a);
  }
  void note_trace(const AgentTrace& trace) override { rt_.note_trace(trace); }

 private:
  Runtime& rt_;
};

}  // namespace

void Runtime::_init_investigator() {
  _agent_host = std::make_unique<RuntimeAgentHost>(*this);
  investigator = std::make_unique<agent::Investigator>(*_agent_host);
}

billing::MeterPorts Runtime::_meter_ports() {
  billing::MeterPorts p;
  agent::Investigator* inv = investigator.get();
  p.wants_llm = [inv] { return inv && inv->wants_llm(); };
  p.reset_llm_flags = [inv] {
    if (inv) inv->reset_llm_flags();
  };
  p.current_uid = [this] { return current_uid.get(); };
  p.set_turn_key = [this](const std::string& key) { current_turn_key.set(key); };
  return p;
}

bool Runtime::looks_imperative(std::string_view text) const {
  return vexmoor::looks_imperative(text);
}

asio::awaitable<Incident> Runtime::investigate(InvestigateArgs args) {
  if (investigate_entry) {
    asio::awaitable<Incident> hooked = investigate_entry(std::move(args));
    co_return co_await std::move(hooked);
  }
  std::string key = investigation_turn_key(args.source, args.fingerprint);
  std::string source = args.source;
  // Named first: GCC 12 destroys by-value temporaries of a co_await
  // expression twice.
  billing::MeterPorts ports = _meter_ports();
  std::function<asio::awaitable<Incident>()> work = [this, a = std::move(args)]() {
    return _investigation_body(a);
  };
  asio::awaitable<Incident> billed =
      billing::run_billed<Incident>(ports, std::move(source), std::move(key), std::move(work));
  co_return co_await std::move(billed);
}

asio::awaitable<void> Runtime::_unattended_investigate(InvestigateArgs args) {
  std::string what = args.source + ":" + args.fingerprint;
  std::exception_ptr failure;
  try {
    asio::awaitable<Incident> run = investigate(std::move(args));
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Credits and billing are the user's business, not an unattended card's.
  if (billing::find_billing_failure(failure) != billing::BillingFailure::none) co_return;
  log().exception("unattended investigation failed " + what, failure);
}

asio::awaitable<Incident> Runtime::_investigation_body(InvestigateArgs args) {
  auto db = store();
  Incident card;
  if (args.incident) {
    card = *args.incident;
    card.status = IncidentStatus::investigating;
    card.color = Color::yellow;
    if (args.user_message) card.messages.push_back(message(Role::user, *args.user_message));
    db->save_incident(card);
  } else {
    card = new_investigation_card(args.source, args.trigger_kind, args.trigger_detail,
                                  args.fingerprint, args.user_message, unix_now());
    card = db->create_incident(card);
  }

  investigating = true;
  broadcast_incident(*this, card);

  std::exception_ptr failure;
  try {
    agent::RunRequest req;
    req.source = args.source;
    req.trigger_kind = args.trigger_kind.empty() ? card.trigger_kind : args.trigger_kind;
    req.trigger_detail = args.trigger_detail.empty() ? card.trigger_detail : args.trigger_detail;
    req.incident_id = card.id;
    req.user_message = args.user_message;
    req.chat_imperative = args.chat_imperative;
    asio::awaitable<AgentOutput> run = investigator->run(std::move(req));
    AgentOutput out = co_await std::move(run);

    if (out.diagnosis) agent::apply_diagnosis(card, *out.diagnosis);
    if (!out.reply.empty()) card.messages.push_back(message(Role::assistant, out.reply));
    db->save_incident(card);
    if (args.source == "heartbeat" && card.color == Color::green) {
      card.status = IncidentStatus::resolved;
      db->save_incident(card);
    }

    std::vector<ProposedAction> fixes;
    if (args.source == "trigger" || args.source == "heartbeat") {
      fixes = card.proposed_actions;
    } else if (args.source == "chat" && args.chat_imperative) {
      fixes = out.execute_now.empty() ? card.proposed_actions : out.execute_now;
    }

    last_pending.set(std::nullopt);
    std::optional<json::object> first_pending;
    for (const ProposedAction& fix : fixes) {
      TryExecuteArgs ta;
      ta.incident_id = card.id;
      ta.source = args.source;
      ta.chat_imperative = args.chat_imperative;
      json::object r = try_execute(fix, ta);
      const std::string st = status_of(r);
      if (st == "need_deep" && !first_pending) first_pending = r;
      if (st == "ok") {
        card.status = IncidentStatus::fixed;
        card.color = Color::green;
        db->save_incident(card);
      }
    }
    if (first_pending) last_pending.set(first_pending);
  } catch (...) {
    failure = std::current_exception();
  }

  // However the run ended: clear the flag, announce the card as stored.
  investigating = false;
  Incident fresh = card;
  try {
    fresh = db->get_incident(card.id).value_or(card);
  } catch (...) {
  }
  broadcast_incident(*this, fresh);
  broadcast_board(*this);
  if (failure) std::rethrow_exception(failure);
  co_return fresh;
}

void Runtime::attach_proposal(const std::string& incident_id, const ProposedAction& fix) {
  auto db = store();
  std::optional<Incident> card = db->get_incident(incident_id);
  if (!card) return;
  card->proposed_actions.push_back(fix);
  db->save_incident(*card);
}

json::object Runtime::process_detail(std::int64_t pid) {
  bool rich = true;
  try {
    rich = settings().rich_snapshot;
  } catch (...) {
  }
  // One pass cannot measure a rate: the newest sample's reading of the same
  // process is the figure the board showed the user.
  std::optional<double> cpu;
  if (std::optional<Sample> s = latest()) {
    for (const ProcessSnap& p : s->processes) {
      if (p.pid == pid) {
        cpu = p.cpu;
        break;
      }
    }
  }
  return read_process_detail(pid, rich, cpu);
}

namespace {
// The user's fine and busy answers both settle the card green and answered.
void settle_answer(Runtime& rt, Store& db, Incident& card, IncidentStatus status) {
  card.status = status;
  card.color = Color::green;
  card.question_answered = true;
  db.save_incident(card);
  broadcast_incident(rt, card);
  broadcast_board(rt);
}
}  // namespace

std::optional<Incident> Runtime::mark_fine(const std::string& incident_id) {
  auto db = store();
  std::optional<Incident> card = db->get_incident(incident_id);
  if (!card) return std::nullopt;
  std::string pattern = _rule_pattern(*card);
  if (!pattern.empty()) db->add_rule(pattern, _fine_note(*card));
  settle_answer(*this, *db, *card, IncidentStatus::fine);
  return card;
}

std::optional<Incident> Runtime::mark_busy(const std::string& incident_id) {
  auto db = store();
  std::optional<Incident> card = db->get_incident(incident_id);
  if (!card) return std::nullopt;
  double until = unix_now() + settings().busy_mute_hours * 3600.0;
  db->add_mute(_busy_pattern(*card), until,
               card->summary.empty() ? std::string(BUSY_NOTE_FALLBACK) : card->summary);
  settle_answer(*this, *db, *card, IncidentStatus::busy);
  return card;
}

json::object Runtime::open_fix_chat(const std::string& incident_id) {
  auto db = store();
  std::optional<Incident> card = db->get_incident(incident_id);
  if (!card) return json::object{{"status", "error"}, {"detail", UNKNOWN_INCIDENT}};
  if (!agent::has_fix_brief(*card)) {
    std::string brief = agent::build_fix_brief(*card);
    card->messages.push_back(message(Role::user, std::string(FIX_THIS_TEXT)));
    card->messages.push_back(message(Role::assistant, std::move(brief)));
    db->save_incident(*card);
    broadcast_incident(*this, *card);
    broadcast_board(*this);
  }
  return json::object{{"status", "discuss"}, {"incident", to_json(*card)}};
}

json::object Runtime::fix_incident(const std::string& incident_id) {
  auto db = store();
  std::optional<Incident> card = db->get_incident(incident_id);
  if (!card) return json::object{{"status", "error"}, {"detail", UNKNOWN_INCIDENT}};
  card->question_answered = true;
  card->messages.push_back(message(Role::user, std::string(RUN_THIS_FIX_TEXT)));

  std::vector<json::object> results;
  std::optional<json::object> pending;
  bool any_ok = false;
  for (const ProposedAction& fix : card->proposed_actions) {
    TryExecuteArgs ta;
    ta.incident_id = card->id;
    ta.source = "card_fix";
    ta.chat_imperative = true;
    json::object r = try_execute(fix, ta);
    const std::string st = status_of(r);
    if (st == "need_deep" && !pending) pending = r;
    if (st == "ok") any_ok = true;
    results.push_back(std::move(r));
  }
  card->messages.push_back(message(Role::assistant, agent::describe_fix_results(results)));

  json::array result_list;
  for (auto& r : results) result_list.push_back(r);
  if (pending) {
    last_pending.set(pending);
    db->save_incident(*card);
    broadcast_incident(*this, *card);
    return json::object{{"status", "need_deep"},
                        {"results", std::move(result_list)},
                        {"pending", *pending},
                        {"incident", to_json(*card)}};
  }
  if (any_ok) {
    card->status = IncidentStatus::fixed;
    card->color = Color::green;
  }
  db->save_incident(*card);
  broadcast_incident(*this, *card);
  broadcast_board(*this);
  return json::object{{"status", any_ok ? "ok" : "error"},
                      {"results", std::move(result_list)},
                      {"incident", to_json(*card)}};
}

}  // namespace vexmoor
