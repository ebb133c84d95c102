/*
 * Draws ids and tokens from OpenSSL's RAND_bytes, throwing when it fails so that unfilled bytes
 * are not returned, and also compares secrets and reads the wall clock.
 */
#include "vexmoor/base/ids.hpp"

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

namespace vexmoor {

std::string new_id() {
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(12, '0');
  for (int i = 0; i < 6; ++i) {
    // The high half of the byte comes first, so 0x3f is written as "3f".
    out[2 * i] = hex[bytes[i] >> 4];
    out[2 * i + 1] = hex[bytes[i] & 0xf];
  }
  return out;
}

std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (bytes > 0 && RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes");
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to the exact unpadded length: 1 byte needs (4 + 2) / 3 = 2 characters.
  out.reserve((bytes * 4 + 2) / 3);
  for (std::size_t i = 0; i < bytes; i += 3) {
    std::size_t left = bytes - i;
    std::uint32_t n = raw[i] << 16;
    if (left > 1) n |= raw[i + 1] << 8;
    if (left > 2) n |= raw[i + 2];
    // Three bytes form a 24-bit group that is cut into four 6-bit indexes; a last group of one or
    // two bytes gives two or three characters.
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (left > 1) out += alphabet[(n >> 6) & 63];
    if (left > 2) out += alphabet[n & 63];
  }
  return out;
}

bool secrets_equal(std::string_view expected, std::string_view given) {
  // An empty expected secret matches nothing, not even another empty one. Equal lengths also keep
  // CRYPTO_memcmp inside both buffers.
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vexmoor
