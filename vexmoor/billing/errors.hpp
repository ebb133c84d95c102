// The two billing failures every layer understands, and the search that
// recognises them when they arrive wrapped.
//
// Header-only on purpose: the server edge and the chat stream use it in
// builds that leave out the billing backends.
#pragma once

#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexmoor::billing {

// The user's credits do not cover a model run.
class OutOfCredits : public std::runtime_error {
 public:
  explicit OutOfCredits(const std::string& message = "Out of credits")
      : std::runtime_error(message) {}
};

// Billing cannot be reached, refused the call, is not configured, or nobody
// is signed in.
class BillingDown : public std::runtime_error {
 public:
  explicit BillingDown(const std::string& message = "Billing is unavailable")
      : std::runtime_error(message) {}
};

// Several failures of tasks that ran together. Its own cause chain is not
// searched, only its members.
class ExceptionGroup : public std::runtime_error {
 public:
  ExceptionGroup(const std::string& message, std::vector<std::exception_ptr> members)
      : std::runtime_error(message), members_(std::move(members)) {}
  const std::vector<std::exception_ptr>& members() const { return members_; }

 private:
  std::vector<std::exception_ptr> members_;
};

namespace detail {

template <class E>
bool contains_exc(const std::exception_ptr& e, std::set<const void*>& seen, int depth) {
  if (!e || depth > 64) return false;
  try {
    std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (const ExceptionGroup& g) {
    if (!seen.insert(&g).second) return false;
    for (const auto& m : g.members())
      if (contains_exc<E>(m, seen, depth + 1)) return true;
    return false;
  } catch (const std::nested_exception& n) {
    if (!seen.insert(&n).second) return false;
    return contains_exc<E>(n.nested_ptr(), seen, depth + 1);
  } catch (...) {
    return false;
  }
}

}  // namespace detail

// True when the failure is of kind E (or derived), or E is found among the
// members of a group or along the nested causes (std::throw_with_nested).
// Anything already visited ends that branch.
template <class E>
bool contains_exc(const std::exception_ptr& e) {
  std::set<const void*> seen;
  return detail::contains_exc<E>(e, seen, 0);
}

enum class BillingFailure { none, out_of_credits, billing_down };

// Out of credits wins over billing down when both are present.
inline BillingFailure find_billing_failure(const std::exception_ptr& e) {
  if (contains_exc<OutOfCredits>(e)) return BillingFailure::out_of_credits;
  if (contains_exc<BillingDown>(e)) return BillingFailure::billing_down;
  return BillingFailure::none;
}

}  // namespace vexmoor::billing
