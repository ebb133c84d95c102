/*
 * Checks how signed tokens are read, from the bottom up: base64url text, the split into header,
 * payload and signature, RSA keys built from JWK objects, then key sets and the lifetime a
 * Cache-Control header gives them. Bad input has to come back as an empty optional or false, so
 * accepted values stand beside near misses that differ in one respect.
 */
#include "vexmoor/auth/jwt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/jwt_signer.hpp"
#include "vexmoor/auth/jwks.hpp"

namespace vexmoor::auth {
namespace {

TEST(Base64Url, RoundTripsAndRefusesNonCanonicalText) {
  // The last entry reaches both characters that differ from plain base64: bytes fb ff split into
  // 62, 63 and 60, giving -, _ and 8.
  const std::vector<std::pair<std::string, std::string>> known = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
      {"\xfb\xff", "-_8"},
  };
  for (const auto& [raw, text] : known) {
    EXPECT_EQ(base64url_encode(raw), text);
    EXPECT_EQ(base64url_decode(text), raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
  // A lone Z carries six bits, too few for a byte. Zh would also yield f but leaves nonzero spare
  // bits, so only Zg may stand for f.
  for (const char* bad : {"Zg==", "Zm9v+", "Zm/v", "Z", "Zm9 v", "Zh"})
    EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
}

TEST(DecodeJwt, NeedsThreePartsWithJsonObjects) {
  std::string h = base64url_encode(R"({"alg":"RS256"})");
  std::string p = base64url_encode(R"({"sub":"x"})");
  auto ok = decode_jwt(h + "." + p + "." + base64url_encode("sig"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->header.at("alg").as_string(), "RS256");
  EXPECT_EQ(ok->payload.at("sub").as_string(), "x");
  EXPECT_EQ(ok->signing_input, h + "." + p);
  EXPECT_EQ(ok->signature, "sig");
  std::string arr = base64url_encode("[1]");
  // Valid base64url and valid JSON are not enough: the array is refused because header and payload
  // must each be an object.
  for (const std::string& bad :
       {h + "." + p, h + "." + p + ".s.x", arr + "." + p + ".", h + "." + arr + ".",
        std::string("..."), h + ".%%." + "x"})
    EXPECT_FALSE(decode_jwt(bad)) << bad;
}

TEST(RsaPublicKey, FromJwkChecksTypeAndSize) {
  testing::TestRsaKey key("k1");
  auto pub = RsaPublicKey::from_jwk(key.jwk());
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->bits(), 2048);
  std::string sig = key.sign_rs256("hello");
  EXPECT_TRUE(pub->verify_rs256("hello", sig));
  EXPECT_FALSE(pub->verify_rs256("hellO", sig));
  EXPECT_FALSE(pub->verify_rs256("hello", sig.substr(1)));
  EXPECT_FALSE(pub->verify_rs256("hello", ""));

  auto ec = key.jwk();
  ec["kty"] = "EC";
  EXPECT_FALSE(RsaPublicKey::from_jwk(ec));
  auto no_n = key.jwk();
  no_n.erase("n");
  EXPECT_FALSE(RsaPublicKey::from_jwk(no_n));
  testing::TestRsaKey small("small", 1024);
  EXPECT_FALSE(RsaPublicKey::from_jwk(small.jwk()));
}

TEST(Jwks, ParseSkipsKeysThatCannotSignRs256) {
  testing::TestRsaKey a("a"), b("b"), c("c");
  auto enc = b.jwk();
  enc["use"] = "enc";
  auto rs512 = c.jwk();
  rs512["alg"] = "RS512";
  auto bare = a.jwk();  // no use/alg: allowed
  bare.erase("use");
  bare.erase("alg");
  bare["kid"] = "bare";
  // Of the five entries, enc, rs512 and the number 5 are skipped without failing the whole set,
  // which leaves two.
  boost::json::object doc{{"keys", boost::json::array{a.jwk(), enc, rs512, bare, 5}}};
  auto keys = parse_jwks(boost::json::serialize(doc));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 2u);
  EXPECT_TRUE(keys->contains("a"));
  EXPECT_TRUE(keys->contains("bare"));
  EXPECT_FALSE(parse_jwks("[]"));
  EXPECT_FALSE(parse_jwks("{}"));
  EXPECT_FALSE(parse_jwks("not json"));
  EXPECT_TRUE(parse_jwks(R"({"keys":[]})"));
}

TEST(Jwks, MaxAgeOfCacheControl) {
  struct Case {
    const char* header;
    std::optional<double> age;
  };
  // Zero comes from a header that forbids reuse, nullopt from one that states no usable age. The
  // s-maxage case guards against matching max-age inside a longer name.
  const std::vector<Case> cases = {
      {"public, max-age=19204, must-revalidate, no-transform", 19204},
      {"MAX-AGE = 60", 60},
      {"max-age=\"30\"", 30},
      {"no-cache", 0},
      {"private, no-store", 0},
      {"public", std::nullopt},
      {"", std::nullopt},
      {"max-age=abc", std::nullopt},
      {"max-age=-5", std::nullopt},
      {"s-maxage=10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(max_age_seconds(c.header), c.age) << c.header;
}

}  // namespace
}  // namespace vexmoor::auth
