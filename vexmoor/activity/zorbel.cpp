#include "vexmoor/activity/zorbel.hpp"

#include "vexmoor/base/config.hpp"
#include "vexmoor/billing/cloud_call.hpp"
#include "vexmoor/http/http_client.hpp"

namespace vexmoor::activity {

CloudActivityClient::CloudActivityClient(std::string base_url, Getter token_getter)
    : base_url_(billing::cloud_base(std::move(base_url))), token_getter_(std::move(token_getter)) {}

json::object CloudActivityClient::_request(const std::string& method, const std::string& path,
                                           const std::optional<json::object>& body) {
  const std::string token = token_getter_ ? config::trim(token_getter_()) : std::string();
  if (token.empty()) throw ActivityError("missing id token");
  http::Response resp;
  try {
    resp = billing::cloud_call(method, base_url_ + path, token, body, CLOUD_ACTIVITY_TIMEOUT_S);
  } catch (const std::exception& e) {
    throw ActivityError(std::string("cloud activity unreachable: ") + e.what());
  }
  // Redirects are not followed: a 3xx is no answer, and a change it took
  // for delivered would be lost.
  if (resp.status < 200 || resp.status >= 300)
    throw ActivityError("cloud activity answered HTTP " + std::to_string(resp.status),
                        static_cast<int>(resp.status));
  auto o = billing::cloud_body(resp.body);
  if (!o) throw ActivityError("cloud activity answered with a body that is not JSON",
                              static_cast<int>(resp.status));
  return std::move(*o);
}

json::object CloudActivityClient::list_activity(const std::string&) {
  return _request("GET", "/v1/activity");
}

json::object CloudActivityClient::upsert_activity(const std::string&, const std::string& kind,
                                                  const std::string& record_id, double updated_at,
                                                  const json::object& payload) {
  // Kinds and ids are the board's own words, but a record id may hold any
  // character: each is one encoded path segment.
  std::string path = "/v1/activity/" + http::url_encode(kind) + "/" + http::url_encode(record_id);
  return _request("PUT", path, json::object{{"updated_at", updated_at}, {"payload", payload}});
}

json::object CloudActivityClient::delete_activity(const std::string&) {
  return _request("DELETE", "/v1/activity");
}

ZorbelActivity::ZorbelActivity(std::shared_ptr<ActivityClient> client, Getter uid_getter)
    : client_(std::move(client)), uid_getter_(std::move(uid_getter)) {}

std::string ZorbelActivity::customer() const {
  std::string id = uid_getter_ ? config::trim(uid_getter_()) : std::string();
  if (id.empty()) throw ActivityError("missing customer id");
  return id;
}

void ZorbelActivity::put(const RemoteRecord& r) {
  client_->upsert_activity(customer(), r.kind, r.record_id, r.updated_at, r.payload);
}

ActivityBundle ZorbelActivity::fetch_activity(const std::string&) {
  return bundle_from_listing(client_->list_activity(customer()));
}

void ZorbelActivity::upsert_incident(const std::string&, const Incident& incident) {
  put(record_of(incident));
}

void ZorbelActivity::upsert_chat_thread(const std::string&, const AgentSession& session,
                                        const std::string& title) {
  put(record_of_thread(session, title));
}

void ZorbelActivity::upsert_action_log(const std::string&, const ActionLogRow& row) {
  put(record_of(row));
}

void ZorbelActivity::upsert_rule(const std::string&, const Rule& rule) { put(record_of(rule)); }

void ZorbelActivity::upsert_mute(const std::string&, const Mute& mute) { put(record_of(mute)); }

void ZorbelActivity::upsert_session(const std::string&, const AgentSession& session) {
  put(record_of_desk(session));
}

void ZorbelActivity::delete_all(const std::string&) { client_->delete_activity(customer()); }

}  // namespace vexmoor::activity
