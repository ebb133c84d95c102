/*
 * Decodes, measures, trims and lower-cases UTF-8 text, taking character properties and case
 * mappings from ICU. next_code_point is the base: counting, prefixes, trimming, filtering and
 * lower-casing walk the text through it, so they agree on where a character ends and on a
 * malformed byte being one character. The ASCII helpers at the end work on single bytes and never
 * decode. The one lasting piece of state is the ICU case map, opened on first use.
 */
#include "vexmoor/base/text.hpp"

#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

namespace vexmoor::text {

bool is_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  // Bidirectional class WS, B or S, or a space separator.
  const auto cp = static_cast<UChar32>(c);
  // The class alone is not enough: U+2028 is caught here as WS, but the no-break space U+00A0 has
  // class CS and passes only through the space-separator test in the default branch.
  switch (u_charDirection(cp)) {
    case U_WHITE_SPACE_NEUTRAL:
    case U_BLOCK_SEPARATOR:
    case U_SEGMENT_SEPARATOR:
      return true;
    default:
      return u_charType(cp) == U_SPACE_SEPARATOR;
  }
}

bool is_alnum(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. The neighbours stay
  // outside the range, as '@' becomes 0x60 and '[' becomes 0x7B.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::string strip_invisible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const auto cp = static_cast<UChar32>(next_code_point(s, i));
    // A malformed byte arrives here as U+FFFD, which is neither a format character nor ignorable,
    // so it is kept.
    if (cp >= 0x80 && (u_charType(cp) == U_FORMAT_CHAR ||
                       u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)))
      continue;
    // Copies the source bytes instead of re-encoding the code point; otherwise a stray byte would
    // turn into the three bytes of U+FFFD.
    out.append(s.substr(start, i - start));
  }
  return out;
}

bool is_question_mark(char32_t c) {
  if (c < 0x80) return c == '?';
  const auto cp = static_cast<UChar32>(c);
  if (U_GET_GC_MASK(cp) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) return false;
  // Unicode has no property for it; every script's mark carries it in its name.
  char name[128];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_charName(cp, U_UNICODE_CHAR_NAME, name, sizeof name, &status);
  // An unassigned code point has no name and gives n = 0; a name too long for the buffer is
  // reported as a failure. Both count as "not a question mark".
  if (U_FAILURE(status) || n <= 0) return false;
  const std::string_view nm(name, static_cast<std::size_t>(n));
  return nm.find("QUESTION") != std::string_view::npos ||
         nm.find("INTERROBANG") != std::string_view::npos;
}

// `pos` must be below s.size(), since the first byte is read unchecked. Every path advances by at
// least one byte, which is what ends the callers' loops. After an error only one byte is skipped,
// so E2 82 41 yields U+FFFD, U+FFFD, 'A' and the good letter is not swallowed.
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
    // Each continuation byte adds six bits: E2 82 AC starts at 0x02, goes to 0x82 and ends at
    // 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` is the smallest value that needs this length, so an overlong form fails: C0 80 decodes
  // to 0, below 0x80.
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
    // The reverse of the decoder's split: U+20AC gives 0xE0|0x02, 0x80|0x02 and 0x80|0x2C, that is
    // E2 82 AC.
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
  // The cut falls on a character boundary, and an `n` beyond the end gives the whole text. The
  // result is a view into `s` and lives no longer than its bytes.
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
      // s.size() stands for "not found yet", as no character starts there. `end` moves past each
      // non-space, so " a b " ends with begin 1 and end 4.
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  // Text that is empty or all white space leaves `end` at 0 and comes out as an empty view.
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

namespace {

// Lower-cases one run of well-formed UTF-8 with the root locale's full
// mappings; ICU applies the final-sigma context within the run.
void lower_run(std::string_view run, std::string& out) {
  if (run.empty()) return;
  // Opened once, under the language's thread-safe static initialisation, then shared and never
  // closed. A failed open is remembered too, so later calls throw as well.
  static const UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    // "und": language-neutral rules, whatever the process's default locale.
    UCaseMap* m = ucasemap_open("und", 0, &err);
    return U_SUCCESS(err) ? m : nullptr;
  }();
  if (!map) throw std::runtime_error("ICU case map unavailable");
  const auto len = static_cast<int32_t>(run.size());
  std::size_t at = out.size();
  // Lower case grows a character to at most three times its bytes (U+0130).
  out.resize(at + run.size() * 3 + 4);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map, out.data() + at, static_cast<int32_t>(out.size() - at),
                                   run.data(), len, &err);
  // On overflow ICU returns the length it needs, so one retry with exactly that size is enough.
  // The missing room for a terminator is only a warning, not a failure.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(at + static_cast<std::size_t>(n));
    err = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, out.data() + at, n, run.data(), len, &err);
  }
  if (U_FAILURE(err)) throw std::runtime_error(std::string("ICU lower case: ") + u_errorName(err));
  out.resize(at + static_cast<std::size_t>(n));
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Stray bytes are kept and split the text into runs: a sigma next to one
  // sees no cased letter on that side, as at the end of the text.
  std::size_t run = 0;
  std::size_t i = 0;
  bool ascii = true;
  // Lower-cases s[run, end) and resets `ascii`, but leaves moving `run` to the caller. Pure ASCII
  // runs never reach ICU.
  auto flush = [&](std::size_t end) {
    std::string_view r = s.substr(run, end - run);
    if (ascii) {
      for (char c : r) out.push_back(lower_ascii(c));
    } else {
      lower_run(r, out);
    }
    ascii = true;
  };
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t at = i;
    char32_t cp = next_code_point(s, i);
    // The one-byte advance tells a malformed byte from a genuine U+FFFD, which takes three bytes
    // and stays in its run. For 'A', FF, 'B' this flushes "a", copies FF and restarts the run at
    // 2.
    if (cp == 0xFFFD && i == at + 1) {
      flush(at);
      out.push_back(s[at]);
      run = i;
    } else {
      ascii = false;
    }
  }
  flush(s.size());
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

bool istarts_with_ascii(std::string_view s, std::string_view prefix) {
  // The size test comes first, so the substring has the prefix's full length; an empty prefix
  // matches every text.
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

}  // namespace vexmoor::text
