// The billing backend of the maker's cloud service: HTTP with the signed-in
// user's Firebase ID token. The cloud knows the user from the token, so
// customer ids are not sent; holds are not taken here (the cloud's model
// proxy meters runs itself), so `debit` refuses and settling is a no-op.
#pragma once

#include <functional>
#include <string>

#include "vexmoor/billing/port.hpp"

namespace vexmoor::billing {

using TokenGetter = std::function<std::string()>;

// For its lifetime, the cloud calls this thread makes carry `token` instead
// of the getter's (the calls of one user's request, on a worker, while
// another user may be the board's current one). An empty token changes
// nothing.
class CallerToken {
 public:
  explicit CallerToken(std::string token);
  ~CallerToken();
  CallerToken(const CallerToken&) = delete;
  CallerToken& operator=(const CallerToken&) = delete;

 private:
  std::string previous_;
};

inline constexpr double CLOUD_TIMEOUT_S = 20.0;
inline constexpr double PING_TIMEOUT_S = 5.0;
inline constexpr double PUBLIC_GET_TIMEOUT_S = 10.0;

class CloudBilling final : public BillingPort {
 public:
  // Trailing slashes of the base URL are dropped; a missing getter reads as
  // nobody signed in.
  CloudBilling(std::string base_url, TokenGetter token_getter);

  const std::string& base_url() const { return base_url_; }

  json::object ensure_customer(const std::string& customer_id, const std::string& email = "",
                               const std::string& name = "") override;
  json::object grant(const std::string& customer_id, const std::string& reason,
                     const std::string& idempotency_key, std::optional<double> credits = std::nullopt,
                     std::optional<json::object> metadata = std::nullopt) override;
  json::object get_wallet(const std::string& customer_id) override;
  json::object get_catalog() override;
  json::object get_ledger(const std::string& customer_id, std::int64_t limit = 50) override;
  json::object debit(const std::string& customer_id, const std::string& sku,
                     const std::string& mode, const std::string& idempotency_key,
                     std::optional<json::object> metadata = std::nullopt) override;
  json::object finalize_debit(const std::string& debit_id, const std::string& idempotency_key,
                              std::int64_t input_tokens = 0, std::int64_t output_tokens = 0,
                              bool failed = false,
                              std::optional<json::object> metadata = std::nullopt) override;
  json::object release_debit(const std::string& debit_id,
                             const std::string& idempotency_key) override;
  json::object create_checkout(const std::string& customer_id, const std::string& sku,
                               const std::string& provider, const std::string& idempotency_key,
                               std::optional<std::string> success_url = std::nullopt,
                               std::optional<std::string> cancel_url = std::nullopt) override;
  json::object verify_payment(const std::string& customer_id, const std::string& sku,
                              const std::string& token, const std::string& provider,
                              const std::string& idempotency_key) override;
  // The latest release, unauthenticated; empty when there is nothing.
  json::object get_release();

  // One authenticated request: no token -> BillingDown without traffic;
  // transport failure or any status but 2xx -> BillingDown (402: OutOfCredits);
  // empty body -> {}; non-JSON -> BillingDown; non-object JSON -> {}.
  json::object _send(const std::string& method, const std::string& path,
                     const std::optional<json::object>& body = std::nullopt);

 private:
  std::string base_url_;
  TokenGetter token_getter_;
};

// An unauthenticated GET of base_url + path; any failure or status but 2xx
// (402 included) is BillingDown; the body is read as in _send.
json::object _public_get(const std::string& base_url, const std::string& path,
                         double timeout_s = PUBLIC_GET_TIMEOUT_S);

// True when GET /health answers {"status": "ok"}.
bool ping_cloud(const std::string& base_url, double timeout_s = PING_TIMEOUT_S);

}  // namespace vexmoor::billing
