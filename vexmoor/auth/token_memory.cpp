/*
 * Caches verified users in a hash map keyed by token digest, with one mutex guarding the map.
 * Callers try recall first and, after verifying a token themselves, hand it to remember with its
 * expiry. Both compare that expiry with the same clock, and remember keeps the map within its
 * limit.
 */
#include "vexmoor/auth/token_memory.hpp"

#include <openssl/sha.h>

#include <chrono>
#include <cstring>

namespace vexmoor::auth {

TokenMemory::TokenMemory(std::size_t max_entries, std::function<double()> clock)
    : max_(max_entries), clock_(std::move(clock)) {
  if (!clock_)
    clock_ = [] {
      using namespace std::chrono;
      return duration<double>(system_clock::now().time_since_epoch()).count();
    };
  // Room for the full limit is set aside now, so later inserts do not rehash the table.
  entries_.reserve(max_);
}

TokenMemory::Digest TokenMemory::digest(std::string_view token) {
  Digest d{};
  ::SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

std::size_t TokenMemory::DigestHash::operator()(const Digest& d) const noexcept {
  // Already uniformly spread: its first bytes serve as the hash.
  std::size_t h = 0;
  // memcpy because a byte array need not be aligned for size_t. Equal hashes are harmless: the map
  // still compares all 32 bytes.
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

std::optional<AuthUser> TokenMemory::recall(std::string_view token) {
  if (token.empty()) return std::nullopt;
  const Digest d = digest(token);
  const double now = clock_();
  std::lock_guard lk(mu_);
  auto it = entries_.find(d);
  if (it == entries_.end()) return std::nullopt;
  // The expiry second itself already counts as expired, the same rule as in remember.
  if (now >= it->second.expires_at) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.user;
}

void TokenMemory::remember(std::string_view token, const AuthUser& user, double expires_at) {
  // A limit of 0 must stop here, since the eviction below would otherwise try to erase from an
  // empty map.
  if (token.empty() || max_ == 0) return;
  const double now = clock_();
  if (now >= expires_at) return;
  const Digest d = digest(token);
  std::lock_guard lk(mu_);
  // A known token is updated before the limit is considered, so renewing it in a full map pushes
  // nobody out.
  if (auto it = entries_.find(d); it != entries_.end()) {
    it->second = Entry{user, expires_at};
    return;
  }
  if (entries_.size() >= max_) {
    std::erase_if(entries_, [now](const auto& kv) { return now >= kv.second.expires_at; });
  }
  if (entries_.size() >= max_) {
    // Reached only when dropping expired entries freed no place; a linear scan then finds the
    // earliest expiry. With expiries 50, 20 and 90 the entry at 20 goes.
    auto soonest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.expires_at < soonest->second.expires_at) soonest = it;
    entries_.erase(soonest);
  }
  entries_.emplace(d, Entry{user, expires_at});
}

void TokenMemory::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

std::size_t TokenMemory::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace vexmoor::auth
