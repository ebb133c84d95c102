#include "vexmoor/activity/factory.hpp"

#include "vexmoor/base/config.hpp"

namespace vexmoor::activity {

std::shared_ptr<ActivityCloud> build_activity_cloud(Getter uid_getter, Getter token_getter) {
  const std::string cloud = config::cloud_url();
  if (!cloud.empty()) {
    auto client = std::make_shared<CloudActivityClient>(cloud, std::move(token_getter));
    return std::make_shared<ZorbelActivity>(std::move(client), std::move(uid_getter));
  }
  (void)config::current();  // loads ".env" in source runs
  const std::string key = config::FROZEN ? std::string() : config::env("ZORBEL_BILLING_API_KEY");
  if (key.empty()) return std::make_shared<NoopActivityCloud>();
  std::string url = config::env("ZORBEL_BILLING_URL");
  if (url.empty()) url = std::string(config::DEFAULT_ZORBEL_BILLING_URL);
  auto billing_client = std::make_shared<const billing::BillingClient>(url, key);
  return std::make_shared<ZorbelActivity>(std::make_shared<BillingActivityClient>(billing_client),
                                          std::move(uid_getter));
}

}  // namespace vexmoor::activity
