// A small RAII wrapper around PCRE2 (8-bit, UTF-8 mode).
//
// std::regex lacks look-behind and Unicode classes; PCRE2 in UTF + UCP mode
// gives \w, \d, \s and \b over Unicode, close to what text rules written for
// Unicode strings expect. Subjects may hold invalid UTF-8: the pattern is
// compiled with PCRE2_MATCH_INVALID_UTF, so bad bytes simply never match.
//
// Header-only on purpose: any module can use it without a build dependency.
// A compiled Regex is immutable and safe to share between threads; every call
// makes its own match data.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexmoor {

// The white space of trimming and word splitting (agent::is_space), written
// for use inside a character class: "[" + SPACE_CHARS + "]". PCRE2's own \s
// differs on U+001C..U+001F (left out) and U+180E (taken in), so patterns
// whose white space must agree with trimming spell the set out.
inline constexpr std::string_view SPACE_CHARS =
    R"(\t-\r\x{1c}-\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f})"
    R"(\x{205f}\x{3000})";

class Regex {
 public:
  // Throws std::invalid_argument for a malformed pattern.
  explicit Regex(std::string_view pattern, std::uint32_t options = 0) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          options | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err,
                          &off, nullptr);
    if (!code_) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(err, buf, sizeof buf);
      throw std::invalid_argument("bad regex at " + std::to_string(off) + ": " +
                                  reinterpret_cast<const char*>(buf));
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // optional speed-up; falls back silently
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&& o) noexcept : code_(std::exchange(o.code_, nullptr)) {}
  Regex& operator=(Regex&& o) noexcept {
    if (this != &o) {
      if (code_) pcre2_code_free(code_);
      code_ = std::exchange(o.code_, nullptr);
    }
    return *this;
  }
  ~Regex() {
    if (code_) pcre2_code_free(code_);
  }

  // Byte span of one match.
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // True when the pattern matches anywhere in the subject.
  bool search(std::string_view subject) const {
    Data md(code_);
    return exec(md, subject, 0, 0) >= 0;
  }

  // Every non-overlapping match, left to right. An empty match may follow a
  // non-empty one directly ("x*" in "abxd" matches at 0, 1, 2-3, 3 and 4);
  // after an empty match the next one must move on or be non-empty.
  std::vector<Span> find_all(std::string_view subject) const {
    std::vector<Span> out;
    Data md(code_);
    std::size_t pos = 0;
    std::uint32_t flags = 0;
    while (pos <= subject.size()) {
      int rc = exec(md, subject, pos, flags);
      if (rc < 0) {
        if (flags == 0) break;
        // An empty match was refused here; step one character and retry.
        pos = next_char(subject, pos);
        flags = 0;
        continue;
      }
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      Span s{ov[0], ov[1]};
      out.push_back(s);
      pos = s.end;
      flags = (s.begin == s.end) ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    }
    return out;
  }

  // Every match replaced by `replacement`, taken literally.
  std::string replace_all(std::string_view subject, std::string_view replacement) const {
    std::string out;
    std::size_t last = 0;
    for (const Span& s : find_all(subject)) {
      out.append(subject.substr(last, s.begin - last));
      out.append(replacement);
      last = s.end;
    }
    out.append(subject.substr(last));
    return out;
  }

  // The pieces between matches, empty pieces kept.
  std::vector<std::string> split(std::string_view subject) const {
    std::vector<std::string> out;
    std::size_t last = 0;
    for (const Span& s : find_all(subject)) {
      out.emplace_back(subject.substr(last, s.begin - last));
      last = s.end;
    }
    out.emplace_back(subject.substr(last));
    return out;
  }

 private:
  class Data {
   public:
    explicit Data(const pcre2_code* c) : md_(pcre2_match_data_create_from_pattern(c, nullptr)) {
      if (!md_) throw std::bad_alloc();
    }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    ~Data() { pcre2_match_data_free(md_); }
    pcre2_match_data* get() const { return md_; }

   private:
    pcre2_match_data* md_;
  };

  int exec(Data& md, std::string_view subject, std::size_t start, std::uint32_t flags) const {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                         start, flags, md.get(), nullptr);
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(rc, buf, sizeof buf);
      throw std::runtime_error(std::string("regex match failed: ") +
                               reinterpret_cast<const char*>(buf));
    }
    return rc;
  }

  // The offset of the character after the one at `pos` (UTF-8 aware; a stray
  // byte counts as one character).
  static std::size_t next_char(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return s.size() + 1;
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
  }

  pcre2_code* code_ = nullptr;
};

}  // namespace vexmoor
