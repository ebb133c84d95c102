// Which billing backend this process uses, chosen once at start.
#pragma once

#include <memory>
#include <string_view>

#include "vexmoor/billing/cloud.hpp"
#include "vexmoor/billing/port.hpp"

namespace vexmoor::billing {

// The cloud backend when a cloud URL is set; else nothing when
// ZORBEL_BILLING_API_KEY is empty (billing off); else the direct backend
// over ZORBEL_BILLING_URL with that key.
std::shared_ptr<BillingPort> build_billing(TokenGetter token_getter = {});

// How model runs are metered in this process.
enum class BillingMode {
  cloud,             // the cloud's model proxy meters each run
  metered_direct,    // a credit hold per run at the billing service
  unmetered_direct,  // VEXMOOR_BILLING=off without a billing service: not metered
  unavailable,       // direct mode without a billing service: model runs refused
};

// The mode for a cloud URL, a backend and the VEXMOOR_BILLING switch.
BillingMode billing_mode(bool cloud, bool has_backend, std::string_view billing_switch);
// The mode of this process's configuration and backend.
BillingMode current_billing_mode(bool has_backend);

std::string_view mode_name(BillingMode mode);
// The one start-up line that says which mode is in force.
std::string mode_line(BillingMode mode);
// The start-up line for models the users choose themselves (a server of
// their own, OpenRouter with their key).
std::string own_model_line(bool metered);

}  // namespace vexmoor::billing
