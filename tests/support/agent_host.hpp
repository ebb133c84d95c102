// An investigator host over its own state, for tests of the agent's tools
// and the investigator without a runtime: a real SQLite board database for
// cards, rules, mutes, settings and the desk session; samples set by the
// test; actions recorded and answered from a script.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexmoor/agent/host.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor::testing {

// Board questions are passed to the store, while latest_sample and ring answer from a list the
// test fills, so a test shapes what the agent sees by preparing both before it runs. Calls that
// act or report are appended to public vectors for the test to read afterwards. No lock guards
// these members, so a test that runs the agent on another thread must wait for it to finish before
// reading them.
class AgentTestHost : public agent::InvestigatorHost {
 public:
  explicit AgentTestHost(const std::filesystem::path& db_path)
      : db(std::make_shared<Store>(db_path)) {}

  struct ActionCall {
    ProposedAction item;
    std::string incident_id, source;
    bool chat_imperative = false, deep_confirmed = false;
  };

  std::optional<Sample> latest_sample() const override {
    if (samples.empty()) return std::nullopt;
    return samples.back();
  }
  std::optional<Settings> current_settings() const override { return db->get_settings(); }
  std::optional<Incident> find_incident(const std::string& id) const override {
    return db->get_incident(id);
  }
  json::object try_execute(const ProposedAction& item,
                           const std::optional<std::string>& incident_id, std::string_view source,
                           bool chat_imperative, bool deep_confirmed) override {
    // Recorded before the answer is made, so a scripted answer that looks at actions finds its own
    // call last. A missing incident id is stored as an empty string.
    actions.push_back({item, incident_id.value_or(""), std::string(source), chat_imperative,
                       deep_confirmed});
    if (action_answer) return action_answer(item);
    return json::object{{"status", "ok"}, {"detail", "done " + item.action_id}};
  }
  void note_trace(const AgentTrace& trace) override { traces.push_back(trace); }
  collector::Ring ring() const override { return samples; }
  std::vector<Incident> open_incidents() const override { return db->open_incidents(); }
  std::vector<Rule> list_rules() const override { return db->list_rules(); }
  std::vector<Mute> active_mutes() const override { return db->active_mutes(); }
  std::optional<AgentSession> agent_session() const override { return db->get_agent_session(); }
  // Reads the minutes kept in the store; samples put only in the samples member do not show up
  // here.
  std::vector<RollupMinute> samples_since(double ts) const override { return db->samples_since(ts); }
  json::object process_detail(std::int64_t pid) override {
    return json::object{{"pid", pid}, {"name", "proc" + std::to_string(pid)}, {"cpu", 1.5}};
  }
  void attach_proposal(const std::string& incident_id, const ProposedAction& item) override {
    // The proposal is recorded even when no such card exists; only a card found in the store is
    // changed and saved back.
    proposals.emplace_back(incident_id, item);
    if (auto card = db->get_incident(incident_id)) {
      card->proposed_actions.push_back(item);
      db->save_incident(*card);
    }
  }
  std::string current_id_token() const override { return id_token; }
  std::string current_turn_key() const override { return turn_key; }

  std::shared_ptr<Store> db;
  // Newest last, since latest_sample answers with the back element.
  collector::Ring samples;
  std::vector<ActionCall> actions;
  // Left empty, every action is answered with status "ok".
  std::function<json::object(const ProposedAction&)> action_answer;
  std::vector<AgentTrace> traces;
  std::vector<std::pair<std::string, ProposedAction>> proposals;
  std::string id_token, turn_key;
};

}  // namespace vexmoor::testing
