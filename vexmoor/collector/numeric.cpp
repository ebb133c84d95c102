#include "vexmoor/collector/numeric.hpp"

#include <algorithm>
#include <cctype>
#include <locale>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "vexmoor/regex.hpp"

namespace vexmoor::collector {

double py_round(double x, int digits) {
  if (!std::isfinite(x)) return x;
  // glibc's printf rounds the exact binary value with ties to even, which is
  // what Python's round() does for ndigits >= 0.
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return x;
  return std::strtod(buf, nullptr);
}

std::string fixed(double x, int digits) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  if (n <= 0) return {};
  if (n >= static_cast<int>(sizeof buf)) n = sizeof buf - 1;
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

double text_real(std::string_view s) {
  s = trim(s);
  if (s.empty()) return 0.0;
  std::string tmp(s);
  char* end = nullptr;
  double d = std::strtod(tmp.c_str(), &end);
  if (end != tmp.c_str() + tmp.size() || !std::isfinite(d)) return 0.0;
  return d;
}

std::int64_t text_int(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

std::int64_t real_to_int(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

}  // namespace

double lenient_real(const json::value* v) {
  if (!v) return 0.0;
  switch (v->kind()) {
    case json::kind::double_: {
      double d = v->get_double();
      return std::isfinite(d) ? d : 0.0;
    }
    case json::kind::int64: return static_cast<double>(v->get_int64());
    case json::kind::uint64: return static_cast<double>(v->get_uint64());
    case json::kind::bool_: return v->get_bool() ? 1.0 : 0.0;
    case json::kind::string: return text_real(v->get_string());
    default: return 0.0;
  }
}

std::int64_t lenient_int(const json::value* v) {
  if (!v) return 0;
  switch (v->kind()) {
    case json::kind::double_: return real_to_int(v->get_double());
    case json::kind::int64: return v->get_int64();
    case json::kind::uint64:
      return v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? 0
                 : static_cast<std::int64_t>(v->get_uint64());
    case json::kind::bool_: return v->get_bool() ? 1 : 0;
    case json::kind::string: return text_int(v->get_string());
    default: return 0;
  }
}

std::string lenient_text(const json::value* v) {
  if (!v) return {};
  switch (v->kind()) {
    case json::kind::string: return std::string(v->get_string());
    case json::kind::int64: return std::to_string(v->get_int64());
    case json::kind::uint64: return std::to_string(v->get_uint64());
    case json::kind::double_: return dump_json(*v);
    case json::kind::bool_: return v->get_bool() ? "True" : "False";
    default: return {};
  }
}

namespace {

// Decodes one UTF-8 sequence at s[i]; false (and i unchanged) when invalid.
bool decode(std::string_view s, std::size_t& i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return false;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((c >> 6) != 0x2) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return true;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode case mapping from the C++ library's UTF-8 locale; none where the
// platform has no such locale (then only ASCII letters are lowered).
const std::ctype<wchar_t>* wide_ctype() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", ".UTF-8"}) {
      try {
        static const std::locale loc(name);
        return &std::use_facet<std::ctype<wchar_t>>(loc);
      } catch (const std::exception&) {
      }
    }
    return nullptr;
  }();
  return facet;
}

bool has_property(const Regex& re, char32_t cp) {
  std::string one;
  encode(cp, one);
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

// The code point ending at byte `pos`, moving `pos` to its start; false at
// the start or at a byte that is not part of valid UTF-8.
bool decode_before(std::string_view s, std::size_t& pos, char32_t& cp) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  std::size_t i = start;
  if (!decode(s, i, cp) || i != pos) return false;
  pos = start;
  return true;
}

// A capital sigma takes the final form when a cased letter precedes it and
// none follows, case-ignorable characters skipped both ways (as Unicode's
// Final_Sigma condition and Python's str.lower() have it). A byte that is not
// UTF-8 is neither cased nor case-ignorable.
bool final_sigma(std::string_view s, std::size_t begin, std::size_t end) {
  std::size_t i = begin;
  char32_t cp = 0;
  bool cased_before = false;
  while (decode_before(s, i, cp)) {
    if (is_case_ignorable(cp)) continue;
    cased_before = is_cased(cp);
    break;
  }
  if (!cased_before) return false;
  i = end;
  while (i < s.size()) {
    if (!decode(s, i, cp)) return true;
    if (!is_case_ignorable(cp)) return !is_cased(cp);
  }
  return true;
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  const std::ctype<wchar_t>* loc = ascii ? nullptr : wide_ctype();
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if ((c & 0x80) == 0 || !loc) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t start = i;
    if (!decode(s, i, cp)) {
      out += s[start];  // not UTF-8: kept byte for byte
      i = start + 1;
      continue;
    }
    if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
      out += 'i';
      encode(0x307, out);
      continue;
    }
    if (cp == 0x3A3) {
      encode(final_sigma(s, start, i) ? 0x3C2 : 0x3C3, out);
      continue;
    }
    if (cp <= static_cast<char32_t>(std::numeric_limits<wchar_t>::max()))
      cp = static_cast<char32_t>(loc->tolower(static_cast<wchar_t>(cp)));
    encode(cp, out);
  }
  return out;
}

}  // namespace vexmoor::collector
