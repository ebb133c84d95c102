/*
 * Offers a BillingClient through the BillingPort interface. Each operation wraps its client call
 * in a lambda and hands it to `translated`, which returns the client's answer unchanged or turns
 * its exception into one of the two failures the port allows. The only state is the shared client
 * pointer, so no order of calls is imposed here.
 */
#include "vexmoor/billing/zorbel.hpp"

#include <exception>
#include <utility>

#include "vexmoor/billing/errors.hpp"

namespace vexmoor::billing {

namespace {

// Runs the call at once, on the calling thread, which is why the lambdas below may capture their
// arguments by reference. The specific handler must stay ahead of the catch-all, or running out of
// credits would be reported as BillingDown.
template <class F>
json::object translated(F&& f) {
  try {
    return f();
  } catch (const OutOfCreditsError&) {
    // The new exception carries the default message; the client's own error travels along as its
    // nested cause. This has to happen inside the handler, where the caught exception is still
    // current.
    std::throw_with_nested(OutOfCredits());
  } catch (...) {
    std::throw_with_nested(BillingDown());
  }
}

}  // namespace

// The client must not be null, since the methods dereference it without a check.
ZorbelBilling::ZorbelBilling(std::shared_ptr<const BillingClient> client)
    : client_(std::move(client)) {}

// Default arguments follow the static type of the caller's pointer, so a call through BillingPort
// that omits them passes "" for both email and name.
json::object ZorbelBilling::ensure_customer(const std::string& customer_id,
                                            const std::string& email, const std::string& name) {
  return translated([&] { return client_->ensure_customer(customer_id, email, name); });
}

json::object ZorbelBilling::grant(const std::string& customer_id, const std::string& reason,
                                  const std::string& idempotency_key,
                                  std::optional<double> credits,
                                  std::optional<json::object> metadata) {
  // Unset credits or metadata go on as nullopt; no amount is filled in here.
  return translated(
      [&] { return client_->grant(customer_id, reason, idempotency_key, credits, metadata); });
}

json::object ZorbelBilling::get_wallet(const std::string& customer_id) {
  return translated([&] { return client_->get_wallet(customer_id); });
}

json::object ZorbelBilling::get_catalog() {
  return translated([&] { return client_->get_catalog(); });
}

// The limit goes on without a range check, zero and negative values included.
json::object ZorbelBilling::get_ledger(const std::string& customer_id, std::int64_t limit) {
  return translated([&] { return client_->get_ledger(customer_id, limit); });
}

// The answer comes back untouched, so the `id` that the meter keeps for settling is the client's
// own.
json::object ZorbelBilling::debit(const std::string& customer_id, const std::string& sku,
                                  const std::string& mode, const std::string& idempotency_key,
                                  std::optional<json::object> metadata) {
  return translated(
      [&] { return client_->debit(customer_id, sku, mode, idempotency_key, metadata); });
}

json::object ZorbelBilling::finalize_debit(const std::string& debit_id,
                                           const std::string& idempotency_key,
                                           std::int64_t input_tokens, std::int64_t output_tokens,
                                           bool failed, std::optional<json::object> metadata) {
  // One call covers both outcomes: the meter sends zero token counts either way, and only `failed`
  // and the key tell a failed run from a finished one.
  return translated([&] {
    return client_->finalize_debit(debit_id, idempotency_key, input_tokens, output_tokens, failed,
                                   metadata);
  });
}

json::object ZorbelBilling::release_debit(const std::string& debit_id,
                                          const std::string& idempotency_key) {
  // An empty id is not caught here; the meter skips settling when its hold has none.
  return translated([&] { return client_->release_debit(debit_id, idempotency_key); });
}

json::object ZorbelBilling::create_checkout(const std::string& customer_id, const std::string& sku,
                                            const std::string& provider,
                                            const std::string& idempotency_key,
                                            std::optional<std::string> success_url,
                                            std::optional<std::string> cancel_url) {
  // Missing return addresses stay nullopt, which leaves their handling to the client.
  return translated([&] {
    return client_->create_checkout(customer_id, sku, provider, idempotency_key, success_url,
                                    cancel_url);
  });
}

json::object ZorbelBilling::verify_payment(const std::string& customer_id, const std::string& sku,
                                           const std::string& token, const std::string& provider,
                                           const std::string& idempotency_key) {
  // Whatever the client throws here, other than OutOfCreditsError, reaches the caller as
  // BillingDown, with the reason only in the nested cause.
  return translated([&] {
    return client_->verify_payment(customer_id, sku, token, provider, idempotency_key);
  });
}

}  // namespace vexmoor::billing
