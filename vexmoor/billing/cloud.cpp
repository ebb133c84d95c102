/*
 * Answers billing operations by calling the cloud's HTTP endpoints. Calls made for a user go
 * through _send, which picks the token, sends the request and turns failures into billing
 * exceptions; the release and health queries go through _public_get, which sends no token. A
 * CallerToken puts a token in force for the current thread while it lives. Operations that the
 * cloud handles by itself are answered here without a request.
 */
#include "vexmoor/billing/cloud.hpp"

#include <utility>

#include "vexmoor/base/config.hpp"
#include "vexmoor/billing/cloud_call.hpp"
#include "vexmoor/billing/errors.hpp"
#include "vexmoor/http/http_client.hpp"

namespace vexmoor::billing {

namespace {

// An answer's body: a body that is not JSON is BillingDown.
json::object read_body(const std::string& body) {
  auto o = cloud_body(body);
  if (!o) throw BillingDown("Billing answered with a body that is not JSON");
  return std::move(*o);
}

// One value per thread: a call handed to another thread does not see the token set here.
thread_local std::string caller_token;

}  // namespace

// An empty token leaves the one already in force. Guards may nest, but must end in reverse order
// and on the thread that made them, since each puts back what it found.
CallerToken::CallerToken(std::string token) : previous_(caller_token) {
  if (!token.empty()) caller_token = std::move(token);
}

CallerToken::~CallerToken() { caller_token = std::move(previous_); }

CloudBilling::CloudBilling(std::string base_url, TokenGetter token_getter)
    : base_url_(cloud_base(std::move(base_url))), token_getter_(std::move(token_getter)) {}

json::object CloudBilling::_send(const std::string& method, const std::string& path,
                                 const std::optional<json::object>& body) {
  // The getter is asked only when no caller token is in force, and afresh for each request, so a
  // changed sign-in takes effect at once. It may be unset, which leaves the token empty.
  const std::string token = !caller_token.empty() ? config::trim(caller_token)
                            : token_getter_      ? config::trim(token_getter_())
                                                 : std::string();
  if (token.empty()) throw BillingDown("Nobody is signed in");
  http::Response resp;
  try {
    resp = cloud_call(method, base_url_ + path, token, body, CLOUD_TIMEOUT_S);
  } catch (const std::exception&) {
    // The transport error stays nested inside, so callers can handle BillingDown alone and still
    // reach the cause.
    std::throw_with_nested(BillingDown("Billing could not be reached"));
  }
  // Must come before the range test below, which would otherwise report a 402 as BillingDown.
  if (resp.status == 402) throw OutOfCredits();
  // Redirects are not followed, so a 3xx carries no answer either.
  if (resp.status < 200 || resp.status >= 300)
    throw BillingDown("Billing answered HTTP " + std::to_string(resp.status));
  return read_body(resp.body);
}

json::object CloudBilling::ensure_customer(const std::string&, const std::string&,
                                           const std::string&) {
  // The arguments are not sent; the request identifies the user by its token alone.
  return _send("GET", "/v1/me");
}

json::object CloudBilling::grant(const std::string&, const std::string&, const std::string&,
                                 std::optional<double>, std::optional<json::object>) {
  return {};  // sign-up credits are the cloud's own business
}

json::object CloudBilling::get_wallet(const std::string&) { return _send("GET", "/v1/wallet"); }
json::object CloudBilling::get_catalog() { return _send("GET", "/v1/catalog"); }
json::object CloudBilling::get_ledger(const std::string&, std::int64_t) {
  return _send("GET", "/v1/ledger");
}

json::object CloudBilling::debit(const std::string&, const std::string&, const std::string&,
                                 const std::string&, std::optional<json::object>) {
  // Throws instead of returning an empty object, so that no caller mistakes the answer for a hold.
  throw BillingDown("The cloud meters model runs itself; no hold is taken");
}

json::object CloudBilling::finalize_debit(const std::string&, const std::string&, std::int64_t,
                                          std::int64_t, bool, std::optional<json::object>) {
  // As debit never grants a hold, there is nothing to settle here or to free in release_debit;
  // both return an empty object without a request.
  return {};
}

json::object CloudBilling::release_debit(const std::string&, const std::string&) { return {}; }

json::object CloudBilling::create_checkout(const std::string&, const std::string& sku,
                                           const std::string&, const std::string&,
                                           std::optional<std::string> success_url,
                                           std::optional<std::string> cancel_url) {
  json::object body{{"sku", sku}};
  // An absent URL is left out of the body, not sent as null.
  if (success_url) body["success_url"] = *success_url;
  if (cancel_url) body["cancel_url"] = *cancel_url;
  return _send("POST", "/v1/checkout", body);
}

json::object CloudBilling::verify_payment(const std::string&, const std::string& sku,
                                          const std::string& token, const std::string&,
                                          const std::string&) {
  return _send("POST", "/v1/payments/verify", json::object{{"sku", sku}, {"token", token}});
}

// Works without a sign-in, as no token is looked up.
json::object CloudBilling::get_release() { return _public_get(base_url_, "/v1/release"); }

json::object _public_get(const std::string& base_url, const std::string& path, double timeout_s) {
  http::Request req;
  // get_release passes a base that already went through cloud_base in the constructor, so on that
  // path it is applied twice.
  req.url = cloud_base(base_url) + path;
  req.timeout_s = timeout_s;
  // With redirects off, a 3xx comes back as it is and fails the status test below.
  req.follow_redirects = false;
  http::Response resp;
  try {
    resp = http::send(req);
  } catch (const std::exception&) {
    std::throw_with_nested(BillingDown("The cloud could not be reached"));
  }
  if (resp.status < 200 || resp.status >= 300)
    throw BillingDown("The cloud answered HTTP " + std::to_string(resp.status));
  return read_body(resp.body);
}

bool ping_cloud(const std::string& base_url, double timeout_s) {
  try {
    json::object o = _public_get(base_url, "/health", timeout_s);
    auto it = o.find("status");
    // True takes a 2xx answer whose "status" is the string "ok"; a missing key or another type
    // gives false.
    return it != o.end() && it->value().is_string() && it->value().get_string() == "ok";
  } catch (const BillingDown&) {
    // Covers an unreachable cloud, a bad status and a body that is not JSON; exceptions of other
    // types go on to the caller.
    return false;
  }
}

}  // namespace vexmoor::billing
