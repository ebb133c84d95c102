// Firebase ID-token verification and the request guard.
//
// Tokens are RS256 JWTs signed by Firebase's secure-token service; they are
// checked here against the key set Google publishes for it (cached, see
// jwks.hpp): algorithm RS256 only, key id known, signature, audience = the
// project id, issuer = ISSUER_PREFIX + project id, a non-empty subject, and
// exp / nbf / iat / auth_time with LEEWAY_S seconds of leeway.
//
// No admin SDK exists for C++: a configured service-account file
// (GOOGLE_APPLICATION_CREDENTIALS) only supplies the project id when
// FIREBASE_PROJECT_ID is empty; verification is the same direct check.
//
// Why a token was refused is logged (never the token) and never shown: every
// guard refusal is 401 with SIGN_IN_DETAIL.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vexmoor/auth/auth_user.hpp"
#include "vexmoor/auth/jwks.hpp"
#include "vexmoor/auth/token_memory.hpp"

namespace vexmoor::auth {

inline constexpr std::string_view SIGN_IN_DETAIL = "Sign in with Google to continue.";
inline constexpr std::string_view DEFAULT_JWKS_URL =
    "https://www.googleapis.com/service_accounts/v1/jwk/securetoken@system.gserviceaccount.com";
inline constexpr std::string_view ISSUER_PREFIX = "https://securetoken.google.com/";
inline constexpr double LEEWAY_S = 5.0;
// An ID token lives an hour; one whose expiry lies further ahead than this
// (or is no finite time at all) is no real token, and would be remembered
// for good.
inline constexpr double MAX_TOKEN_AHEAD_S = 86400.0;
// Setting naming the key-set address (read at the moment of use).
inline constexpr const char* JWKS_URL_SETTING = "VEXMOOR_FIREBASE_JWKS_URL";
// Firebase's own variable naming a local Auth emulator ("127.0.0.1:9099").
// With it, the unsigned tokens the emulator issues are accepted, but only
// for an emulator on loopback and a "demo-" project (Firebase's demo
// projects can never be real ones), and never in a packaged build.
inline constexpr const char* EMULATOR_HOST_SETTING = "FIREBASE_AUTH_EMULATOR_HOST";
inline constexpr std::string_view DEMO_PROJECT_PREFIX = "demo-";

// Why the emulator cannot be used with this host and project (empty: it
// can). The host is "name:port" with name 127.0.0.1, localhost or [::1].
std::string emulator_refusal(std::string_view host, std::string_view project_id, bool frozen);
// The same for the process's configuration; empty also when the variable is
// unset. The program refuses to start when this is not empty.
std::string emulator_startup_refusal();

// A token that does not verify. Messages: "empty token",
// "FIREBASE_PROJECT_ID is not set", "token has no uid", "invalid token".
class TokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A guard refusal: answer 401 with what() == SIGN_IN_DETAIL. It is a
// TokenError, so one catch of TokenError covers both.
class SignInRequired : public TokenError {
 public:
  SignInRequired() : TokenError(std::string(SIGN_IN_DETAIL)) {}
  static constexpr int status = 401;
};

class TokenVerifier {
 public:
  struct Options {
    std::string project_id;
    // Empty: the setting JWKS_URL_SETTING at the moment of each fetch, or
    // DEFAULT_JWKS_URL when that is empty.
    std::string jwks_url;
    std::function<double()> clock;  // seconds since the epoch; default: system clock
    JwksFetcher fetcher;            // default: over the HTTP client
    double leeway_s = LEEWAY_S;
    double refetch_interval_s = 30.0;
    double retry_interval_s = 5.0;
    // Non-empty: accept only the emulator's unsigned tokens. The constructor
    // throws std::invalid_argument when emulator_refusal() refuses it.
    std::string emulator_host;
  };

  explicit TokenVerifier(Options options);

  // The user of a valid token; throws TokenError otherwise. An accepted
  // token is remembered until its expiry (see recall).
  AuthUser verify(std::string_view token) const;
  // The user of a token this verifier accepted and whose expiry has not
  // passed; none for any other (which needs verify).
  std::optional<AuthUser> recall(std::string_view token) const;

  const std::string& project_id() const { return options_.project_id; }
  // Key-set fetch attempts so far.
  std::size_t fetch_count() const { return keys_->fetch_count(); }

 private:
  Options options_;
  std::unique_ptr<JwksCache> keys_;
  std::unique_ptr<TokenMemory> memory_;
};

// FIREBASE_PROJECT_ID, or when that is empty and a service-account file is
// configured, the file's "project_id" (empty when neither gives one).
std::string resolve_project_id();

// The process-wide verifier, created on first use from the configuration
// (thread-safe). `set_default_verifier` replaces it (tests, start-up wiring);
// nullptr makes the next use create it again.
std::shared_ptr<TokenVerifier> default_verifier();
void set_default_verifier(std::shared_ptr<TokenVerifier> verifier);

// Verifies with the process-wide verifier; throws TokenError.
AuthUser verify_id_token(std::string_view token);

// The token of an Authorization value: after a case-insensitive "bearer "
// (the value trimmed first), trimmed; empty when there is none.
std::string bearer_token(std::string_view authorization);

// The user of an Authorization value (empty = no header); throws
// SignInRequired for every refusal (no bearer scheme, no token, any
// verification failure).
AuthUser user_from_bearer(std::string_view authorization);
AuthUser user_from_bearer(std::string_view authorization, const TokenVerifier& verifier);

// The guard's core: the signed-in user of a request's Authorization header
// value, or SignInRequired. The caller records the user on the request and
// tells the runtime (remember_user with bearer_token(header)).
AuthUser require_user(std::string_view authorization_header);

// The guard's quick check, cheap enough for the event loop: the user of a
// header whose token the process-wide verifier already accepted and that has
// not expired; none when the token needs a full check. Throws SignInRequired
// when the header carries no bearer token at all.
std::optional<AuthUser> remembered_user(std::string_view authorization_header);

}  // namespace vexmoor::auth
