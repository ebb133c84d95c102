// Request targets, queries and form bodies from any local client: decoding
// must never fail or read past the text, a target splits into a path and a
// query that both came from it, and strict decoding agrees with the lenient
// one wherever it accepts the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vexmoor/net/request.hpp"

using namespace vexmoor;

namespace {

std::string escape_all(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string lenient = server::decode_lenient(text);
  VX_FUZZ_EXPECT(lenient.size() <= text.size());
  if (auto strict = server::percent_decode(text)) {
    VX_FUZZ_EXPECT(*strict == lenient);
    auto again = server::percent_decode(escape_all(*strict));
    VX_FUZZ_EXPECT(again && *again == *strict);
  }

  auto pairs = server::parse_urlencoded(text);
  std::size_t total = 0;
  for (const auto& [k, v] : pairs) total += k.size() + v.size();
  VX_FUZZ_EXPECT(total <= text.size());
  // Escaping every byte of a name and value reads back as exactly that pair.
  if (!pairs.empty()) {
    const auto& [k, v] = pairs.front();
    auto one = server::parse_urlencoded(escape_all(k) + "=" + escape_all(v));
    VX_FUZZ_EXPECT(one.size() == 1 && one[0].first == k && one[0].second == v);
  }

  if (auto target = server::parse_target(text)) {
    VX_FUZZ_EXPECT(!text.empty());
    VX_FUZZ_EXPECT(target->query.size() <= text.size());
    VX_FUZZ_EXPECT(text.find(target->query) != std::string_view::npos);
    VX_FUZZ_EXPECT(target->path.size() <= text.size());
    if (text.front() == '/') VX_FUZZ_EXPECT(!target->path.empty() && target->path.front() == '/');
  }
  return 0;
}
