#include "vexmoor/base/text.hpp"

#include <locale.h>
#include <wctype.h>

#include "vexmoor/base/regex.hpp"

namespace vexmoor::text {

bool is_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

std::string_view char_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_code_point(s, i);
  return s.substr(0, i);
}

std::string_view trim(std::string_view s) {
  std::size_t i = 0;
  std::size_t begin = s.size();
  std::size_t end = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = next_code_point(s, i);
    if (!is_space(c)) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

namespace {

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Unicode "Cased" and "Case_Ignorable" of one code point.
bool has_property(const Regex& re, char32_t cp) {
  std::string one;
  append_utf8(one, cp);
  return re.search(one);
}
bool is_cased(char32_t cp) {
  static const Regex re(R"(\A\p{Cased}\z)");
  return has_property(re, cp);
}
bool is_case_ignorable(char32_t cp) {
  static const Regex re(R"(\A\p{Case_Ignorable}\z)");
  return has_property(re, cp);
}

// The code point before byte `pos`, with its start in `pos`; false at the
// start or at a stray byte.
bool previous_code_point(std::string_view s, std::size_t& pos, char32_t& cp) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  std::size_t i = start;
  cp = next_code_point(s, i);
  if (i != pos || (cp == 0xFFFD && i - start == 1)) return false;
  pos = start;
  return true;
}

// Capital sigma lowers to the final form when a cased letter comes before it
// and none after it, skipping case-ignorable characters both ways.
bool final_sigma(std::string_view s, std::size_t begin, std::size_t end) {
  std::size_t i = begin;
  char32_t cp = 0;
  bool cased_before = false;
  while (previous_code_point(s, i, cp)) {
    if (is_case_ignorable(cp)) continue;
    cased_before = is_cased(cp);
    break;
  }
  if (!cased_before) return false;
  i = end;
  while (i < s.size()) {
    std::size_t at = i;
    cp = next_code_point(s, i);
    if (cp == 0xFFFD && i == at + 1) return true;  // stray byte: neither
    if (!is_case_ignorable(cp)) return !is_cased(cp);
  }
  return true;
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = nullptr;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    std::size_t at = i;
    char32_t cp = next_code_point(s, i);
    if (cp == 0xFFFD && i == at + 1) {  // stray byte: keep it
      out.push_back(s[at]);
      continue;
    }
    if (cp == 0x130) {  // capital I with dot: "i" plus a combining dot
      out.push_back('i');
      append_utf8(out, 0x307);
      continue;
    }
    if (cp == 0x3A3) {
      append_utf8(out, final_sigma(s, at, i) ? 0x3C2 : 0x3C3);
      continue;
    }
    if (!loc) loc = utf8_locale();
    char32_t low = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
    append_utf8(out, low);
  }
  return out;
}

}  // namespace vexmoor::text
