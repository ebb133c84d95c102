/*
 * Copies values in and out under one mutex, so a caller works on its own snapshot that a later
 * sign-in cannot change. Two calls in a row, such as get and then turn_key, may still see
 * different moments.
 */
#include "vexmoor/runtime/identity.hpp"

namespace vexmoor {

Identity IdentityState::get() const {
  std::lock_guard lk(mu_);
  return id_;
}

void IdentityState::set(Identity id) {
  std::lock_guard lk(mu_);
  id_ = std::move(id);
}

std::string IdentityState::turn_key() const {
  std::lock_guard lk(mu_);
  return turn_key_;
}

void IdentityState::set_turn_key(std::string key) {
  std::lock_guard lk(mu_);
  turn_key_ = std::move(key);
}

bool IdentityState::hydrated(const std::string& uid) const {
  std::lock_guard lk(mu_);
  return hydrated_.count(uid) > 0;
}

void IdentityState::mark_hydrated(const std::string& uid) {
  std::lock_guard lk(mu_);
  hydrated_.insert(uid);
}

void IdentityState::forget_hydrated(const std::string& uid) {
  std::lock_guard lk(mu_);
  hydrated_.erase(uid);
}

}  // namespace vexmoor
