/*
 * Turns each billing operation into one HTTP exchange and sorts the outcome into a JSON object or
 * an exception. The public operations only gather their arguments under the wire names and pass
 * them to `call`, which sends, parses and checks. A send that throws, a status outside 2xx and a
 * body that is no JSON object all leave as BillingClientError, with 402 as its subclass
 * OutOfCreditsError. Nothing is retried here, and idempotency keys go out just as the caller gave
 * them.
 */
#include "vexmoor/billing/zorbel_client.hpp"

#include <utility>

#include "vexmoor/base/json_read.hpp"
#include "vexmoor/http/http_client.hpp"

namespace vexmoor::billing {

namespace {

// Gives the empty string both for a missing member and for one that is not a string, so reading an
// oddly shaped error body cannot throw and hide the HTTP failure it came with.
std::string text_member(const json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

}  // namespace

// Trailing slashes go because `call` adds "/v1/" itself: a base ending in "/billing//" is kept as
// "/billing". A base of nothing but slashes ends up empty.
BillingClient::BillingClient(std::string base_url, std::string api_key)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// Checks run in a fixed order: transport, then status, then the shape of the body. `operation`
// goes into the URL unescaped, so it must be a plain path segment such as "grant".
json::object BillingClient::call(const std::string& operation, const json::object& args) const {
  http::Request req;
  req.method = "POST";
  req.url = base_url_ + "/v1/" + operation;
  req.headers = {{"Authorization", "Bearer " + api_key_},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json"}};
  req.body = json::serialize(args);
  req.timeout_s = ZORBEL_TIMEOUT_S;
  // A redirect comes back as an ordinary response and then fails the status check, instead of the
  // POST being repeated at another address.
  req.follow_redirects = false;
  // 4u << 20 is 4194304 bytes, that is 4 MiB.
  req.max_response_bytes = 4u << 20;
  http::Response resp;
  try {
    // Only the send sits inside the try, so the errors thrown further down keep their own status
    // and code and are not relabelled as transport failures.
    resp = http::send(req);
  } catch (const std::exception& e) {
    // Status 0 means that no answer was read, not that nothing happened: the request may have gone
    // out before the failure. A caller that repeats a charge needs the same idempotency key.
    throw BillingClientError(0, "transport", std::string("billing service unreachable: ") + e.what());
  }
  // Reals (credit amounts) read exactly; an empty body is an empty object.
  std::optional<json::value> parsed =
      resp.body.empty() ? std::optional<json::value>(json::object{}) : parse_json(resp.body);
  // An unreadable body is only noted here. With a failed status, the status is the better report,
  // so "bad_answer" is left for 2xx answers.
  const bool not_json = !parsed;
  json::value body = parsed ? std::move(*parsed) : json::value(nullptr);
  if (resp.status < 200 || resp.status >= 300) {  // a 3xx (not followed) answers nothing
    std::string code, detail;
    if (!not_json && body.is_object()) {
      code = text_member(body.as_object(), "error");
      detail = text_member(body.as_object(), "detail");
    }
    // A 503 with an HTML page has no detail or code to read, so it reports "billing service
    // answered HTTP 503" with the code "http".
    if (detail.empty()) detail = "billing service answered HTTP " + std::to_string(resp.status);
    // Must come before the general throw, since callers tell this case apart by its type. The
    // service's own error code is dropped in favour of the fixed one.
    if (resp.status == 402) throw OutOfCreditsError(detail);
    throw BillingClientError(static_cast<int>(resp.status), code.empty() ? "http" : code, detail);
  }
  // Reached only with a 2xx status. An array, a bare null or plain text is refused, while an empty
  // body has already become {} and passes.
  if (not_json || !body.is_object())
    throw BillingClientError(static_cast<int>(resp.status), "bad_answer",
                             "billing service answered something other than a JSON object");
  return std::move(body.as_object());
}

// Empty `email` and `name` are still sent, as empty strings, not left out.
json::object BillingClient::ensure_customer(const std::string& customer_id,
                                            const std::string& email,
                                            const std::string& name) const {
  return call("ensure_customer",
              {{"customer_id", customer_id}, {"email", email}, {"name", name}});
}

json::object BillingClient::grant(const std::string& customer_id, const std::string& reason,
                                  const std::string& idempotency_key,
                                  std::optional<double> credits,
                                  std::optional<json::object> metadata) const {
  json::object a{{"customer_id", customer_id},
                 {"reason", reason},
                 {"idempotency_key", idempotency_key}};
  // The key is always present: no value goes out as null, which keeps it distinct from a grant of
  // 0.0.
  a["credits"] = credits ? json::value(*credits) : json::value(nullptr);
  // `metadata` is this function's own copy, so it can be moved into the arguments. An empty object
  // stays {} and does not turn into null.
  a["metadata"] = metadata ? json::value(std::move(*metadata)) : json::value(nullptr);
  return call("grant", a);
}

json::object BillingClient::get_wallet(const std::string& customer_id) const {
  return call("get_wallet", {{"customer_id", customer_id}});
}

// With no arguments the body sent is the empty object {}.
json::object BillingClient::get_catalog() const { return call("get_catalog", {}); }

// `limit` is sent as given; no range is applied here.
json::object BillingClient::get_ledger(const std::string& customer_id, std::int64_t limit) const {
  return call("get_ledger", {{"customer_id", customer_id}, {"limit", limit}});
}

json::object BillingClient::debit(const std::string& customer_id, const std::string& sku,
                                  const std::string& mode, const std::string& idempotency_key,
                                  std::optional<json::object> metadata) const {
  json::object a{{"customer_id", customer_id},
                 {"sku", sku},
                 {"mode", mode},
                 {"idempotency_key", idempotency_key}};
  a["metadata"] = metadata ? json::value(std::move(*metadata)) : json::value(nullptr);
  return call("debit", a);
}

// Names the debit by `debit_id` alone, without the customer. The token counts go out as JSON
// integers and `failed` as a boolean.
json::object BillingClient::finalize_debit(const std::string& debit_id,
                                           const std::string& idempotency_key,
                                           std::int64_t input_tokens, std::int64_t output_tokens,
                                           bool failed,
                                           std::optional<json::object> metadata) const {
  json::object a{{"debit_id", debit_id},
                 {"idempotency_key", idempotency_key},
                 {"input_tokens", input_tokens},
                 {"output_tokens", output_tokens},
                 {"failed", failed}};
  a["metadata"] = metadata ? json::value(std::move(*metadata)) : json::value(nullptr);
  return call("finalize_debit", a);
}

json::object BillingClient::release_debit(const std::string& debit_id,
                                          const std::string& idempotency_key) const {
  return call("release_debit", {{"debit_id", debit_id}, {"idempotency_key", idempotency_key}});
}

json::object BillingClient::create_checkout(const std::string& customer_id,
                                            const std::string& sku, const std::string& provider,
                                            const std::string& idempotency_key,
                                            std::optional<std::string> success_url,
                                            std::optional<std::string> cancel_url) const {
  json::object a{{"customer_id", customer_id},
                 {"sku", sku},
                 {"provider", provider},
                 {"idempotency_key", idempotency_key}};
  // A URL that was not given is sent as null, while one given as an empty string stays an empty
  // string.
  a["success_url"] = success_url ? json::value(*success_url) : json::value(nullptr);
  a["cancel_url"] = cancel_url ? json::value(*cancel_url) : json::value(nullptr);
  return call("create_checkout", a);
}

json::object BillingClient::verify_payment(const std::string& customer_id, const std::string& sku,
                                           const std::string& token, const std::string& provider,
                                           const std::string& idempotency_key) const {
  return call("verify_payment", {{"customer_id", customer_id},
                                 {"sku", sku},
                                 {"token", token},
                                 {"provider", provider},
                                 {"idempotency_key", idempotency_key}});
}

json::object BillingClient::list_activity(const std::string& customer_id) const {
  return call("list_activity", {{"customer_id", customer_id}});
}

// Takes no idempotency key, unlike the debit calls. `payload` is nested as a JSON object, not as
// serialized text.
json::object BillingClient::upsert_activity(const std::string& customer_id,
                                            const std::string& kind, const std::string& record_id,
                                            double updated_at,
                                            const json::object& payload) const {
  return call("upsert_activity", {{"customer_id", customer_id},
                                  {"kind", kind},
                                  {"record_id", record_id},
                                  {"updated_at", updated_at},
                                  {"payload", payload}});
}

json::object BillingClient::delete_activity(const std::string& customer_id) const {
  return call("delete_activity", {{"customer_id", customer_id}});
}

}  // namespace vexmoor::billing
