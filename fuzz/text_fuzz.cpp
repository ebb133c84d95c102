// The shared text helpers over arbitrary bytes, and the user-id folder name
// built from them: lengths, prefixes, trims and case-folds must agree with
// each other, and a user id must always name one folder inside "users".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/text.hpp"

using namespace vexmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  // Decoding walks every byte exactly once, one character at a time.
  std::size_t pos = 0, chars = 0;
  std::string reencoded;
  while (pos < s.size()) {
    std::size_t at = pos;
    char32_t cp = text::next_code_point(s, pos);
    VX_FUZZ_EXPECT(pos > at && pos <= at + 4 && pos <= s.size());
    VX_FUZZ_EXPECT(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
    if (cp != 0xFFFD || s.substr(at, pos - at) == "\xEF\xBF\xBD") {
      // A well-formed character encodes back to the bytes it came from.
      std::string one;
      text::append_utf8(one, cp);
      VX_FUZZ_EXPECT(one == s.substr(at, pos - at));
    }
    ++chars;
  }
  VX_FUZZ_EXPECT(text::char_count(s) == chars);

  for (std::size_t n : {std::size_t{0}, std::size_t{1}, chars / 2, chars, chars + 3}) {
    auto prefix = text::char_prefix(s, n);
    VX_FUZZ_EXPECT(prefix.size() <= s.size() && prefix == s.substr(0, prefix.size()));
    VX_FUZZ_EXPECT(text::char_count(prefix) == std::min(n, chars));
  }

  auto t = text::trim(s);
  if (!t.empty())
    VX_FUZZ_EXPECT(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size());
  VX_FUZZ_EXPECT(text::trim(t) == t);
  if (!t.empty()) {
    std::size_t p = 0;
    VX_FUZZ_EXPECT(!text::is_space(text::next_code_point(t, p)));
  }

  // Lower-casing is idempotent and leaves ASCII-only texts byte for byte
  // except the capitals.
  std::string low = text::lower(s);
  VX_FUZZ_EXPECT(text::lower(low) == low);
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string ascii(s);
    for (char& c : ascii)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    VX_FUZZ_EXPECT(low == ascii);
  }

  std::string folder = config::safe_uid(s);
  VX_FUZZ_EXPECT(!folder.empty());
  VX_FUZZ_EXPECT(folder.find_first_of(std::string_view("/\\.\0:", 5)) == std::string::npos);
  auto dir = config::user_db_dir(s, "/data");
  VX_FUZZ_EXPECT(dir.parent_path() == std::filesystem::path("/data/users"));
  VX_FUZZ_EXPECT(dir.filename() == folder);
  return 0;
}
