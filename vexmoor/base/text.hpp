// Unicode text helpers shared by every module that measures, trims or
// case-folds what a user wrote.
//
// Texts are UTF-8. "Characters" are Unicode code points, white space is the
// Unicode white space set, and lower-casing maps every letter (not only
// ASCII) by its Unicode lower-case mapping, so lengths, trims and case-folds
// agree with what the user sees. Invalid UTF-8 bytes are kept as they are and count
// as one character each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexmoor::text {

// True for white space: tab, line breaks, the information separators
// U+001C..U+001F, blank, no-break and the other spaces (the characters of
// bidirectional class WS, B or S and the space separators).
bool is_space(char32_t cp);

// True for Unicode letters (L*) and numbers (N*).
bool is_alnum(char32_t cp);

// Decodes the character at byte `pos` and moves `pos` past it. A malformed
// sequence (overlong, surrogate, out of range, cut short) yields U+FFFD and
// advances one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos);

// Appends one code point in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Number of characters (code points).
std::size_t char_count(std::string_view s);

// The first `n` characters.
std::string_view char_prefix(std::string_view s, std::size_t n);

// Surrounding white space removed.
std::string_view trim(std::string_view s);

// The text without its invisible characters: format characters (zero-width
// spaces and joiners, direction marks, the byte-order mark, soft hyphens)
// and the other default-ignorable code points. Bytes that are not UTF-8
// are kept.
std::string strip_invisible(std::string_view s);

// A question mark of any script or form: "?", the full-width, Arabic, Greek,
// Armenian, Ethiopic and inverted ones, "‽", "⁇", "⁈", "⁉", the emoji ones.
bool is_question_mark(char32_t cp);

// Lower-case form of every letter, with the final form of capital sigma at
// the end of a word and capital I with dot as "i" plus a combining dot.
// Bytes that are not UTF-8 are kept.
std::string lower(std::string_view s);

// ---------------------------------------------------------------- ASCII
// For protocol text (HTTP headers, tokens, file names in config, command
// words), where only ASCII has meaning.

// ' ', '\t', '\n', '\v', '\f', '\r' (C's isspace in the "C" locale).
constexpr bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
constexpr char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Surrounding ASCII white space removed.
std::string_view trim_ascii(std::string_view s);
// A-Z lowered, every other byte kept.
std::string lower_ascii(std::string_view s);
// Equal when A-Z and a-z are taken as the same.
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);

}  // namespace vexmoor::text
