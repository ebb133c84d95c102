// A loopback stand-in for the maker's cloud service: the customer check,
// wallet, catalogue, ledger, checkout, payment verification, release and
// health endpoints, and the activity store (GET, PUT and DELETE of
// /v1/activity). The user is known from the bearer token alone: the "sub"
// of the Firebase ID token the tests mint (the signature is the board's
// business, not the cloud's here).
//
// The activity store keeps one record per user, kind and record id; the
// later write replaces the earlier, as the real service does, so a write
// that arrives late overwrites a newer copy. Every PUT is also kept in
// order for assertions.
//
//   FakeCloudServer cloud;
//   vexmoor::platform::set_env("VEXMOOR_CLOUD_URL", cloud.base_url().c_str());
//   cloud.set_down(503);                    // every call answers 503
//   cloud.set_put_delay(0.02);              // each activity PUT takes 20 ms
//   cloud.record("uid-1", "incident", id);  // the stored record, if any
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "support/loopback_server.hpp"
#include "vexmoor/auth/jwt.hpp"
#include "vexmoor/base/json_read.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor::testing {

class FakeCloudServer {
 public:
  struct Record {
    std::string kind;
    std::string record_id;
    double updated_at = 0;
    boost::json::object payload;
  };
  struct Put {
    std::string uid;
    Record record;
  };

  FakeCloudServer() : server_([this](const LoopbackRequest& r) { return handle(r); }) {}

  std::string base_url() const { return server_.base_url(); }
  LoopbackServer& http() { return server_; }

