/*
 * Turns a card into the pattern that silences it, and a pattern back into the sentence the user
 * reads, so both directions must agree on the "kind:process" form. It also builds the card an
 * investigation starts from and reads one live process into JSON. The last part adapts the
 * runtime's ports to the interface the investigator calls: its database reads resolve a user scope
 * on each call, and a scope without a database gives an empty answer instead of an error.
 */
#include "vexmoor/runtime/incidents.hpp"
#include "vexmoor/base/models.hpp"

#include <array>
#include <cmath>
#include <exception>

#include "vexmoor/actions/registry.hpp"
#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/investigator.hpp"
#include "vexmoor/agent/text.hpp"
#include "vexmoor/runtime/board.hpp"
#include "vexmoor/runtime/fixes.hpp"
#include "vexmoor/runtime/cards.hpp"
#include "vexmoor/runtime/desk_delivery.hpp"
#include "vexmoor/runtime/hosts.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

// The match is exact and case-sensitive: "manual" is generic, while a longer fingerprint that
// merely starts with it is not.
bool is_generic_fingerprint(std::string_view fingerprint) {
  for (auto g : GENERIC_FINGERPRINTS)
    if (g == fingerprint) return true;
  return false;
}

std::string _rule_pattern(const Incident& incident) {
  // The action id stands alone here, so the pattern carries neither the process nor the trigger
  // kind, and only the first of several proposals counts.
  if (!incident.proposed_actions.empty()) return incident.proposed_actions.front().action_id;
  if (incident.primary_process && !incident.primary_process->empty()) {
    // Kind "cpu_sustain" and process "Python3" give "cpu_sustain:python3"; with no kind the result
    // is "proc:python3", whose prefix has no row in KIND_WORDS.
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

// The summary wins here, while the text fallback of _rule_pattern tries the root cause first, so a
// rule's note and its pattern can come from different fields.
std::string _fine_note(const Incident& incident) {
  if (!incident.summary.empty()) return incident.summary;
  if (!incident.root_cause.empty()) return incident.root_cause;
  return std::string(FINE_NOTE_FALLBACK);
}

std::string _busy_pattern(const Incident& incident) {
  // A generic fingerprint ("manual") is no trigger's: muting it would mute nothing.
  if (!incident.fingerprint.empty() && !is_generic_fingerprint(incident.fingerprint))
    return incident.fingerprint;
  // Here the fingerprint is tried before the process, the reverse of _rule_pattern, and the
  // process name gets no kind in front of it.
  if (incident.primary_process && !incident.primary_process->empty())
    return agent::lower(*incident.primary_process);
  return "*";
}

namespace {

struct KindWords {
  std::string_view kind;
  std::string_view phrase;
  bool process_first;  // "python3 not responding" rather than "high CPU from python3"
};

// Keep the count equal to the rows: too small does not compile, and too large leaves a row with an
// empty kind, which kind_words would then match for an empty pattern.
constexpr std::array<KindWords, 10> KIND_WORDS{{
    {"cpu_spike", "CPU spikes", false},
    {"cpu_sustain", "high CPU", false},
    {"ram_spike", "RAM spikes", false},
    {"ram_sustain", "high RAM", false},
    {"disk_spike", "disk spikes", false},
    {"disk_sustain", "a busy disk", false},
    {"memory_hold", "holding a lot of memory", true},
    {"core_hog", "keeping one core busy", true},
    {"hung", "not responding", true},
    {"slow", "a slow machine", false},
}};

const KindWords* kind_words(std::string_view kind) {
  for (const KindWords& k : KIND_WORDS)
    if (k.kind == kind) return &k;
  return nullptr;
}

std::string in_quotes(std::string_view text) {
  return "\u201C" + std::string(text) + "\u201D";
}

}  // namespace

std::string silence_subject(std::string_view pattern) {
  if (pattern == "*") return "anything";
  // Without a colon, find gives npos and substr(0, npos) is the whole pattern, so a bare "slow" is
  // still looked up as a kind. Only the first colon splits: "hung:a:b" leaves "a:b" as the
  // process.
  const std::size_t colon = pattern.find(':');
  const KindWords* k = kind_words(pattern.substr(0, colon));
  if (k) {
    const std::string who(colon == std::string_view::npos ? "" : pattern.substr(colon + 1));
    if (who.empty()) return std::string(k->phrase);
    if (k->process_first) return who + " " + std::string(k->phrase);
    return std::string(k->phrase) + " from " + who;
  }
  // Kinds were tried first, so a pattern is looked up as an action id only when its part before
  // the colon is no known kind.
  if (const actions::ActionDef* d = actions::get_action(pattern))
    return "cards proposing " + in_quotes(d->title);
  if (pattern == "heartbeat") return "the periodic health check";
  return "anything about " + in_quotes(pattern);
}

std::string rule_sentence(const Rule& rule) {
  // The action lookup has to come before silence_subject, which also knows action ids: going
  // straight there would promise that no card opens, though a rule naming a fix silences no
  // trigger.
  if (const actions::ActionDef* d = actions::get_action(rule.pattern)) {
    std::string s = "You said " + in_quotes(d->title) + " was not needed";
    // The fallback note says nothing about the card it came from, so it is left out and the
    // sentence ends after "was not needed".
    if (!rule.note.empty() && rule.note != FINE_NOTE_FALLBACK) s += " for " + in_quotes(rule.note);
    return s + ".";
  }
  return "No card opens for " + silence_subject(rule.pattern) + ": you said it's fine.";
}

std::string mute_length(double hours) {
  // Rounding to whole minutes comes before the choice of unit: 2.0 gives 120 and "2 hours", 1.5
  // gives 90 and "90 minutes", 0.999 gives 60 and "1 hour". Zero reads as "0 hours".
  const long minutes = std::lround(hours * 60.0);
  if (minutes % 60 == 0) {
    const long h = minutes / 60;
    return std::to_string(h) + (h == 1 ? " hour" : " hours");
  }
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

std::string fine_done(const Incident& card) {
  const std::string pattern = _rule_pattern(card);
  // The same split as in rule_sentence: an action id as the pattern mutes no trigger, so the
  // answer must not say that no card will open again.
  if (actions::get_action(pattern)) return "Marked fine. The fix is not run.";
  return "Marked fine: no card opens for " + silence_subject(pattern) + " again.";
}

std::string busy_done(const Incident& card, double hours) {
  // The process is named as the card spells it, even when _busy_pattern picks the fingerprint: a
  // card with fingerprint "cpu_sustain:python3" and process "Python3" answers "Muted Python3".
  const std::string subject = card.primary_process && !card.primary_process->empty()
                                  ? *card.primary_process
                                  : silence_subject(_busy_pattern(card));
  return "Muted " + subject + " for " + mute_length(hours) + ".";
}

std::string investigation_turn_key(std::string_view source, std::string_view fingerprint) {
  std::string key(source);
  key += ':';
  key += fingerprint.empty() ? std::string_view("new") : fingerprint;
  key += ':';
  // The new id makes each call's key different, even for the same source and fingerprint, so build
  // the key once per investigation and keep it.
  key += new_id();
  return key;
}

bool looks_imperative(std::string_view text) { return agent::looks_imperative(text); }

Incident new_investigation_card(std::string_view source, std::string_view trigger_kind,
                                std::string_view trigger_detail, std::string_view fingerprint,
                                const std::optional<std::string>& user_message, double now) {
  Incident card;
  card.id = new_id();
  card.created_at = now;
  card.updated_at = now;
  // An unknown source word becomes a trigger card instead of failing, but the fingerprint built
  // below still carries the word as it was given.
  card.source = from_word<IncidentSource>(source).value_or(IncidentSource::trigger);
  card.trigger_kind = std::string(trigger_kind);
  card.trigger_detail = std::string(trigger_detail);
  if (fingerprint.empty()) {
    // Source "manual" with kind "slow" gives "manual:slow", which is_generic_fingerprint does not
    // treat as generic, so the pattern functions may use it.
    card.fingerprint = std::string(source) + ":" + std::string(trigger_kind);
  } else {
    card.fingerprint = std::string(fingerprint);
  }
  card.status = IncidentStatus::investigating;
  card.color = Color::yellow;
  card.summary = std::string(INVESTIGATING_LINE);
  // Only an absent message is skipped; an empty string still becomes the first chat message.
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
    // With rich_snapshot, a refusal on a single detail such as the executable path throws, and the
    // caller then gets only the pid and the error, with none of the fields already read.
    platform::ProcessFacts f = platform::read_process(pid, rich_snapshot);
    json::object o;
    o["pid"] = pid;
    o["name"] = f.name;
    o["cpu"] = cpu_hint.value_or(0.0);
    o["rss"] = f.rss;
    o["status"] = f.status;
    // Details that were not asked for stay in the object as null, so its shape is the same for
    // both kinds of read.
    o["exe"] = rich_snapshot ? json::value(f.exe) : json::value(nullptr);
    o["cmdline"] = rich_snapshot ? json::value(json::array(f.cmdline.begin(), f.cmdline.end())) : json::value(nullptr);
    o["create_time"] = f.create_time;
    o["username"] = rich_snapshot ? json::value(f.username) : json::value(nullptr);
    return o;
  } catch (const std::exception& e) {
    // Callers tell failure by the "error" key; a pid of zero or below ends here too, since
    // read_process throws for it.
    return json::object{{"pid", pid}, {"error", e.what()}};
  }
}

// ================================================================ runtime

namespace {

// The investigator's window onto its runtime: one user's (a request's run)
// or, without a scope, the current user's (the runtime's own work).
class RuntimeAgentHost final : public agent::InvestigatorHost {
 public:
  // The ports are held by reference and must outlive this host, while the scope is the host's own
  // copy.
  explicit RuntimeAgentHost(AgentHostPorts& ports, std::optional<UserScope> who = std::nullopt)
      : ports_(ports), who_(std::move(who)) {}
  std::optional<Sample> latest_sample() const override { return ports_.latest(); }
  std::optional<Settings> current_settings() const override {
    // The local pointer shares ownership, so the store stays alive through the call even if the
    // runtime switches databases meanwhile. The other database reads below do the same.
    std::shared_ptr<Store> db = scope().store;
    if (!db) return std::nullopt;
    return db->get_settings();
  }
  std::optional<Incident> find_incident(const std::string& incident_id) const override {
    std::shared_ptr<Store> db = scope().store;
    if (!db) return std::nullopt;
    return db->get_incident(incident_id);
  }
  json::object try_execute(const ProposedAction& item,
                           const std::optional<std::string>& incident_id, std::string_view source,
                           bool chat_imperative, bool deep_confirmed) override {
    TryExecuteArgs a;
    a.incident_id = incident_id;
    // A source word that is not known runs as whats_wrong, here and in run_action.
    a.source = actions::source_from_word(source).value_or(actions::ActionSource::whats_wrong);
    a.chat_imperative = chat_imperative;
    a.deep_confirmed = deep_confirmed;
    // Setting the scope binds the run to this host's user; left unset, Fixes would fall back to
    // the current user, who may be someone else.
    a.scope = scope();
    // Synchronous for the agent's tools: the action runs on the calling
    // thread, so they call this off the event loop.
    return ports_.fixes().try_execute_here(item, a).to_json();
  }
  // The arguments are taken by value because they must live in the coroutine's frame across the
  // suspension. The body starts only when awaited, and it uses this host, so the host must still
  // exist then.
  asio::awaitable<json::object> run_action(ProposedAction item,
                                           std::optional<std::string> incident_id,
                                           std::string source, bool chat_imperative,
                                           bool deep_confirmed, agent::TurnSinkPtr turn) override {
    TryExecuteArgs a;
    a.incident_id = std::move(incident_id);
    a.source = actions::source_from_word(source).value_or(actions::ActionSource::whats_wrong);
    a.chat_imperative = chat_imperative;
    a.deep_confirmed = deep_confirmed;
    a.turn = std::move(turn);
    a.scope = scope();
    // The caller suspends while the action runs on a worker thread.
    asio::awaitable<actions::ActionResult> run =
        ports_.fixes().try_execute(std::move(item), std::move(a));
    actions::ActionResult result = co_await std::move(run);
    co_return result.to_json();
  }
  void note_trace(const AgentTrace& trace) override { ports_.desk().note_trace(scope(), trace); }
  // The tools run on the event loop, where the ring lives.
  collector::Ring ring() const override { return ports_.ring(); }
  std::vector<Incident> open_incidents() const override {
    std::shared_ptr<Store> db = scope().store;
    return db ? db->open_incidents() : std::vector<Incident>{};
  }
  std::vector<Rule> list_rules() const override {
    std::shared_ptr<Store> db = scope().store;
    return db ? db->list_rules() : std::vector<Rule>{};
  }
  std::vector<Mute> active_mutes() const override {
    std::shared_ptr<Store> db = scope().store;
    // Expiry is judged by the runtime's clock, not by the system time read here.
    return db ? db->active_mutes(ports_.now()) : std::vector<Mute>{};
  }
  std::optional<AgentSession> agent_session() const override {
    std::shared_ptr<Store> db = scope().store;
    if (!db) return std::nullopt;
    return db->get_agent_session();
  }
  std::vector<RollupMinute> samples_since(double ts) const override {
    std::shared_ptr<Store> db = scope().store;
    return db ? db->samples_since(ts) : std::vector<RollupMinute>{};
  }
  json::object process_detail(std::int64_t pid) override {
    return ports_.cards().process_detail(scope(), pid);
  }
  void attach_proposal(const std::string& incident_id, const ProposedAction& item) override {
    ports_.cards().attach_proposal(scope(), incident_id, item);
  }
  // A host made for one user returns the token captured with the scope, even if that user's token
  // has been replaced since.
  std::string current_id_token() const override { return scope().identity.id_token; }
  // The turn key comes from the runtime and not from the scope, so it does not depend on which
  // user this host serves.
  std::string current_turn_key() const override { return ports_.turn_key(); }
  asio::any_io_executor blocking_executor() const override { return ports_.workers(); }
  std::optional<agent::ModelConfig> current_model() const override {
    return ports_.cards().models().current(scope().store);
  }

 private:
  // Without a fixed scope, two calls in a row can see different users if a sign-in falls between
  // them, so a method that needs several fields of one user should take the scope once.
  UserScope scope() const { return who_ ? *who_ : ports_.current_scope(); }

  AgentHostPorts& ports_;
  std::optional<UserScope> who_;
};

}  // namespace

std::unique_ptr<agent::InvestigatorHost> make_agent_host(AgentHostPorts& ports) {
  return std::make_unique<RuntimeAgentHost>(ports);
}

// The scope is copied, so the caller's may go away; its store pointer keeps that user's database
// object alive as long as the host.
std::unique_ptr<agent::InvestigatorHost> make_agent_host(AgentHostPorts& ports,
                                                        const UserScope& who) {
  return std::make_unique<RuntimeAgentHost>(ports, who);
}

}  // namespace vexmoor
