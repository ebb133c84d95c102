// Unicode text helpers shared by every module that measures, trims or
// case-folds what a user wrote.
//
// Texts are UTF-8. "Characters" are Unicode code points, white space is the
// Unicode white space set, and lower-casing maps every letter (not only
// ASCII) as Python's str.lower() does, so lengths, trims and case-folds agree
// with what the user sees. Invalid UTF-8 bytes are kept as they are and count
// as one character each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexmoor::text {

// True for the Unicode white space characters (tab, line breaks, blank,
// no-break and the other spaces).
bool is_space(char32_t cp);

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

// Lower-case form of every letter, with the final form of capital sigma at
// the end of a word and capital I with dot as "i" plus a combining dot.
// Bytes that are not UTF-8 are kept.
std::string lower(std::string_view s);

}  // namespace vexmoor::text