  // Every request but /health answers `status` (0: back to normal).
  void set_down(int status) {
    std::lock_guard lock(mu_);
    down_ = status;
  }
  // Each activity PUT takes this long before it is answered (a slow cloud).
  void set_put_delay(double seconds) {
    std::lock_guard lock(mu_);
    put_delay_s_ = seconds;
  }
  // /health answers "ok" or not.
  void set_healthy(bool ok) {
    std::lock_guard lock(mu_);
    healthy_ = ok;
  }
  // The next request to `path` answers `status` (a JSON error body).
  void fail_next(const std::string& path, int status) {
    std::lock_guard lock(mu_);
    fail_next_[path].push_back(status);
  }
  // The answer of a billing endpoint ("/v1/wallet", ...), replacing the
  // built-in one.
  void set_answer(const std::string& path, boost::json::object body) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(body);
  }
  // Seeds a user's activity record.
  void put_record(const std::string& uid, Record r) {
    std::lock_guard lock(mu_);
    records_[uid][{r.kind, r.record_id}] = std::move(r);
  }

  std::optional<Record> record(const std::string& uid, const std::string& kind,
                               const std::string& record_id) const {
    std::lock_guard lock(mu_);
    auto u = records_.find(uid);
    if (u == records_.end()) return std::nullopt;
    auto it = u->second.find({kind, record_id});
    if (it == u->second.end()) return std::nullopt;
    return it->second;
  }
  std::vector<Record> records(const std::string& uid) const {
    std::lock_guard lock(mu_);
    std::vector<Record> out;
    auto u = records_.find(uid);
    if (u == records_.end()) return out;
    for (const auto& [k, r] : u->second) out.push_back(r);
    return out;
  }
  // Accepted PUTs in the order they arrived.
  std::vector<Put> puts() const {
    std::lock_guard lock(mu_);
    return puts_;
  }
  std::size_t put_count() const {
    std::lock_guard lock(mu_);
    return puts_.size();
  }
  // Users whose records were deleted, in order.
  std::vector<std::string> deletes() const {
    std::lock_guard lock(mu_);
    return deletes_;
  }
  // Requests to `path` (and method, when given) the service has seen.
  std::vector<LoopbackRequest> requests(const std::string& path,
                                        const std::string& method = "") const {
    std::vector<LoopbackRequest> out;
    for (auto& r : server_.requests())
      if (r.path == path && (method.empty() || r.method == method)) out.push_back(r);
    return out;
  }

  // The user a bearer token names ("" when there is none).
  static std::string uid_of(const LoopbackRequest& r) {
    std::string auth = r.header("Authorization").value_or("");
    if (auth.rfind("Bearer ", 0) != 0) return {};
    auto jwt = auth::decode_jwt(auth.substr(7));
    if (!jwt) return {};
    auto sub = jwt->payload.if_contains("sub");
    return sub && sub->is_string() ? std::string(sub->get_string()) : std::string();
  }

 private:
  static LoopbackResponse error(int status, const std::string& code) {
    return LoopbackResponse::json(boost::json::serialize(boost::json::object{{"error", code}}),
                                  status);
  }
  static LoopbackResponse ok(const boost::json::value& v) {
    return LoopbackResponse::json(boost::json::serialize(v));
  }

  LoopbackResponse handle(const LoopbackRequest& r) {
    if (r.method == "PUT") {
      double delay = 0;
      {
        std::lock_guard lock(mu_);
        delay = put_delay_s_;
      }
      if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    }
    std::lock_guard lock(mu_);
    if (r.path == "/health")
      return ok(boost::json::object{{"status", healthy_ ? "ok" : "degraded"}});
    if (auto f = fail_next_.find(r.path); f != fail_next_.end() && !f->second.empty()) {
      int status = f->second.front();
      f->second.erase(f->second.begin());
      return error(status, "injected");
    }
    if (down_) return error(down_, "unavailable");
    if (r.path == "/v1/release") return answer(r.path, {{"version", "0.2.0"}, {"notes", "New"}});
    const std::string uid = uid_of(r);
    if (uid.empty()) return error(401, "unauthorized");
    if (r.path == "/v1/activity") {
      if (r.method == "GET") {
        boost::json::array list;
        for (const auto& [k, rec] : records_[uid])
          list.push_back(boost::json::object{{"kind", rec.kind},
                                             {"record_id", rec.record_id},
                                             {"updated_at", rec.updated_at},
                                             {"payload", rec.payload}});
        return ok(boost::json::object{{"records", list}});
      }
      if (r.method == "DELETE") {
        std::size_t n = records_[uid].size();
        records_.erase(uid);
        deletes_.push_back(uid);
        return ok(boost::json::object{{"deleted", n}});
      }
      return error(405, "method");
    }
    if (r.path.rfind("/v1/activity/", 0) == 0 && r.method == "PUT") {
      std::string rest = r.path.substr(13);
      auto slash = rest.find('/');
      if (slash == std::string::npos) return error(404, "not_found");
      auto body = parse_json(r.body);
      if (!body || !body->is_object()) return error(422, "invalid");
      const auto& o = body->get_object();
      Record rec;
      rec.kind = rest.substr(0, slash);
      rec.record_id = rest.substr(slash + 1);
      rec.updated_at = json_number(o, "updated_at").value_or(0);
      if (auto p = o.if_contains("payload"); p && p->is_object()) rec.payload = p->get_object();
      records_[uid][{rec.kind, rec.record_id}] = rec;
      puts_.push_back({uid, rec});
      LoopbackResponse empty;
      empty.status = 204;
      empty.content_type.clear();
      return empty;
    }
    if (r.path == "/v1/me") return answer(r.path, {{"uid", uid}});
    if (r.path == "/v1/wallet") return answer(r.path, {{"balance", 5}, {"held", 0}, {"uid", uid}});
    if (r.path == "/v1/catalog")
      return answer(r.path,
                    {{"items", boost::json::array{boost::json::object{
                                   {"sku", "credits_100"}, {"credits", 100}, {"price", 4.99}}}}});
    if (r.path == "/v1/ledger")
      return answer(r.path, {{"entries", boost::json::array{boost::json::object{
                                             {"reason", "signup"}, {"credits", 5}}}}});
    if (r.path == "/v1/checkout" || r.path == "/v1/payments/verify") {
      auto body = parse_json(r.body);
      if (!body || !body->is_object()) return error(422, "invalid");
      boost::json::object echo = body->get_object();
      echo["uid"] = uid;
      echo["handled_by"] = r.path;
      if (auto a = answers_.find(r.path); a != answers_.end()) return ok(a->second);
      return ok(echo);
    }
    return error(404, "not_found");
  }

  LoopbackResponse answer(const std::string& path, boost::json::object fallback) {
    auto a = answers_.find(path);
    return ok(a != answers_.end() ? a->second : fallback);
  }

  mutable std::mutex mu_;
  int down_ = 0;
  bool healthy_ = true;
  double put_delay_s_ = 0;
  std::map<std::string, std::vector<int>> fail_next_;
  std::map<std::string, boost::json::object> answers_;
  std::map<std::string, std::map<std::pair<std::string, std::string>, Record>> records_;
  std::vector<Put> puts_;
  std::vector<std::string> deletes_;
  LoopbackServer server_;
};

}  // namespace vexmoor::testing
