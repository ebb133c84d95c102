// Test-only token minting: RSA keys made with OpenSSL, their JWKS form, and
// compact JWTs signed RS256 (or HS256, or "none", for tokens that must fail).
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "vexmoor/auth/jwt.hpp"

namespace vexmoor::testing {

// Pairs a newly generated RSA key with the kid it is published under. Copies share the same
// underlying key through the shared pointer, which frees it with the last of them.
class TestRsaKey {
 public:
  explicit TestRsaKey(std::string kid, int bits = 2048) : kid_(std::move(kid)) {
    EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!k) throw std::runtime_error("RSA key generation failed");
    // EVP_PKEY is an opaque type that must go back through EVP_PKEY_free, hence the explicit
    // deleter.
    key_.reset(k, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
  }

  const std::string& kid() const { return kid_; }

  // The public key as a JWK, the way Google publishes it.
  boost::json::object jwk() const {
    // Only the modulus and the public exponent are exported; the private parts stay inside the
    // key.
    boost::json::object o;
    o["kty"] = "RSA";
    o["alg"] = "RS256";
    o["use"] = "sig";
    o["kid"] = kid_;
    o["n"] = bn_param(OSSL_PKEY_PARAM_RSA_N);
    o["e"] = bn_param(OSSL_PKEY_PARAM_RSA_E);
    return o;
  }

  // Signs in two passes: the first, with no output buffer, asks for the largest possible size, and
  // the second writes the signature and sets the real length. A 2048-bit key gives 256 bytes. The
  // padding is OpenSSL's default for RSA keys, PKCS #1 v1.5, which RS256 calls for.
  std::string sign_rs256(std::string_view input) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    std::string sig;
    bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len,
                             reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1;
      sig.resize(len);
    }
    // Freed before the throw, so that failure and success both release the context.
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("signing failed");
    return sig;
  }

 private:
  // Writes the number as big-endian bytes without leading zeros, the form a JWK expects. The usual
  // exponent 65537 is the bytes 01 00 01, which encode to "AQAB". OpenSSL allocates the number
  // because bn starts out null, so it is freed here.
  std::string bn_param(const char* name) const {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), name, &bn) != 1) throw std::runtime_error("no param");
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return auth::base64url_encode(bytes);
  }

  std::string kid_;
  std::shared_ptr<EVP_PKEY> key_;
};

// {"keys": [...]} for the given keys.
template <class... Keys>
std::string jwks_json(const Keys&... keys) {
  // The keys keep the order of the arguments; with none, the result is an empty "keys" array.
  boost::json::array arr;
  (arr.push_back(keys.jwk()), ...);
  boost::json::object doc;
  doc["keys"] = std::move(arr);
  return boost::json::serialize(doc);
}

inline std::string b64_json(const boost::json::object& o) {
  return auth::base64url_encode(boost::json::serialize(o));
}

// A non-empty `kid` replaces the key's own in the header only, so a token can name a different key
// from the one that signed it.
inline std::string sign_rs256(const TestRsaKey& key, const boost::json::object& claims,
                              std::string kid = {}) {
  boost::json::object header{{"alg", "RS256"}, {"typ", "JWT"},
                             {"kid", kid.empty() ? key.kid() : kid}};
  // The signature covers the encoded text, dot included, so exactly this string must go into the
  // token.
  std::string input = b64_json(header) + "." + b64_json(claims);
  return input + "." + auth::base64url_encode(key.sign_rs256(input));
}

// Signed with an arbitrary header (e.g. a changed alg) but a real RSA signature.
inline std::string sign_with_header(const TestRsaKey& key, const boost::json::object& header,
                                    const boost::json::object& claims) {
  // The header goes in as given, with no alg or kid filled in; the signature is RSA with SHA-256
  // whatever the header says.
  std::string input = b64_json(header) + "." + b64_json(claims);
  return input + "." + auth::base64url_encode(key.sign_rs256(input));
}

// The secret is passed by pointer and length, so zero bytes inside it count.
inline std::string sign_hs256(std::string_view secret, const boost::json::object& claims,
                              std::string kid) {
  boost::json::object header{{"alg", "HS256"}, {"typ", "JWT"}, {"kid", kid}};
  std::string input = b64_json(header) + "." + b64_json(claims);
  // Sized for the largest digest OpenSSL has; SHA-256 fills 32 bytes, and only `len` of them are
  // encoded below.
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                 reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
                 sizeof mac, &len))
    throw std::runtime_error("HMAC failed");
  return input + "." +
         auth::base64url_encode(std::string_view(reinterpret_cast<char*>(mac), len));
}

inline std::string unsigned_token(const boost::json::object& claims, std::string kid) {
  boost::json::object header{{"alg", "none"}, {"typ", "JWT"}, {"kid", kid}};
  // The closing dot leaves an empty signature part, so the token still has three parts.
  return b64_json(header) + "." + b64_json(claims) + ".";
}

}  // namespace vexmoor::testing
