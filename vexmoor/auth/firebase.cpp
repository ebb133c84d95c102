/*
 * Decides whether a request comes from a signed-in user by checking its Firebase ID token. A
 * header value goes through user_from_bearer to the process-wide TokenVerifier, which decodes the
 * token, checks signature and claims, and remembers what it accepted; remembered_user answers from
 * that memory alone. Inside the verifier a refusal carries its precise reason to the log, while
 * callers see a coarse TokenError and guard callers just SignInRequired. The shared verifier is
 * built lazily from the configuration under a mutex, and a local Auth emulator is let in only
 * after emulator_refusal has passed it.
 */
#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/base/ids.hpp"
#include "vexmoor/base/record_json.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include "vexmoor/auth/jwt.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/files.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/platform/paths.hpp"

namespace vexmoor::auth {

namespace {

// ------------------------------------------------------------------ logging

// Refusal reasons only; never the token.
void log_line(std::string_view level, const std::string& msg) {
  static const observability::Logger log = observability::get_logger("auth");
  log.log(level == "warning" ? observability::Level::warning : observability::Level::info, msg);
}

// ------------------------------------------------------------------ helpers

using text::istarts_with_ascii;
using text::trim_ascii;

// A refusal of a well-formed check; its reason is logged, never shown.
struct Refused {
  std::string reason;
};

// A claim of the wrong type reads the same as a missing one: a numeric "sub" yields an empty
// string and is refused like no "sub".
std::string text_claim(const boost::json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// A time claim: nullopt when absent; Refused when present but not a number.
std::optional<double> time_claim(const boost::json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (auto n = json_number(it->value())) return n;
  throw Refused{std::string(name) + " is not a number"};
}

// Each failure gives an empty project id, with which verify refuses every token.
std::string read_service_account_project(const std::string& path) {
  auto text = read_file(platform::path_from_utf8(path));
  if (!text) {
    log_line("warning", "service-account file cannot be read");
    return {};
  }
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) {
    log_line("warning", "service-account file is not JSON");
    return {};
  }
  return std::string(trim_ascii(text_claim(doc->as_object(), "project_id")));
}

// Guards g_default, including its creation. It is not recursive, so code run while building the
// verifier must not call back into default_verifier, set_default_verifier or remembered_user.
std::mutex g_default_mutex;
std::shared_ptr<TokenVerifier> g_default;

}  // namespace

// ------------------------------------------------------------------ verifier

std::string emulator_refusal(std::string_view raw_host, std::string_view project_id, bool frozen) {
  std::string_view host = trim_ascii(raw_host);
  if (frozen) return "FIREBASE_AUTH_EMULATOR_HOST is set, but a packaged build never uses the Auth emulator.";
  std::string_view name;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:9099" gives the name
  // "[::1]" and the port "9099". Anything other than a colon right after the bracket is refused.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return "FIREBASE_AUTH_EMULATOR_HOST is not host:port.";
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return "FIREBASE_AUTH_EMULATOR_HOST is not host:port.";
    port = rest.substr(1);
  } else {
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return "FIREBASE_AUTH_EMULATOR_HOST is not host:port.";
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  // Length and digits are checked before std::stoi runs, so it sees at most 99999 and can neither
  // throw nor overflow. "65536" passes both tests and falls to the range check.
  bool port_ok = !port.empty() && port.size() <= 5;
  for (char c : port) port_ok = port_ok && c >= '0' && c <= '9';
  if (port_ok && std::stoi(std::string(port)) > 65535) port_ok = false;
  if (!port_ok) return "FIREBASE_AUTH_EMULATOR_HOST is not host:port.";
  if (name != "127.0.0.1" && name != "localhost" && name != "[::1]")
    return "FIREBASE_AUTH_EMULATOR_HOST must be on this machine (127.0.0.1, localhost or [::1]).";
  std::string_view project = trim_ascii(project_id);
  // The size test demands something after the prefix, so a project named just "demo-" is refused.
  if (project.size() <= DEMO_PROJECT_PREFIX.size() || project.substr(0, DEMO_PROJECT_PREFIX.size()) != DEMO_PROJECT_PREFIX)
    return "FIREBASE_AUTH_EMULATOR_HOST is set, but FIREBASE_PROJECT_ID is not a demo project (\"demo-...\").";
  return {};
}

std::string emulator_startup_refusal() {
  std::string host = config::env(EMULATOR_HOST_SETTING);
  // A blank setting means no emulator is wanted; passed on, it would be refused as not being
  // host:port.
  if (trim_ascii(host).empty()) return {};
  return emulator_refusal(host, resolve_project_id(), config::current().FROZEN);
}

TokenVerifier::TokenVerifier(Options options) : options_(std::move(options)) {
  if (!options_.emulator_host.empty()) {
    // Passes false for frozen, so the packaged-build rule is applied where the configuration is
    // read: in emulator_startup_refusal and default_verifier. Code that fills in Options itself
    // has to apply it too.
    std::string why = emulator_refusal(options_.emulator_host, options_.project_id, false);
    if (!why.empty()) throw std::invalid_argument(why);
  }
  // Must come before the key cache and the token memory are built, since both receive a copy of
  // this clock.
  if (!options_.clock) options_.clock = unix_now;
  JwksCache::Options key_options;
  std::string fixed_url = options_.jwks_url;
  // The address is worked out on each call, so a changed setting takes effect without a new
  // verifier. The fixed address is captured by value and does not tie the closure to this object.
  key_options.url = [fixed_url]() -> std::string {
    if (!fixed_url.empty()) return fixed_url;
    std::string configured = config::env(JWKS_URL_SETTING);
    return configured.empty() ? std::string(DEFAULT_JWKS_URL) : configured;
  };
  key_options.fetcher = options_.fetcher;
  key_options.clock = options_.clock;
  key_options.refetch_interval_s = options_.refetch_interval_s;
  key_options.retry_interval_s = options_.retry_interval_s;
  keys_ = std::make_unique<JwksCache>(std::move(key_options));
  memory_ = std::make_unique<TokenMemory>(TokenMemory::DEFAULT_MAX, options_.clock);
}

std::optional<AuthUser> TokenVerifier::recall(std::string_view token) const {
  // Trims as verify does, so both look the token up under the same text.
  return memory_->recall(trim_ascii(token));
}

AuthUser TokenVerifier::verify(std::string_view raw) const {
  std::string_view token = trim_ascii(raw);
  if (token.empty()) throw TokenError("empty token");
  // Checked before any claim is compared: with an empty project id, a token with an empty audience
  // would match.
  if (options_.project_id.empty()) {
    log_line("warning", "id token refused: FIREBASE_PROJECT_ID is not set");
    throw TokenError("FIREBASE_PROJECT_ID is not set");
  }
  try {
    auto jwt = decode_jwt(token);
    if (!jwt) throw Refused{"malformed token"};

    // The header decides nothing but the key: only RS256 is ever accepted,
    // or, against a checked local emulator, only its unsigned tokens.
    auto alg = jwt->header.find("alg");
    // "crit" lists extensions a receiver must understand. None are implemented here, so its mere
    // presence refuses the token.
    if (jwt->header.contains("crit")) throw Refused{"unsupported critical header"};
    // The two modes exclude each other. A verifier with an emulator host refuses RS256 tokens and
    // never asks for a key; one without refuses "none".
    if (!options_.emulator_host.empty()) {
      if (alg == jwt->header.end() || !alg->value().is_string() ||
          alg->value().get_string() != "none" || !jwt->signature.empty())
        throw Refused{"not an emulator token"};
    } else {
      if (alg == jwt->header.end() || !alg->value().is_string() ||
          alg->value().get_string() != "RS256")
        throw Refused{"algorithm not allowed"};
      auto kid = jwt->header.find("kid");
      if (kid == jwt->header.end() || !kid->value().is_string() ||
          kid->value().get_string().empty())
        throw Refused{"no key id"};

      auto key = keys_->key(std::string_view(kid->value().get_string()));
      if (!key) throw Refused{"no signing key with the token's key id"};
      // Claims are read only after this point, so in RS256 mode nothing below acts on unsigned
      // content.
      if (!key->verify_rs256(jwt->signing_input, jwt->signature)) throw Refused{"bad signature"};
    }

    const auto& claims = jwt->payload;
    // Read once, so all the time claims are judged against the same instant.
    const double now = options_.clock();
    const double leeway = options_.leeway_s;
    auto exp = time_claim(claims, "exp");
    if (!exp) throw Refused{"no expiry"};
    // With the default leeway of 5, an expiry of 1000 is accepted up to and including 1005.
    if (now > *exp + leeway) throw Refused{"expired"};
    // The finite test also catches NaN, which slips through the comparison above because comparing
    // with NaN is false. The upper limit gets no leeway.
    if (!std::isfinite(*exp) || *exp > now + MAX_TOKEN_AHEAD_S)
      throw Refused{"expiry beyond any real token"};
    // This claim and the two after it are optional, but when present must be numbers. At time 1000
    // with leeway 5, a value of 1005 passes and 1006 is refused.
    if (auto nbf = time_claim(claims, "nbf"); nbf && now + leeway < *nbf)
      throw Refused{"not yet valid"};
    if (auto iat = time_claim(claims, "iat"); iat && *iat > now + leeway)
      throw Refused{"issued in the future"};
    if (auto at = time_claim(claims, "auth_time"); at && *at > now + leeway)
      throw Refused{"signed in in the future"};

    auto aud = claims.find("aud");
    // Only a plain string will do; an array of audiences is refused even if it contains the
    // project id.
    if (aud == claims.end() || !aud->value().is_string() ||
        aud->value().get_string() != options_.project_id)
      throw Refused{"wrong audience"};
    auto iss = claims.find("iss");
    if (iss == claims.end() || !iss->value().is_string() ||
        iss->value().get_string() != std::string(ISSUER_PREFIX) + options_.project_id)
      throw Refused{"wrong issuer"};

    // Firebase always names the user in "sub"; a token without one is not a
    // user's ID token.
    if (text_claim(claims, "sub").empty()) {
      log_line("info", "id token refused: token has no uid");
      throw TokenError("token has no uid");
    }
    AuthUser user;
    // The first non-empty name wins. "sub" was found non-empty above, so the loop cannot end
    // without a uid, which keeps AuthUser's rule.
    for (auto name : {"uid", "user_id", "sub"}) {
      user.uid = text_claim(claims, name);
      if (!user.uid.empty()) break;
    }
    // A missing email or name leaves the field empty and does not refuse the token.
    user.email = text_claim(claims, "email");
    user.name = text_claim(claims, "name");
    // Until the stated expiry, without the leeway.
    memory_->remember(token, user, *exp);
    return user;
  } catch (const TokenError&) {
    // TokenError is a std::exception, so without this clause the last handler would turn "token
    // has no uid" into "invalid token".
    throw;
  } catch (const Refused& r) {
    log_line("info", "id token refused: " + r.reason);
    throw TokenError("invalid token");
  } catch (const std::exception& e) {
    // Logged as a warning, unlike a refusal, because here the check itself failed and the token
    // may have been good.
    log_line("warning", std::string("id token check failed: ") + e.what());
    throw TokenError("invalid token");
  }
}

// ------------------------------------------------------------------ process-wide

std::string resolve_project_id() {
  const config::Config& c = config::current();
  std::string project = std::string(trim_ascii(c.FIREBASE_PROJECT_ID));
  // The service-account file is opened only when the configured id is blank after trimming; the
  // setting wins over the file.
  if (project.empty() && !c.GOOGLE_APPLICATION_CREDENTIALS.empty())
    project = read_service_account_project(c.GOOGLE_APPLICATION_CREDENTIALS);
  return project;
}

std::shared_ptr<TokenVerifier> default_verifier() {
  std::lock_guard lock(g_default_mutex);
  // g_default is assigned last, so a throw on the way leaves it empty and the next call tries
  // again with the settings of that moment.
  if (!g_default) {
    TokenVerifier::Options o;
    o.project_id = resolve_project_id();
    std::string emulator = std::string(trim_ascii(config::env(EMULATOR_HOST_SETTING)));
    if (!emulator.empty()) {
      // Start-up refuses a bad setting; a late change still fails closed.
      if (!emulator_refusal(emulator, o.project_id, config::current().FROZEN).empty())
        throw TokenError("invalid token");
      o.emulator_host = emulator;
    }
    g_default = std::make_shared<TokenVerifier>(std::move(o));
  }
  // Callers get their own shared_ptr, so a verifier replaced in the meantime lives on until they
  // finish with it.
  return g_default;
}

void set_default_verifier(std::shared_ptr<TokenVerifier> verifier) {
  std::lock_guard lock(g_default_mutex);
  // The memory of accepted tokens belongs to the verifier, so after a replacement each token needs
  // a full check again.
  g_default = std::move(verifier);
}

AuthUser verify_id_token(std::string_view token) { return default_verifier()->verify(token); }

// ------------------------------------------------------------------ guard

std::string bearer_token(std::string_view authorization) {
  std::string_view h = trim_ascii(authorization);
  // Trimming comes first, so a bare "Bearer " loses its space, fails this test and yields no
  // token. The 7 below is the length of "bearer " with its space.
  if (!istarts_with_ascii(h, "bearer ")) return {};
  return std::string(trim_ascii(h.substr(7)));
}

AuthUser user_from_bearer(std::string_view authorization, const TokenVerifier& verifier) {
  std::string_view h = trim_ascii(authorization);
  if (h.empty()) throw SignInRequired();
  if (!istarts_with_ascii(h, "bearer ")) {
    log_line("info", "sign-in refused: not a bearer authorization");
    throw SignInRequired();
  }
  std::string token = bearer_token(h);
  if (token.empty()) {
    log_line("info", "sign-in refused: empty token");
    throw SignInRequired();
  }
  // Turns any failure into the same refusal, so the caller cannot tell an expired token from a bad
  // signature.
  try {
    return verifier.verify(token);
  } catch (...) {
    // The reason was logged where it was found.
    throw SignInRequired();
  }
}

AuthUser user_from_bearer(std::string_view authorization) {
  // Answered before default_verifier runs, so a request without a header does not cause the
  // verifier to be built.
  if (trim_ascii(authorization).empty()) throw SignInRequired();
  std::shared_ptr<TokenVerifier> verifier;
  try {
    verifier = default_verifier();
  } catch (const std::exception& e) {
    log_line("warning", std::string("sign-in refused: verifier unavailable: ") + e.what());
    throw SignInRequired();
  }
  return user_from_bearer(authorization, *verifier);
}

std::optional<AuthUser> remembered_user(std::string_view authorization_header) {
  std::string_view h = trim_ascii(authorization_header);
  if (h.empty()) throw SignInRequired();
  if (!istarts_with_ascii(h, "bearer ")) {
    log_line("info", "sign-in refused: not a bearer authorization");
    throw SignInRequired();
  }
  std::string_view token = trim_ascii(h.substr(7));
  if (token.empty()) {
    log_line("info", "sign-in refused: empty token");
    throw SignInRequired();
  }
  std::shared_ptr<TokenVerifier> verifier;
  {
    // Takes g_default directly, because default_verifier could read files to create one. The lock
    // covers just the pointer copy; recall runs outside it.
    std::lock_guard lock(g_default_mutex);
    verifier = g_default;
  }
  // No verifier yet: nothing was verified, so nothing is remembered.
  if (!verifier) return std::nullopt;
  return verifier->recall(token);
}

AuthUser require_user(std::string_view authorization_header) {
  return user_from_bearer(authorization_header);
}

}  // namespace vexmoor::auth
