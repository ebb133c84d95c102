// A loopback stand-in for the Zorbel billing service, speaking the protocol
// of docs/billing-protocol.md: POST /v1/{operation} with a JSON object of
// named arguments and "Authorization: Bearer {api key}", one JSON object
// back; 402 {"error":"out_of_credits"} when a debit is not covered.
//
// It keeps real state (customers, balances, holds, ledger, activity records)
// and honours idempotency keys: a repeated call with the same operation and
// key answers what the first answered and changes nothing. Every call is
// recorded for assertions.
//
//   FakeBillingServer billing("test-key");
//   billing.set_balance("uid-1", 3);
//   BillingClient client(billing.base_url(), "test-key");
//   client.debit("uid-1", "llm_run", "hold", "k1");
//   billing.calls("debit").size();           // 1
//   billing.fail_next("debit", 503);         // the next debit answers 503
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "support/loopback_server.hpp"

namespace vexmoor::testing {

// Each request passes through handle, which checks the path, body and API key, then applies
// injected failures and remembered answers before dispatch changes any state. One mutex covers a
// whole request as well as each test-side accessor, so a test can inspect or alter the state while
// the server thread is running. Holds reserve credits without touching the balance; the balance
// falls when a hold is finalized, or at once for a debit made in another mode.
class FakeBillingServer {
 public:
  struct Call {
    std::string op;
    boost::json::object args;
    // The whole header value, with "Bearer " in front of the key.
    std::optional<std::string> authorization;
  };
  struct Hold {
    std::string customer_id;
    std::string status;  // "held", "finalized", "failed", "released"
    std::int64_t input_tokens = 0, output_tokens = 0;
  };

  // The handler keeps a pointer to this object; the mutex member rules out copying and moving, so
  // that pointer stays good for as long as the server runs.
  explicit FakeBillingServer(std::string api_key = "test-billing-key", double signup_credits = 5)
      : api_key_(std::move(api_key)),
        signup_credits_(signup_credits),
        server_([this](const LoopbackRequest& r) { return handle(r); }) {}

  std::string base_url() const { return server_.base_url(); }
  LoopbackServer& http() { return server_; }

