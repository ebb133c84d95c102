// JSON Web Token pieces: base64url, the compact form's three parts, and RSA
// public keys (from their JSON Web Key form) that check RS256 signatures.
// Structure only: what a token claims is judged by the caller.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

struct evp_pkey_st;

namespace vexmoor::auth {

// Unpadded base64url (RFC 7515). Decoding refuses padding, white space and
// any character outside the alphabet, and non-canonical trailing bits.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

struct DecodedJwt {
  boost::json::object header;
  boost::json::object payload;
  std::string signing_input;  // "<header>.<payload>" as sent
  std::string signature;      // raw bytes
};

// Splits and decodes a compact JWS; nullopt unless it has exactly three
// base64url parts whose first two are JSON objects.
std::optional<DecodedJwt> decode_jwt(std::string_view token);

// An RSA public key, shareable between threads.
class RsaPublicKey {
 public:
  // From a JWK object with kty "RSA" and members n and e; nullopt when it is
  // not one, or the modulus is shorter than `min_bits`.
  static std::optional<RsaPublicKey> from_jwk(const boost::json::object& jwk, int min_bits = 2048);

  // RSASSA-PKCS1-v1_5 with SHA-256 over `signing_input`.
  bool verify_rs256(std::string_view signing_input, std::string_view signature) const;
  int bits() const;

 private:
  explicit RsaPublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace vexmoor::auth
