// The direct billing backend: the Zorbel billing service through its
// client. Used in set-ups that hold a billing API key and no cloud URL.
#pragma once

#include <memory>

#include "vexmoor/billing/port.hpp"
#include "vexmoor/billing/zorbel_client.hpp"

namespace vexmoor::billing {

// Every operation calls the client's operation of the same name and returns
// its answer unchanged. The client's OutOfCreditsError becomes OutOfCredits,
// every other failure BillingDown, with the client's failure nested.
class ZorbelBilling final : public BillingPort {
 public:
  explicit ZorbelBilling(std::shared_ptr<const BillingClient> client);

  const BillingClient& client() const { return *client_; }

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

 private:
  std::shared_ptr<const BillingClient> client_;
};

}  // namespace vexmoor::billing
