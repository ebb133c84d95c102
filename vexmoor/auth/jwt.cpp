/*
 * Turns compact tokens into checked parts and JWK objects into RSA keys that verify RS256
 * signatures. decode_jwt splits the text at its dots, sends the parts through base64url_decode and
 * parses the first two as JSON objects; it proves nothing about the signature. For that, a caller
 * builds a key with RsaPublicKey::from_jwk and passes the decoded signing_input and signature to
 * verify_rs256. Malformed input comes back as nullopt or false, and the OpenSSL objects made along
 * the way are freed on those paths too.
 */
#include "vexmoor/auth/jwt.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>

#include "vexmoor/base/json_read.hpp"

namespace vexmoor::auth {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts kAlphabet at compile time. Bytes outside the alphabet keep -1, which is how
// base64url_decode recognises them; "=" is among them, so padded text is refused.
constexpr std::array<int, 256> make_decode_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

std::optional<boost::json::object> parse_object(std::string_view text) {
  auto v = parse_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// A missing member, a non-string, bad base64url and an empty value all give the same null, so
// from_jwk needs just one test. The bytes are read as an unsigned big-endian number.
Bn bn_from_b64url(const boost::json::object& jwk, std::string_view member) {
  auto it = jwk.find(member);
  if (it == jwk.end() || !it->value().is_string()) return nullptr;
  auto raw = base64url_decode(it->value().get_string());
  if (!raw || raw->empty()) return nullptr;
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()),
                      static_cast<int>(raw->size()), nullptr));
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to the exact unpadded length: 1 byte gives 6/3 = 2 characters, 2 bytes give 10/3 =
  // 3, 3 bytes give 14/3 = 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits need two characters, the second filled up with four zero bits: the byte 0xFF
    // becomes "_w".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A lone character after whole groups of four carries 6 bits, too few for a byte, so no encoder
  // produces such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // acc is never cleared: old bits shift out at the top of the unsigned value, and only the
    // lowest `bits` of it still count. For "_w" 12 bits arrive, 0xFF goes out and four zero bits
    // remain; "_x" would leave 0001 and be refused below.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (one canonical text per byte string).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<DecodedJwt> decode_jwt(std::string_view token) {
  auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = token.find('.', d1 + 1);
  // Exactly two dots are allowed, so a token with more parts, such as the five-part encrypted
  // form, is refused here.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return std::nullopt;
  auto header_text = base64url_decode(token.substr(0, d1));
  auto payload_text = base64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
  // An empty third part decodes to an empty string and passes this function; verify_rs256 is what
  // rejects it.
  auto signature = base64url_decode(token.substr(d2 + 1));
  if (!header_text || !payload_text || !signature) return std::nullopt;
  auto header = parse_object(*header_text);
  auto payload = parse_object(*payload_text);
  if (!header || !payload) return std::nullopt;
  DecodedJwt out;
  out.header = std::move(*header);
  out.payload = std::move(*payload);
  // The signature covers the encoded text as sent, so it is copied from the token; serializing the
  // parsed JSON again could change spacing or escapes and break verification.
  out.signing_input = std::string(token.substr(0, d2));
  out.signature = std::move(*signature);
  return out;
}

std::optional<RsaPublicKey> RsaPublicKey::from_jwk(const boost::json::object& jwk, int min_bits) {
  auto kty = jwk.find("kty");
  if (kty == jwk.end() || !kty->value().is_string() || kty->value().get_string() != "RSA")
    return std::nullopt;
  Bn n = bn_from_b64url(jwk, "n");
  Bn e = bn_from_b64url(jwk, "e");
  if (!n || !e) return std::nullopt;
  // Counts significant bits, so leading zero bytes in "n" cannot make a short modulus pass.
  if (BN_num_bits(n.get()) < min_bits) return std::nullopt;

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return std::nullopt;
  OSSL_PARAM* params = nullptr;
  // The builder only refers to n and e until OSSL_PARAM_BLD_to_param copies them, so both must
  // stay alive up to that call.
  if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1)
    params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return std::nullopt;

  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Both are released before the result is looked at, so success and failure share one clean-up;
  // the free functions accept null.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok || !pkey) {
    ERR_clear_error();
    EVP_PKEY_free(pkey);
    return std::nullopt;
  }
  // Copies of an RsaPublicKey share this one EVP_PKEY, and the last copy frees it.
  return RsaPublicKey(std::shared_ptr<evp_pkey_st>(pkey, [](EVP_PKEY* k) { EVP_PKEY_free(k); }));
}

bool RsaPublicKey::verify_rs256(std::string_view signing_input, std::string_view signature) const {
  if (!key_ || signature.empty()) return false;
  // A PKCS#1 v1.5 signature is exactly as long as the modulus.
  if (static_cast<int>(signature.size()) != EVP_PKEY_get_size(key_.get())) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors, so
  // only a comparison with 1 counts as verified. RSA keys use PKCS#1 v1.5 padding here because no
  // other padding is set.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(signing_input.data()),
                             signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) ERR_clear_error();  // keep this thread's error queue from growing
  return ok;
}

int RsaPublicKey::bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

}  // namespace vexmoor::auth
