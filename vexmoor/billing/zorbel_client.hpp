// Client of the Zorbel billing service (docs/billing-protocol.md): each
// operation is one POST of its named arguments as a JSON object to
// "{base}/v1/{operation}" with the service's API key as a bearer token, and
// answers one JSON object. Blocking; thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/json.hpp>

namespace vexmoor::billing {

namespace json = boost::json;

inline constexpr double ZORBEL_TIMEOUT_S = 20.0;

// The service refused the call, could not be reached or answered nonsense.
// `status` is the HTTP status (0 without an answer), `code` the service's
// error code ("transport", "bad_answer" for failures of our own reading).
class BillingClientError : public std::runtime_error {
 public:
  BillingClientError(int status, std::string code, const std::string& message)
      : std::runtime_error(message), status_(status), code_(std::move(code)) {}
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

// The customer's credits do not cover the debit (HTTP 402).
class OutOfCreditsError : public BillingClientError {
 public:
  explicit OutOfCreditsError(const std::string& message)
      : BillingClientError(402, "out_of_credits", message) {}
};

class BillingClient {
 public:
  BillingClient(std::string base_url, std::string api_key);

  json::object ensure_customer(const std::string& customer_id, const std::string& email = "",
                               const std::string& name = "") const;
  json::object grant(const std::string& customer_id, const std::string& reason,
                     const std::string& idempotency_key,
                     std::optional<double> credits = std::nullopt,
                     std::optional<json::object> metadata = std::nullopt) const;
  json::object get_wallet(const std::string& customer_id) const;
  json::object get_catalog() const;
  json::object get_ledger(const std::string& customer_id, std::int64_t limit = 50) const;
  json::object debit(const std::string& customer_id, const std::string& sku,
                     const std::string& mode, const std::string& idempotency_key,
                     std::optional<json::object> metadata = std::nullopt) const;
  json::object finalize_debit(const std::string& debit_id, const std::string& idempotency_key,
                              std::int64_t input_tokens = 0, std::int64_t output_tokens = 0,
                              bool failed = false,
                              std::optional<json::object> metadata = std::nullopt) const;
  json::object release_debit(const std::string& debit_id,
                             const std::string& idempotency_key) const;
  json::object create_checkout(const std::string& customer_id, const std::string& sku,
                               const std::string& provider, const std::string& idempotency_key,
                               std::optional<std::string> success_url = std::nullopt,
                               std::optional<std::string> cancel_url = std::nullopt) const;
  json::object verify_payment(const std::string& customer_id, const std::string& sku,
                              const std::string& token, const std::string& provider,
                              const std::string& idempotency_key) const;

  // The activity mirror's records of one customer.
  json::object list_activity(const std::string& customer_id) const;
  json::object upsert_activity(const std::string& customer_id, const std::string& kind,
                               const std::string& record_id, double updated_at,
                               const json::object& payload) const;
  json::object delete_activity(const std::string& customer_id) const;

  // One operation: POST {base}/v1/{operation} with `args`.
  json::object call(const std::string& operation, const json::object& args) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::string api_key_;
};

}  // namespace vexmoor::billing
