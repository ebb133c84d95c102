// Which activity mirror this process uses, chosen once when the runtime is
// built.
#pragma once

#include <memory>

#include "vexmoor/activity/port.hpp"
#include "vexmoor/activity/zorbel.hpp"

namespace vexmoor::activity {

// A cloud URL: the cloud's activity endpoints with the token getter. Else no
// ZORBEL_BILLING_API_KEY (always so in packaged builds): NoopActivityCloud.
// Else the billing service at ZORBEL_BILLING_URL with that key.
std::shared_ptr<ActivityCloud> build_activity_cloud(Getter uid_getter, Getter token_getter);

}  // namespace vexmoor::activity
