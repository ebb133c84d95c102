// ID tokens already verified, each known by its SHA-256 (the token itself is
// never kept), remembered with its user until the expiry it states and never
// past it. Bounded: when full, expired entries go first, then the one that
// would expire soonest. Safe to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "vexmoor/auth/auth_user.hpp"

namespace vexmoor::auth {

class TokenMemory {
 public:
  static constexpr std::size_t DEFAULT_MAX = 256;

  // `clock`: seconds since the epoch (default: the system clock).
  explicit TokenMemory(std::size_t max_entries = DEFAULT_MAX, std::function<double()> clock = {});

  // The user of a remembered token whose expiry has not passed; none
  // otherwise (an expired entry is dropped).
  std::optional<AuthUser> recall(std::string_view token);
  // Remembers a token that verification accepted, until `expires_at`; a
  // token already past it is not remembered.
  void remember(std::string_view token, const AuthUser& user, double expires_at);
  void clear();
  std::size_t size() const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept;
  };
  struct Entry {
    AuthUser user;
    double expires_at;
  };
  static Digest digest(std::string_view token);

  std::size_t max_;
  std::function<double()> clock_;
  mutable std::mutex mu_;
  std::unordered_map<Digest, Entry, DigestHash> entries_;
};

}  // namespace vexmoor::auth