  // Replaces the balance rather than adding to it, and makes the customer known, so a debit works
  // without an earlier ensure_customer. Open holds still count: with one held, a balance of 1
  // covers no further debit.
  void set_balance(const std::string& customer_id, double credits) {
    std::lock_guard lock(mu_);
    customers_[customer_id].balance = credits;
    customers_[customer_id].exists = true;
  }
  // Credits reserved by open holds are not subtracted. An unknown customer reads as 0, so use
  // has_customer to tell the two apart.
  double balance(const std::string& customer_id) const {
    std::lock_guard lock(mu_);
    auto it = customers_.find(customer_id);
    return it == customers_.end() ? 0.0 : it->second.balance;
  }
  bool has_customer(const std::string& customer_id) const {
    std::lock_guard lock(mu_);
    auto it = customers_.find(customer_id);
    return it != customers_.end() && it->second.exists;
  }
  std::optional<Hold> hold(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = holds_.find(id);
    if (it == holds_.end()) return std::nullopt;
    return it->second;
  }
  // The next call of `op` answers `status` with {"error": code} instead.
  void fail_next(const std::string& op, int status, std::string code = "injected") {
    std::lock_guard lock(mu_);
    // Failures queue up per operation: 503 then 500 for "debit" fail the next two debits in that
    // order, and the third is handled normally.
    failures_[op].push_back({status, std::move(code)});
  }
  // The next debit answers without `id` (a hold the board cannot settle).
  void omit_next_hold_id() {
    std::lock_guard lock(mu_);
    // Stays set until a debit gets past the credit check; one refused with 402 or met by an
    // injected failure does not use it up.
    omit_hold_id_ = true;
  }
  // Returns a copy, so the caller can walk it without the lock while new requests are being
  // recorded.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> calls(const std::string& op) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.op == op) out.push_back(c);
    return out;
  }
  std::vector<std::string> ops() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.op);
    return out;
  }
  // Forgets only the record of calls. Balances, holds, queued failures and remembered answers
  // remain, so an idempotency key used before still replays.
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  struct Customer {
    // Set by ensure_customer and set_balance. verify_payment can create an entry without it;
    // grant, get_wallet and debit then still answer 404, and a later ensure_customer keeps the
    // credits already there.
    bool exists = false;
    double balance = 0;
    std::string email, name;
  };
  struct Failure {
    int status;
    std::string code;
  };

  static LoopbackResponse error(int status, std::string code, std::string detail) {
    return LoopbackResponse::json(
        boost::json::serialize(boost::json::object{{"error", code}, {"detail", detail}}), status);
  }
  static LoopbackResponse ok(const boost::json::object& o) {
    return LoopbackResponse::json(boost::json::serialize(o));
  }
  // A missing key and a value that is not a string both give an empty string, which callers treat
  // as "not given".
  static std::string text(const boost::json::object& a, const char* key) {
    auto it = a.find(key);
    if (it == a.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
  }
  static double number(const boost::json::object& a, const char* key, double dflt) {
    auto it = a.find(key);
    if (it == a.end() || !it->value().is_number()) return dflt;
    return it->value().to_number<double>();
  }

  LoopbackResponse handle(const LoopbackRequest& r) {
    // Held until the answer is ready, so requests take effect one at a time. The mutex is not
    // recursive: code reached from here must use held and the maps directly, never the public
    // accessors.
    std::lock_guard lock(mu_);
    const std::string prefix = "/v1/";
    if (r.method != "POST" || r.path.rfind(prefix, 0) != 0)
      return error(404, "not_found", "no such endpoint");
    const std::string op = r.path.substr(prefix.size());
    boost::system::error_code ec;
    boost::json::value body = boost::json::parse(r.body, ec);
    if (ec || !body.is_object()) return error(400, "bad_request", "body is not a JSON object");
    const boost::json::object& a = body.as_object();
    // Recorded before the key check, so calls refused with 401 or by an injected failure still
    // appear in calls; those with a bad path or body do not.
    calls_.push_back({op, a, r.header("Authorization")});
    if (r.header("Authorization") != "Bearer " + api_key_)
      return error(401, "unauthorized", "bad API key");
    // Comes before the idempotency lookup and returns without storing anything, so a retry with
    // the same key after an injected 503 is carried out for real.
    if (auto f = failures_.find(op); f != failures_.end() && !f->second.empty()) {
      Failure fl = f->second.front();
      f->second.erase(f->second.begin());
      return error(fl.status, fl.code, "injected failure");
    }
    // Idempotency: same operation and key, same answer, no second effect.
    const std::string key = text(a, "idempotency_key");
    // The operation is part of the memo key, so "k1" used for a debit and for its finalize_debit
    // are separate entries.
    const std::string memo = op + "\n" + key;
    if (!key.empty()) {
      if (auto m = replies_.find(memo); m != replies_.end()) return m->second;
    }
    LoopbackResponse resp = dispatch(op, a);
    // Refusals are remembered too: after a 402 under "k1", raising the balance does not help a
    // retry with "k1"; it takes a new key.
    if (!key.empty() && resp.status < 500) replies_[memo] = resp;
    return resp;
  }

  LoopbackResponse dispatch(const std::string& op, const boost::json::object& a) {
    const std::string cid = text(a, "customer_id");
    if (op == "ensure_customer") {
      if (cid.empty()) return error(422, "invalid", "customer_id is required");
      Customer& c = customers_[cid];
      const bool created = !c.exists;
      c.exists = true;
      c.email = text(a, "email");
      c.name = text(a, "name");
      return ok({{"customer_id", cid}, {"created", created}});
    }
    if (op == "grant") {
      auto it = customers_.find(cid);
      if (it == customers_.end() || !it->second.exists)
        return error(404, "unknown_customer", "no such customer");
      // Without "credits" the signup amount is granted, 5 by default.
      const double credits = number(a, "credits", signup_credits_);
      it->second.balance += credits;
      ledger_.push_back({{"customer_id", cid}, {"kind", "grant"}, {"credits", credits},
                         {"reason", text(a, "reason")}});
      return ok({{"customer_id", cid}, {"granted", credits}, {"balance", it->second.balance}});
    }
    if (op == "get_wallet") {
      auto it = customers_.find(cid);
      if (it == customers_.end() || !it->second.exists)
        return error(404, "unknown_customer", "no such customer");
      return ok({{"customer_id", cid}, {"balance", it->second.balance}, {"held", held(cid)}});
    }
    if (op == "get_catalog")
      return ok({{"items", boost::json::array{boost::json::object{{"sku", "llm_run"}, {"credits", 1}},
                                              boost::json::object{{"sku", "credits_100"},
                                                                  {"credits", 100},
                                                                  {"price", 499}}}}});
    if (op == "get_ledger") {
      boost::json::array entries;
      for (const auto& e : ledger_)
        if (text(e, "customer_id") == cid) entries.push_back(e);
      // Entries are in the order they were booked, so trimming from the front keeps the latest:
      // with 5 entries and a limit of 2, the first three go.
      const auto limit = static_cast<std::size_t>(number(a, "limit", 50));
      while (entries.size() > limit) entries.erase(entries.begin());
      return ok({{"entries", entries}});
    }
    if (op == "debit") {
      auto it = customers_.find(cid);
      if (it == customers_.end() || !it->second.exists)
        return error(404, "unknown_customer", "no such customer");
      // Open holds count against the balance. With a balance of 3 and two held, 3 - 2 = 1 still
      // covers a third; after that 3 - 3 = 0 answers 402.
      if (it->second.balance - held(cid) < 1)
        return error(402, "out_of_credits", "credits do not cover llm_run");
      const std::string id = "hold_" + std::to_string(++next_hold_);
      holds_[id] = Hold{cid, text(a, "mode") == "hold" ? "held" : "finalized"};
      if (text(a, "mode") != "hold") it->second.balance -= 1;
      // The hold has already been stored, so it goes on reserving a credit although the caller
      // never learns its id.
      if (omit_hold_id_) {
        omit_hold_id_ = false;
        return ok({{"status", "held"}});
      }
      return ok({{"id", id}, {"status", holds_[id].status}});
    }
    if (op == "finalize_debit" || op == "release_debit") {
      auto it = holds_.find(text(a, "debit_id"));
      if (it == holds_.end()) return error(404, "unknown_debit", "no such debit");
      // A hold is settled once. A repeat under the same idempotency key never gets here, as handle
      // replays the first answer; a repeat without a key gets 409.
      if (it->second.status != "held") return error(409, "already_settled", "debit is settled");
      bool failed = false;
      if (auto f = a.find("failed"); f != a.end() && f->value().is_bool()) failed = f->value().get_bool();
      // Each outcome ends the reservation, but only finalizing charges. From a balance of 3 with
      // one held, release or failure leaves 3 and none held, and finalizing leaves 2 and none
      // held.
      if (op == "release_debit") {
        it->second.status = "released";
      } else if (failed) {
        it->second.status = "failed";
      } else {
        it->second.status = "finalized";
        it->second.input_tokens = static_cast<std::int64_t>(number(a, "input_tokens", 0));
        it->second.output_tokens = static_cast<std::int64_t>(number(a, "output_tokens", 0));
        customers_[it->second.customer_id].balance -= 1;
        ledger_.push_back({{"customer_id", it->second.customer_id}, {"kind", "debit"},
                           {"credits", -1}, {"debit_id", text(a, "debit_id")}});
      }
      return ok({{"id", text(a, "debit_id")}, {"status", it->second.status}});
    }
    if (op == "create_checkout")
      return ok({{"checkout_id", "chk_" + std::to_string(++next_hold_)},
                 {"provider", text(a, "provider")},
                 {"sku", text(a, "sku")}});
    if (op == "verify_payment") {
      // Any token that is not empty counts as paid and adds 100 credits, whatever the sku.
      const bool good = !text(a, "token").empty();
      if (good) customers_[cid].balance += 100;
      return ok({{"verified", good}, {"sku", text(a, "sku")}});
    }
    if (op == "list_activity") {
      boost::json::array records;
      // Records come out in the map's order, by kind and record id, not in the order they were
      // written.
      for (const auto& [k, rec] : activity_)
        if (k.first == cid) records.push_back(rec);
      return ok({{"records", records}});
    }
    if (op == "upsert_activity") {
      const std::string id = text(a, "kind") + "/" + text(a, "record_id");
      boost::json::object rec{{"kind", text(a, "kind")},
                              {"record_id", text(a, "record_id")},
                              {"updated_at", number(a, "updated_at", 0)}};
      if (auto p = a.find("payload"); p != a.end()) rec["payload"] = p->value();
      // Replaces the whole record, so an update sent without a payload drops the earlier one.
      activity_[{cid, id}] = rec;
      return ok({{"ok", true}});
    }
    if (op == "delete_activity") {
      std::size_t n = 0;
      for (auto it = activity_.begin(); it != activity_.end();)
        if (it->first.first == cid) {
          // erase returns the next entry, so the iterator is advanced by hand only when nothing
          // was removed.
          it = activity_.erase(it);
          ++n;
        } else {
          ++it;
        }
      return ok({{"deleted", static_cast<std::int64_t>(n)}});
    }
    return error(404, "unknown_operation", "no such operation");
  }

  // The caller must already hold the mutex. Each open hold counts as one credit, and settled ones
  // stay in the map without counting.
  double held(const std::string& cid) const {
    double n = 0;
    for (const auto& [id, h] : holds_)
      if (h.customer_id == cid && h.status == "held") n += 1;
    return n;
  }

  std::string api_key_;
  double signup_credits_;
  mutable std::mutex mu_;
  std::map<std::string, Customer> customers_;
  std::map<std::string, Hold> holds_;
  std::vector<boost::json::object> ledger_;
  std::map<std::pair<std::string, std::string>, boost::json::object> activity_;
  std::map<std::string, LoopbackResponse> replies_;
  std::map<std::string, std::vector<Failure>> failures_;
  std::vector<Call> calls_;
  int next_hold_ = 0;
  bool omit_hold_id_ = false;
  // Last: it calls back into the members above from its own thread.
  LoopbackServer server_;
};

}  // namespace vexmoor::testing
