// The published signing-key set (JSON Web Key Set) with its cache.
//
// Keys are fetched on first use and kept as long as the answer's
// Cache-Control max-age allows. A key id that the cached set lacks causes one
// refetch (Google rotates new keys in), but refetches are spaced by
// `refetch_interval_s` so that tokens naming made-up key ids cannot make the
// board hammer the key server; failed fetches are retried after
// `retry_interval_s`. Lookups are safe from many threads; readers of a fresh
// set never wait for a fetch, and concurrent misses share one fetch.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "vexmoor/auth/jwt.hpp"

namespace vexmoor::auth {

// One answer of the key server.
struct JwksDocument {
  long status = 0;
  std::string body;
  std::string cache_control;  // the Cache-Control header, empty when absent
  std::string age;            // the Age header (seconds already spent in caches), or empty
};

// Fetches the document at a URL; throws on transport failure.
using JwksFetcher = std::function<JwksDocument(const std::string& url)>;

// The fetcher over the blocking HTTP client (10 s time-out).
JwksFetcher http_jwks_fetcher(double timeout_s = 10.0);

// max-age of a Cache-Control value in seconds; 0 for "no-store"/"no-cache";
// nullopt when it says nothing about freshness.
std::optional<double> max_age_seconds(std::string_view cache_control);

// The usable RS256 keys of a JWKS document by key id; nullopt when the text
// is not a key set. Keys of another type, use or algorithm are skipped.
std::optional<std::map<std::string, RsaPublicKey, std::less<>>> parse_jwks(std::string_view body);

class JwksCache {
 public:
  struct Options {
    // The key-set address, asked at every fetch (a changed address empties
    // the cache).
    std::function<std::string()> url;
    JwksFetcher fetcher;             // default: http_jwks_fetcher()
    std::function<double()> clock;   // seconds since the epoch; default: system clock
    double refetch_interval_s = 30.0;  // least spacing of unknown-kid refetches
    double retry_interval_s = 5.0;     // least spacing of attempts after a failure
    double default_max_age_s = 300.0;  // when the answer gives no max-age
    double min_max_age_s = 5.0;
    double max_max_age_s = 86400.0;
  };

  explicit JwksCache(Options options);

  // The key with this id, fetching or refetching as the policy allows;
  // nullopt when no usable key has that id.
  std::optional<RsaPublicKey> key(std::string_view kid);

  // Number of fetch attempts so far (successful or not).
  std::size_t fetch_count() const;

 private:
  struct KeySet {
    std::string url;
    std::map<std::string, RsaPublicKey, std::less<>> keys;
    double expires_at = 0.0;
  };
  enum class Lookup { hit, miss_fresh, stale };
  Lookup lookup(std::string_view kid, const std::string& url, double now,
                std::optional<RsaPublicKey>& out) const;
  double now() const;

  Options options_;
  mutable std::shared_mutex state_mutex_;  // guards set_, attempt bookkeeping
  std::mutex fetch_mutex_;                 // one fetch at a time
  std::shared_ptr<const KeySet> set_;
  std::optional<double> last_attempt_;
  bool last_attempt_ok_ = false;
  std::size_t fetches_ = 0;
};

}  // namespace vexmoor::auth
