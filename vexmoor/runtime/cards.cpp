/*
 * Turns a trigger, a heartbeat or a user's request into an incident card and carries it through to
 * an answer. investigate wraps investigation_body in the billing meter; the body opens the card,
 * runs the model, stores the diagnosis and hands the fixes to run_fixes. The answer methods below
 * load the card by id from the user's store, change it, save it, then broadcast it. Saving comes
 * before broadcasting throughout, since the board is built from the store. Approvals that a fix
 * leaves waiting go to the confirms object, held per uid.
 */
#include "vexmoor/runtime/cards.hpp"

#include <exception>
#include <vector>

#include "vexmoor/agent/diagnosis.hpp"
#include "vexmoor/agent/fix_brief.hpp"
#include "vexmoor/billing/errors.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/runtime/board.hpp"
#include "vexmoor/runtime/incidents.hpp"
#include "vexmoor/runtime/confirms.hpp"
#include "vexmoor/runtime/fixes.hpp"
#include "vexmoor/runtime/hosts.hpp"
#include "vexmoor/runtime/task_group.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

namespace {

const observability::Logger& log() {
  static const observability::Logger l = observability::get_logger("runtime");
  return l;
}

void broadcast_incident(CardsHost& rt, const UserScope& who, const Incident& card) {
  rt.broadcast(who, json::object{{"type", "incident"}, {"incident", to_json(card)}});
}

void broadcast_board(CardsHost& rt, const UserScope& who) {
  rt.broadcast(who, json::object{{"type", "board"}, {"board", to_json(rt.health_board(who.store))}});
}

ChatMessage message(Role role, std::string content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// The user's fine and busy answers both settle the card green and answered.
void settle_answer(CardsHost& rt, const UserScope& who, Incident& card, IncidentStatus status) {
  card.status = status;
  card.color = Color::green;
  card.question_answered = true;
  who.store->save_incident(card);
  broadcast_incident(rt, who, card);
  broadcast_board(rt, who);
}

}  // namespace

// The members are initialised in the order the class declares them, and that order matters: the
// billing mode is worked out from billing_, and the investigator keeps hold of *host_. The token
// callback captures the address of the host, so the host must outlive this object.
Cards::Cards(CardsHost& host)
    : runtime_(host),
      billing_(billing::build_billing([r = &host] { return r->identity().id_token; })),
      billing_mode_(billing::current_billing_mode(billing_ != nullptr)),
      models_(std::make_unique<ModelSetup>(agent::EnvModel::read(),
                                           billing_mode_ == billing::BillingMode::metered_direct,
                                           billing_mode_ == billing::BillingMode::metered_direct)),
      host_(make_agent_host(host.agent_ports())),
      investigator_(std::make_unique<agent::Investigator>(*host_)) {
  log().info(billing::mode_line(billing_mode_));
  log().info(billing::own_model_line(billing_mode_ == billing::BillingMode::metered_direct));
}

Cards::~Cards() = default;

void Cards::use_model(std::shared_ptr<agent::ModelAgent> model,
                      std::optional<std::string> init_error) {
  investigator_ = std::make_unique<agent::Investigator>(*host_, std::move(model),
                                                        std::move(init_error));
}

// Builds the callbacks through which the meter sees one run. With a user given, the uid and the
// model choice are fixed to that user; with none, both are looked up again at each call.
billing::MeterPorts Cards::meter_ports(std::optional<UserScope> who) {
  billing::MeterPorts p;
  agent::Investigator* inv = investigator_.get();
  // The run's user's model choice (none: the current user's).
  std::shared_ptr<agent::InvestigatorHost> host;
  // Shared rather than unique because the callback below copies it: a std::function needs a
  // copyable target, and the copy keeps this host alive for as long as the ports are.
  if (who) host = make_agent_host(runtime_.agent_ports(), *who);
  p.wants_llm = [inv, host] { return inv && (host ? inv->wants_llm(*host) : inv->wants_llm()); };
  p.reset_llm_flags = [inv] {
    if (inv) inv->reset_llm_flags();
  };
  p.llm_attempted = [inv] { return inv && inv->llm_attempted(); };
  p.llm_ok = [inv] { return inv && inv->llm_ok(); };
  CardsHost* rt = &runtime_;
  if (who)
    p.current_uid = [uid = who->uid()] { return uid; };
  else
    p.current_uid = [rt] { return rt->identity().uid; };
  p.set_turn_key = [rt](const std::string& key) { rt->identity_state().set_turn_key(key); };
  // Metered by where the model is now: the cloud's proxy, the environment's
  // direct mode as configured, or a user's own choice (metered only through
  // a billing service of the board's own).
  const agent::ModelConfig model = !inv   ? agent::ModelConfig{}
                                   : host ? inv->current_config(*host)
                                          : inv->current_config();
  if (model.source == agent::SOURCE_CLOUD) {
    p.billing = billing_;
    // With neither flag set, as in the metered_direct case of the next branch, the backend is
    // passed on with both cloud and unmetered false.
    p.cloud = true;
  } else if (model.env_direct || !model.ready()) {
    // The environment's direct mode, or a model given to the board as it is.
    p.billing = billing_;
    // The flags follow the mode chosen at construction: cloud mode gives cloud=true and
    // unmetered=false, unmetered_direct gives the reverse.
    p.cloud = billing_mode_ == billing::BillingMode::cloud;
    p.unmetered = billing_mode_ == billing::BillingMode::unmetered_direct;
  } else {
    const bool metered = billing_mode_ == billing::BillingMode::metered_direct;
    // Backend and flag move together here: metered_direct passes billing_ with unmetered=false,
    // and every other mode passes a null backend with unmetered=true, even if billing_ itself is
    // set.
    p.billing = metered ? billing_ : nullptr;
    p.unmetered = !metered;
  }
  // The scope is resolved when the meter calls this, not when the ports are built, so without a
  // fixed user it is whoever is current at that moment.
  p.ensure_customer = [this, who] { return ensure_customer(who ? *who : runtime_.current_scope()); };
  p.workers = runtime_.workers();
  return p;
}

asio::awaitable<void> Cards::ensure_customer(UserScope scope) {
  const Identity who = scope.identity;
  // The check and the mark each take the lock for themselves, so the mutex is not held while the
  // coroutine is suspended in the billing call between them.
  auto is_ensured = [this](const std::string& uid) {
    std::lock_guard lock(ensured_mu_);
    return ensured_.count(uid) > 0;
  };
  auto mark = [this](const std::string& uid) {
    std::lock_guard lock(ensured_mu_);
    ensured_.insert(uid);
  };
  asio::awaitable<void> ensure = billing::ensure_customer_once(
      billing_, billing::CustomerIdentity{who.uid, who.email, who.name, who.id_token}, runtime_.workers(),
      is_ensured, mark);
  co_await std::move(ensure);
}

// Runs one investigation under the meter. A hook set through set_investigate_entry takes over
// completely: neither the ports nor the meter below are used then.
asio::awaitable<Incident> Cards::investigate(InvestigateArgs args) {
  if (entry_) {
    asio::awaitable<Incident> hooked = entry_(std::move(args));
    co_return co_await std::move(hooked);
  }
  // The key and the source are copied out now because args is moved into the work closure further
  // down.
  std::string key = investigation_turn_key(args.source, args.fingerprint);
  std::string source = args.source;
  // Named first: GCC 12 destroys by-value temporaries of a co_await
  // expression twice.
  // The user is fixed for the whole run, its bill included.
  if (!args.scope) args.scope = runtime_.current_scope();
  billing::MeterPorts ports = meter_ports(args.scope);
  std::function<asio::awaitable<Incident>(billing::BilledCallPtr)> work =
      [this, a = std::move(args)](billing::BilledCallPtr call) {
        // Works on a copy: the closure's captures are const, and a std::function may be called
        // more than once, so each call starts from the same arguments with its own billed call.
        InvestigateArgs in_call = a;
        in_call.billed = std::move(call);
        return investigation_body(std::move(in_call));
      };
  asio::awaitable<Incident> billed =
      billing::run_billed<Incident>(ports, std::move(source), std::move(key), std::move(work));
  co_return co_await std::move(billed);
}

// For runs nobody is waiting on: a failure ends here and is not passed to the caller. It is kept
// as an exception_ptr and sorted after the handler: cancellation first, then billing failures, and
// what remains is logged.
asio::awaitable<void> Cards::unattended_investigate(InvestigateArgs args) {
  // Built before args is moved away, for use in the log line at the end.
  std::string what = args.source + ":" + args.fingerprint;
  std::exception_ptr failure;
  try {
    asio::awaitable<Incident> run = investigate(std::move(args));
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  // Stopped with the runtime: nothing failed.
  if (!failure || is_cancellation(failure)) co_return;
  // Credits and billing are the user's business, not an unattended card's.
  if (billing::find_billing_failure(failure) != billing::BillingFailure::none) co_return;
  log().exception("unattended investigation failed " + what, failure);
}

Incident Cards::open_investigation(const UserScope& who, const InvestigateArgs& args) {
  const std::shared_ptr<Store>& db = who.store;
  if (!args.incident) {
    Incident card = new_investigation_card(args.source, args.trigger_kind, args.trigger_detail,
                                           args.fingerprint, args.user_message, runtime_.now());
    // The store's returned card is the one to go on with; the later saves and broadcasts go by its
    // id.
    return db->create_incident(card);
  }
  // A reopened card keeps its earlier messages and diagnosis; its status and colour go back to
  // running, and the user's new message is added at the end.
  Incident card = *args.incident;
  card.status = IncidentStatus::investigating;
  card.color = Color::yellow;
  if (args.user_message) card.messages.push_back(message(Role::user, *args.user_message));
  db->save_incident(card);
  return card;
}

namespace {

// The fixes an investigation runs itself: a trigger's and a heartbeat's
// proposals, and for an order in the chat what it asked to run now (else
// the proposals); the other sources only propose.
std::vector<ProposedAction> fixes_to_run(const InvestigateArgs& args, const Incident& card,
                                         const AgentOutput& out) {
  // For example, a chat order with three proposals and one execute_now entry runs that one; with
  // execute_now empty it runs the three. A chat without the imperative flag runs none.
  if (args.source == "trigger" || args.source == "heartbeat") return card.proposed_actions;
  if (args.source == "chat" && args.chat_imperative)
    return out.execute_now.empty() ? card.proposed_actions : out.execute_now;
  return {};
}

// A health check that names a process an open card already names adds a
// second card for one problem: the first one stands for it.
bool already_on_the_board(Store& db, const Incident& card) {
  // A card without a usable pid cannot be matched, so a missing, zero or negative pid never counts
  // as a duplicate.
  if (!card.primary_pid || *card.primary_pid <= 0) return false;
  for (const Incident& other : db.open_incidents())
    if (other.id != card.id && other.primary_pid == card.primary_pid) return true;
  return false;
}

}  // namespace

// Runs the fixes one after another, each awaited before the next starts. For results of error, ok
// and need_deep, the card ends fixed and green while the third waits for approval.
asio::awaitable<void> Cards::run_fixes(const UserScope& who, const InvestigateArgs& args,
                                       Incident& card, std::vector<ProposedAction> fixes) {
  // Cleared before the first fix, so an approval left by an earlier run cannot be taken for one of
  // this run, even if a fix throws.
  runtime_.confirms().set_pending(who.uid(), std::nullopt);
  std::optional<ActionResult> first_pending;
  for (const ProposedAction& fix : fixes) {
    TryExecuteArgs ta;
    ta.incident_id = card.id;
    // A source outside the vocabulary may only propose.
    ta.source = actions::source_from_word(args.source).value_or(ActionSource::whats_wrong);
    ta.chat_imperative = args.chat_imperative;
    ta.scope = who;
    asio::awaitable<ActionResult> running = runtime_.fixes().try_execute(fix, ta);
    ActionResult r = co_await std::move(running);
    // There is one pending place per user, so the first approval is kept; a later need_deep in the
    // same run does not replace it.
    if (r.status == ActionStatus::need_deep && !first_pending) first_pending = r;
    if (r.ok()) {
      card.status = IncidentStatus::fixed;
      card.color = Color::green;
      // Saved at each success rather than after the loop, so a later fix that throws does not lose
      // what an earlier one achieved.
      who.store->save_incident(card);
    }
  }
  if (first_pending) runtime_.confirms().set_pending(who.uid(), first_pending);
}

asio::awaitable<Incident> Cards::investigation_body(InvestigateArgs args) {
  // The fallback serves direct callers; through investigate the scope is already filled in. One
  // copy of it is used to the end, so a change of current user midway does not split the run
  // across two databases.
  const UserScope who = args.scope ? *args.scope : runtime_.current_scope();
  const std::shared_ptr<Store>& db = who.store;
  Incident card = open_investigation(who, args);
  investigating_ = true;
  broadcast_incident(runtime_, who, card);

  // The exception is held back so that the flag, the card and the board are brought up to date on
  // both paths; it is rethrown at the very end.
  std::exception_ptr failure;
  try {
    agent::RunRequest req;
    req.source = args.source;
    // A reopened card may come with empty trigger fields; the card's own kind and detail then
    // stand in for them.
    req.trigger_kind = args.trigger_kind.empty() ? card.trigger_kind : args.trigger_kind;
    req.trigger_detail = args.trigger_detail.empty() ? card.trigger_detail : args.trigger_detail;
    req.incident_id = card.id;
    req.user_message = args.user_message;
    req.chat_imperative = args.chat_imperative;
    req.billed = args.billed;
    // The tools read and act in this user's database.
    std::unique_ptr<agent::InvestigatorHost> host = make_agent_host(runtime_.agent_ports(), who);
    // The request carries a raw pointer: the unique_ptr above owns the host and must stay in scope
    // until the run has been awaited.
    req.host = host.get();
    asio::awaitable<AgentOutput> run = investigator_->run(std::move(req));
    AgentOutput out = co_await std::move(run);

    if (out.diagnosis) agent::apply_diagnosis(card, *out.diagnosis);
    if (!out.reply.empty()) card.messages.push_back(message(Role::assistant, out.reply));
    db->save_incident(card);
    // Tested after the diagnosis is applied, since the pid compared may come from it. A covered
    // heartbeat card is resolved, and its fixes are skipped below so that the same problem is not
    // acted on twice.
    const bool covered = args.source == "heartbeat" && already_on_the_board(*db, card);
    if (args.source == "heartbeat" && (card.color == Color::green || covered)) {
      card.status = IncidentStatus::resolved;
      db->save_incident(card);
    }

    if (!covered) {
      // fixes_to_run returns its own list, so run_fixes can change the card while walking through
      // it.
      asio::awaitable<void> fixing = run_fixes(who, args, card, fixes_to_run(args, card, out));
      co_await std::move(fixing);
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // However the run ended: clear the flag, announce the card as stored.
  investigating_ = false;
  Incident fresh = card;
  try {
    // Read again because the stored card may have been changed by id during the run, as
    // attach_proposal does. A card that is gone, or a failed read, falls back to the local copy.
    fresh = db->get_incident(card.id).value_or(card);
  } catch (...) {
    log().dropped("card " + card.id + " not read back: announced as the run left it");
  }
  broadcast_incident(runtime_, who, fresh);
  broadcast_board(runtime_, who);
  // The observer hears of a card just when the run succeeded and left it open; one that was fixed
  // or resolved, or whose run failed, goes without notice.
  if (!failure && opened_ && fresh.status == IncidentStatus::open) {
    try {
      opened_(who, fresh);
    } catch (...) {
      log().dropped("the card observer failed: the card stands, without its notice");
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return fresh;
}

// Adds the proposal straight to the stored card and announces nothing; an unknown id is ignored.
void Cards::attach_proposal(const UserScope& who, const std::string& incident_id,
                            const ProposedAction& fix) {
  const std::shared_ptr<Store>& db = who.store;
  std::optional<Incident> card = db->get_incident(incident_id);
  if (!card) return;
  card->proposed_actions.push_back(fix);
  db->save_incident(*card);
}

json::object Cards::process_detail(const UserScope& who, std::int64_t pid) {
  bool rich = true;
  try {
    rich = who.store->get_settings().rich_snapshot;
  } catch (...) {
    log().dropped("settings not read: the process detail is the rich one");
  }
  // One pass cannot measure a rate: the newest sample's reading of the same
  // process is the figure the board showed the user.
  std::optional<double> cpu;
  // The figure stays empty when there is no sample yet or the pid is not in it, for instance a
  // process started since.
  if (std::optional<Sample> s = runtime_.latest()) {
    for (const ProcessSnap& p : s->processes) {
      if (p.pid == pid) {
        cpu = p.cpu;
        break;
      }
    }
  }
  return read_process_detail(pid, rich, cpu);
}

std::optional<Incident> Cards::mark_fine(const UserScope& who, const std::string& incident_id) {
  const std::shared_ptr<Store>& db = who.store;
  std::optional<Incident> card = db->get_incident(incident_id);
  if (!card) return std::nullopt;
  std::string pattern = _rule_pattern(*card);
  // A card that yields no pattern leaves no rule behind but is still settled as fine.
  if (!pattern.empty()) db->add_rule(pattern, _fine_note(*card));
  settle_answer(runtime_, who, *card, IncidentStatus::fine);
  return card;
}

std::optional<Incident> Cards::mark_busy(const UserScope& who, const std::string& incident_id) {
  const std::shared_ptr<Store>& db = who.store;
  std::optional<Incident> card = db->get_incident(incident_id);
  if (!card) return std::nullopt;
  // The setting is in hours and the clock in seconds: 2 hours mutes until now + 7200.
  double until = runtime_.now() + db->get_settings().busy_mute_hours * 3600.0;
  db->add_mute(_busy_pattern(*card), until,
               card->summary.empty() ? std::string(BUSY_NOTE_FALLBACK) : card->summary);
  settle_answer(runtime_, who, *card, IncidentStatus::busy);
  return card;
}

std::optional<Incident> Cards::undo_answer(const UserScope& who, const std::string& incident_id) {
  const std::shared_ptr<Store>& db = who.store;
  std::optional<Incident> card = db->get_incident(incident_id);
  if (!card) return std::nullopt;
  if (card->status == IncidentStatus::fine) {
    // The pattern is worked out afresh from the card, so it must come out as it did in mark_fine.
    // All rules with that pattern go, including one added through another card. The busy branch
    // does the same with mutes.
    const std::string pattern = _rule_pattern(*card);
    for (const Rule& r : db->list_rules())
      if (r.pattern == pattern) db->delete_rule(r.id);
  } else if (card->status == IncidentStatus::busy) {
    const std::string pattern = _busy_pattern(*card);
    // Just the mutes still in force are looked through; one that has run out is left where it is.
    for (const Mute& m : db->active_mutes(runtime_.now()))
      if (m.pattern == pattern) db->delete_mute(m.id);
  } else {
    return card;
  }
  card->status = IncidentStatus::open;
  // The answer painted the card green, so the colour has to be derived again; without a diagnosis
  // it becomes yellow.
  card->color = card->diagnosis ? agent::_color_for(*card->diagnosis) : Color::yellow;
  card->question_answered = false;
  db->save_incident(*card);
  broadcast_incident(runtime_, who, *card);
  broadcast_board(runtime_, who);
  return card;
}

json::object Cards::open_fix_chat(const UserScope& who, const std::string& incident_id) {
  const std::shared_ptr<Store>& db = who.store;
  std::optional<Incident> card = db->get_incident(incident_id);
  if (!card) return json::object{{"status", "error"}, {"detail", UNKNOWN_INCIDENT}};
  // Asking again adds nothing: a card that already holds its brief is returned as it stands, with
  // no save and no broadcast.
  if (!agent::has_fix_brief(*card)) {
    std::string brief = agent::build_fix_brief(*card);
    card->messages.push_back(message(Role::user, std::string(FIX_THIS_TEXT)));
    card->messages.push_back(message(Role::assistant, std::move(brief)));
    db->save_incident(*card);
    broadcast_incident(runtime_, who, *card);
    broadcast_board(runtime_, who);
  }
  return json::object{{"status", "discuss"}, {"incident", to_json(*card)}};
}

// Runs every proposal as an order from the card, then writes the outcome into the card's chat. The
// parameters are taken by value because the coroutine can outlive the caller's arguments.
asio::awaitable<json::object> Cards::fix_incident(UserScope who, std::string incident_id) {
  const std::shared_ptr<Store> db = who.store;
  std::optional<Incident> card = db->get_incident(incident_id);
  if (!card) co_return json::object{{"status", "error"}, {"detail", UNKNOWN_INCIDENT}};
  using Key = std::pair<const Store*, std::string>;
  // Claims the card before the first suspension, so a second request finds the key and is turned
  // away. The store pointer is part of the key so that equal ids in two users' databases do not
  // block each other.
  if (!fixing_.insert(Key{db.get(), card->id}).second)
    co_return json::object{{"status", "error"}, {"detail", FIX_ALREADY_RUNNING}};
  // Gives the claim back on every way out, including an exception from a fix; without it the card
  // would keep refusing. The db copy above outlives this object, so the pointer in the key stays
  // valid until then.
  struct Release {
    std::set<Key>& set;
    Key key;
    ~Release() { set.erase(key); }
  } release{fixing_, Key{db.get(), card->id}};

  std::vector<ActionResult> typed;
  std::optional<ActionResult> pending;
  bool any_ok = false;
  const std::vector<ProposedAction> proposed = card->proposed_actions;
  for (const ProposedAction& fix : proposed) {
    TryExecuteArgs ta;
    ta.incident_id = card->id;
    ta.source = ActionSource::card_fix;
    ta.chat_imperative = true;
    ta.scope = who;
    asio::awaitable<ActionResult> running = runtime_.fixes().try_execute(fix, ta);
    ActionResult r = co_await std::move(running);
    if (r.status == ActionStatus::need_deep && !pending) pending = r;
    if (r.ok()) any_ok = true;
    typed.push_back(std::move(r));
  }
  // The answer is the route's body: the results as the page reads them.
  std::vector<json::object> results;
  results.reserve(typed.size());
  for (const ActionResult& r : typed) results.push_back(r.to_json());
  // The card may have changed while the fixes ran: the answer goes onto the
  // card as it is stored now.
  try {
    // Saving the copy loaded at the start would overwrite whatever was stored on the card in the
    // meantime.
    if (std::optional<Incident> now = db->get_incident(card->id)) card = std::move(now);
  } catch (...) {
    log().dropped("card " + card->id + " not read back: the answer goes onto the card as it was");
  }
  card->question_answered = true;
  card->messages.push_back(message(Role::user, std::string(RUN_THIS_FIX_TEXT)));
  card->messages.push_back(message(Role::assistant, agent::describe_fix_results(results)));

  json::array result_list;
  for (auto& r : results) result_list.push_back(r);
  // A waiting approval comes before any success: results of ok and need_deep answer need_deep, and
  // this branch does not mark the card fixed.
  if (pending) {
    runtime_.confirms().set_pending(who.uid(), pending);
    db->save_incident(*card);
    broadcast_incident(runtime_, who, *card);
    co_return json::object{{"status", "need_deep"},
                           {"results", std::move(result_list)},
                           {"pending", pending->to_json()},
                           {"incident", to_json(*card)}};
  }
  // One success is enough: ok and error together give "ok" and a fixed card. A card with no
  // proposals ends as "error" with an empty result list.
  if (any_ok) {
    card->status = IncidentStatus::fixed;
    card->color = Color::green;
  }
  db->save_incident(*card);
  broadcast_incident(runtime_, who, *card);
  broadcast_board(runtime_, who);
  co_return json::object{{"status", any_ok ? "ok" : "error"},
                         {"results", std::move(result_list)},
                         {"incident", to_json(*card)}};
}

}  // namespace vexmoor
