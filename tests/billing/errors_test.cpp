/*
 * Checks how a billing failure is found inside another exception. Each case is thrown for real and
 * captured as an exception_ptr, then passed to find_billing_failure: plain, wrapped by
 * std::throw_with_nested, or as a member of an ExceptionGroup. The wording of the two user
 * messages is pinned as well.
 */
#include "vexmoor/billing/errors.hpp"

#include <gtest/gtest.h>

#include "vexmoor/net/http_errors.hpp"

using namespace vexmoor::billing;

namespace {

// Returns null when f does not throw. The pointer keeps the full type of the exception, so nested
// causes and group members can still be searched.
template <class F>
std::exception_ptr capture(F f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

TEST(BillingErrors, FoundDirectlyNestedAndInGroups) {
  auto plain = capture([] { throw OutOfCredits(); });
  // BillingDown ends up two wraps deep, so a search that looked at the first cause only would miss
  // it.
  auto nested = capture([] {
    try {
      try {
        throw BillingDown("503 from proxy");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("model call failed"));
      }
    } catch (...) {
      std::throw_with_nested(std::logic_error("turn failed"));
    }
  });
  auto group = capture([] {
    throw ExceptionGroup("tasks failed", {std::make_exception_ptr(std::runtime_error("x")),
                                          std::make_exception_ptr(OutOfCredits("no credits"))});
  });
  auto other = capture([] { throw std::runtime_error("boom"); });
  auto none_group = capture([] { throw ExceptionGroup("empty", {}); });

  EXPECT_EQ(find_billing_failure(plain), BillingFailure::out_of_credits);
  EXPECT_EQ(find_billing_failure(nested), BillingFailure::billing_down);
  EXPECT_EQ(find_billing_failure(group), BillingFailure::out_of_credits);
  EXPECT_EQ(find_billing_failure(other), BillingFailure::none);
  EXPECT_EQ(find_billing_failure(none_group), BillingFailure::none);
  EXPECT_EQ(find_billing_failure(nullptr), BillingFailure::none);
  // The chain does hold a billing failure, but of the other type.
  EXPECT_FALSE(contains_exc<OutOfCredits>(nested));
}

TEST(BillingErrors, GroupCauseChainIsNotFollowed) {
  // A group raised while handling a billing failure: only its members count.
  auto e = capture([] {
    try {
      throw BillingDown();
    } catch (...) {
      std::throw_with_nested(ExceptionGroup("g", {std::make_exception_ptr(std::runtime_error("x"))}));
    }
  });
  EXPECT_EQ(find_billing_failure(e), BillingFailure::none);
}

TEST(BillingErrors, UserTexts) {
  EXPECT_EQ(vexmoor::http_errors::OUT_OF_CREDITS, "Out of credits. Buy more on Profile.");
  EXPECT_EQ(vexmoor::http_errors::BILLING_DOWN, "Billing is unavailable. Try again in a moment.");
}
