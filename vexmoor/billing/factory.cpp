/*
 * Picks the billing backend from the configuration and, separately, works out and words the mode
 * in which model runs are metered. A null backend from `build_billing` is a normal result; whether
 * one exists is then passed to `current_billing_mode` as `has_backend`. The mode drives the
 * start-up texts, while `billing_mode` itself reads no configuration and depends only on its
 * arguments.
 */
#include "vexmoor/billing/factory.hpp"

#include <string>

#include "vexmoor/base/config.hpp"
#include "vexmoor/billing/zorbel.hpp"

namespace vexmoor::billing {

std::shared_ptr<BillingPort> build_billing(TokenGetter token_getter) {
  const std::string cloud = config::cloud_url();
  if (!cloud.empty()) {
    // Calling an empty std::function throws std::bad_function_call; a getter that returns "" reads
    // as nobody signed in instead.
    if (!token_getter) token_getter = [] { return std::string(); };
    return std::make_shared<CloudBilling>(cloud, std::move(token_getter));
  }
  (void)config::current();  // loads ".env" in source runs
  // Packaged builds only meter through the cloud: no key is read there.
  const std::string key = config::FROZEN ? std::string() : config::env("ZORBEL_BILLING_API_KEY");
  // The key alone decides whether there is a direct backend: a URL set without a key still gives
  // null.
  if (key.empty()) return nullptr;
  std::string url = config::env("ZORBEL_BILLING_URL");
  if (url.empty()) url = std::string(config::DEFAULT_ZORBEL_BILLING_URL);
  return std::make_shared<ZorbelBilling>(std::make_shared<BillingClient>(url, key));
}

// The order is the rule: cloud beats a backend, and a backend beats the switch. For example
// (false, true, "off") is still metered_direct, so the switch matters only when neither is
// present.
BillingMode billing_mode(bool cloud, bool has_backend, std::string_view billing_switch) {
  if (cloud) return BillingMode::cloud;
  if (has_backend) return BillingMode::metered_direct;
  const std::string word = config::trim(billing_switch);
  std::string low;
  // Lowers ASCII letters only, independent of the locale: 'O' (79) becomes 'o' (111). " OFF "
  // therefore matches, while "0", "false" or an empty switch end as unavailable.
  for (char c : word) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (low == "off") return BillingMode::unmetered_direct;
  return BillingMode::unavailable;
}

BillingMode current_billing_mode(bool has_backend) {
  return billing_mode(config::uses_cloud(), has_backend, config::env("VEXMOOR_BILLING"));
}

std::string_view mode_name(BillingMode mode) {
  switch (mode) {
    case BillingMode::cloud: return "cloud";
    case BillingMode::metered_direct: return "metered direct";
    case BillingMode::unmetered_direct: return "unmetered direct";
    case BillingMode::unavailable: return "direct without billing";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new mode is left out.
  return "direct without billing";
}

std::string mode_line(BillingMode mode) {
  switch (mode) {
    case BillingMode::cloud:
      return "model billing: cloud (the cloud's model proxy meters each run)";
    case BillingMode::metered_direct:
      return "model billing: metered direct (one credit held per model run)";
    case BillingMode::unmetered_direct:
      return "model billing: unmetered direct (VEXMOOR_BILLING=off, model runs are not metered)";
    case BillingMode::unavailable:
      return "model billing: direct without a billing service (runs through the environment's "
             "OPENROUTER_API_KEY are refused; set VEXMOOR_BILLING=off to run them unmetered)";
  }
  return {};
}

std::string own_model_line(bool metered) {
  return metered ? "model billing for a user's own server or OpenRouter: metered (one credit "
                   "held per model run)"
                 : "model billing for a user's own server or OpenRouter: unmetered (no billing "
                   "service is configured)";
}

}  // namespace vexmoor::billing
