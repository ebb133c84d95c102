// The billing port: what every billing backend offers. All operations block
// (callers on the event loop hand them to a worker thread) and return a JSON
// object, empty when the backend has nothing to say. Failures are only
// OutOfCredits and BillingDown (errors.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json.hpp>

namespace vexmoor::billing {

namespace json = boost::json;

class BillingPort {
 public:
  virtual ~BillingPort() = default;

  virtual json::object ensure_customer(const std::string& customer_id,
                                       const std::string& email = "",
                                       const std::string& name = "") = 0;
  virtual json::object grant(const std::string& customer_id, const std::string& reason,
                             const std::string& idempotency_key,
                             std::optional<double> credits = std::nullopt,
                             std::optional<json::object> metadata = std::nullopt) = 0;
  virtual json::object get_wallet(const std::string& customer_id) = 0;
  virtual json::object get_catalog() = 0;
  virtual json::object get_ledger(const std::string& customer_id, std::int64_t limit = 50) = 0;
  // A "hold" debit answers `id`, the hold that finalize/release settle.
  virtual json::object debit(const std::string& customer_id, const std::string& sku,
                             const std::string& mode, const std::string& idempotency_key,
                             std::optional<json::object> metadata = std::nullopt) = 0;
  virtual json::object finalize_debit(const std::string& debit_id,
                                      const std::string& idempotency_key,
                                      std::int64_t input_tokens = 0,
                                      std::int64_t output_tokens = 0, bool failed = false,
                                      std::optional<json::object> metadata = std::nullopt) = 0;
  virtual json::object release_debit(const std::string& debit_id,
                                     const std::string& idempotency_key) = 0;
  virtual json::object create_checkout(const std::string& customer_id, const std::string& sku,
                                       const std::string& provider,
                                       const std::string& idempotency_key,
                                       std::optional<std::string> success_url = std::nullopt,
                                       std::optional<std::string> cancel_url = std::nullopt) = 0;
  virtual json::object verify_payment(const std::string& customer_id, const std::string& sku,
                                      const std::string& token, const std::string& provider,
                                      const std::string& idempotency_key) = 0;
};

}  // namespace vexmoor::billing
