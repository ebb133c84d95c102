// ID tokens and the published key set come from outside (the page and the
// key server). Decoding must hold its contract on any text: base64url is
// canonical both ways, a decoded token is three parts whose first two are
// JSON objects, the key set keeps only RSA keys of real size, a
// Cache-Control value never gives a negative age, and the verifier, fed a
// fuzzed key set and a fuzzed token, never accepts (nobody can sign for a
// key without its private half) and fails only with a sign-in refusal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/auth/jwks.hpp"
#include "vexmoor/auth/jwt.hpp"

using namespace vexmoor::auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any bytes encode to text that decodes back to them.
  std::string encoded = base64url_encode(text);
  auto decoded = base64url_decode(encoded);
  VX_FUZZ_EXPECT(decoded && *decoded == text);
  // Text that decodes is the one canonical encoding of what it decodes to.
  if (auto bytes = base64url_decode(text)) VX_FUZZ_EXPECT(base64url_encode(*bytes) == text);

  if (auto jwt = decode_jwt(text)) {
    auto last_dot = text.rfind('.');
    VX_FUZZ_EXPECT(last_dot != std::string_view::npos);
    VX_FUZZ_EXPECT(jwt->signing_input == text.substr(0, last_dot));
    VX_FUZZ_EXPECT(base64url_encode(jwt->signature) == text.substr(last_dot + 1));
  }

  if (auto keys = parse_jwks(text)) {
    for (const auto& [kid, key] : *keys) {
      VX_FUZZ_EXPECT(key.bits() >= 2048);
      // A signature of the wrong size never verifies (and never crashes).
      VX_FUZZ_EXPECT(!key.verify_rs256("a.b", text.substr(0, 16)));
    }
  }

  if (auto age = max_age_seconds(text)) VX_FUZZ_EXPECT(*age >= 0);

  // "<key set>\n<token>": the key server's answer, then the token.
  auto nl = text.find('\n');
  std::string body(text.substr(0, nl));
  std::string token(nl == std::string_view::npos ? text : text.substr(nl + 1));
  TokenVerifier verifier({.project_id = "vx-fuzz",
                          .jwks_url = "http://127.0.0.1:9/keys",
                          .clock = [] { return 1766239154.0; },
                          .fetcher = [body](const std::string&) {
                            return JwksDocument{200, body, "max-age=60", ""};
                          }});
  bool accepted = false;
  try {
    (void)verifier.verify(token);
    accepted = true;
  } catch (const TokenError&) {
  }
  VX_FUZZ_EXPECT(!accepted);
  return 0;
}
