// The mirror over a remote store of records: the maker's cloud service
// (CloudActivityClient, the user's ID token) or the billing service
// (its BillingClient, the service's API key).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vexmoor/activity/port.hpp"
#include "vexmoor/activity/records.hpp"
#include "vexmoor/billing/zorbel_client.hpp"

namespace vexmoor::activity {

using Getter = std::function<std::string()>;

inline constexpr double CLOUD_ACTIVITY_TIMEOUT_S = 20.0;

// The three operations the mirror needs of a remote store. Answers are JSON
// objects; failures are exceptions.
class ActivityClient {
 public:
  virtual ~ActivityClient() = default;
  virtual json::object list_activity(const std::string& customer_id) = 0;
  virtual json::object upsert_activity(const std::string& customer_id, const std::string& kind,
                                       const std::string& record_id, double updated_at,
                                       const json::object& payload) = 0;
  virtual json::object delete_activity(const std::string& customer_id) = 0;
};

// A failure of the cloud's activity endpoints: no token, no answer, a status
// of 400 or more, or a body that is not JSON.
class ActivityError : public std::runtime_error {
 public:
  explicit ActivityError(const std::string& m, int status = 0)
      : std::runtime_error(m), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The cloud service's activity endpoints. The customer id is not sent: the
// service knows the user from the bearer token.
class CloudActivityClient final : public ActivityClient {
 public:
  CloudActivityClient(std::string base_url, Getter token_getter);
  json::object list_activity(const std::string& customer_id) override;
  json::object upsert_activity(const std::string& customer_id, const std::string& kind,
                               const std::string& record_id, double updated_at,
                               const json::object& payload) override;
  json::object delete_activity(const std::string& customer_id) override;
  const std::string& base_url() const { return base_url_; }

  // One request: trimmed token or "missing id token" (nothing sent); a fresh
  // connection, 20 s; any status but 2xx fails; empty body or non-object JSON ->
  // {}; non-JSON fails.
  json::object _request(const std::string& method, const std::string& path,
                        const std::optional<json::object>& body = std::nullopt);

 private:
  std::string base_url_;
  Getter token_getter_;
};

// The billing service's client, whose results are passed back as they are.
class BillingActivityClient final : public ActivityClient {
 public:
  explicit BillingActivityClient(std::shared_ptr<const billing::BillingClient> client)
      : client_(std::move(client)) {}
  json::object list_activity(const std::string& customer_id) override {
    return client_->list_activity(customer_id);
  }
  json::object upsert_activity(const std::string& customer_id, const std::string& kind,
                               const std::string& record_id, double updated_at,
                               const json::object& payload) override {
    return client_->upsert_activity(customer_id, kind, record_id, updated_at, payload);
  }
  json::object delete_activity(const std::string& customer_id) override {
    return client_->delete_activity(customer_id);
  }

 private:
  std::shared_ptr<const billing::BillingClient> client_;
};

// The record mapping over a client. The customer id is the current user id,
// trimmed; without one every operation fails with "missing customer id".
// The id_token arguments are not used: the client carries its credential.
class ZorbelActivity final : public ActivityCloud {
 public:
  ZorbelActivity(std::shared_ptr<ActivityClient> client, Getter uid_getter);

  ActivityBundle fetch_activity(const std::string& id_token) override;
  void upsert_incident(const std::string& id_token, const Incident& incident) override;
  void upsert_chat_thread(const std::string& id_token, const AgentSession& session,
                          const std::string& title = "") override;
  void upsert_action_log(const std::string& id_token, const ActionLogRow& row) override;
  void upsert_rule(const std::string& id_token, const Rule& rule) override;
  void upsert_mute(const std::string& id_token, const Mute& mute) override;
  void upsert_session(const std::string& id_token, const AgentSession& session) override;
  void delete_all(const std::string& id_token) override;

  ActivityClient& client() { return *client_; }

 private:
  std::string customer() const;
  void put(const RemoteRecord& r);

  std::shared_ptr<ActivityClient> client_;
  Getter uid_getter_;
};

}  // namespace vexmoor::activity
