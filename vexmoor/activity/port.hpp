// The activity mirror: a remote copy of the user's board activity (cards,
// rules, mutes, the action log, chat threads and the desk session) so that it
// follows the user to another installation.
//
// Every operation blocks (callers on the event loop hand it to a worker
// thread) and may fail with any exception; callers log and go on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vexmoor/base/models.hpp"

namespace vexmoor::activity {

// One archived chat thread of a pull.
struct ActivityChat {
  std::string thread_key;
  std::string title;
  double updated_at = 0.0;
  std::optional<std::string> incident_id;
  std::optional<AgentSession> session;
};

// What a pull returns.
struct ActivityBundle {
  std::vector<ActivityChat> chats;
  std::vector<Incident> incidents;
  std::vector<ActionLogRow> actions;
  std::vector<Rule> rules;
  std::vector<Mute> mutes;
  std::optional<AgentSession> session;
};

class ActivityCloud {
 public:
  virtual ~ActivityCloud() = default;

  virtual ActivityBundle fetch_activity(const std::string& id_token) = 0;
  virtual void upsert_incident(const std::string& id_token, const Incident& incident) = 0;
  // An empty title is replaced by the thread's derived title.
  virtual void upsert_chat_thread(const std::string& id_token, const AgentSession& session,
                                  const std::string& title = "") = 0;
  virtual void upsert_action_log(const std::string& id_token, const ActionLogRow& row) = 0;
  virtual void upsert_rule(const std::string& id_token, const Rule& rule) = 0;
  virtual void upsert_mute(const std::string& id_token, const Mute& mute) = 0;
  virtual void upsert_session(const std::string& id_token, const AgentSession& session) = 0;
  virtual void delete_all(const std::string& id_token) = 0;

  // False for the do-nothing mirror: changes need not be kept for it.
  virtual bool active() const { return true; }
};

// No remote store configured: pulls are empty, writes vanish.
class NoopActivityCloud final : public ActivityCloud {
 public:
  ActivityBundle fetch_activity(const std::string&) override { return {}; }
  void upsert_incident(const std::string&, const Incident&) override {}
  void upsert_chat_thread(const std::string&, const AgentSession&, const std::string& = "") override {}
  void upsert_action_log(const std::string&, const ActionLogRow&) override {}
  void upsert_rule(const std::string&, const Rule&) override {}
  void upsert_mute(const std::string&, const Mute&) override {}
  void upsert_session(const std::string&, const AgentSession&) override {}
  void delete_all(const std::string&) override {}
  bool active() const override { return false; }
};

}  // namespace vexmoor::activity
