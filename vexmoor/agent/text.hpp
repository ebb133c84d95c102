// Text helpers shared by the agent modules.
//
// Texts are UTF-8. "Characters" are Unicode code points, white space is the
// Unicode white space set, and lower-casing maps every letter (not only
// ASCII), so lengths, trims and case-folds agree with what the user sees.
// Invalid UTF-8 bytes are kept as they are and count as one character each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace vexmoor::agent {

// True for the Unicode white space characters (tab, line breaks, blank,
// no-break and the other spaces).
bool is_space(char32_t cp);

// Decodes the character at byte `pos` and moves `pos` past it. A malformed
// sequence yields U+FFFD and advances one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos);

// Appends one code point in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Number of characters (code points).
std::size_t char_count(std::string_view s);

// The first `n` characters.
std::string_view char_prefix(std::string_view s, std::size_t n);

// Surrounding white space removed.
std::string_view trim(std::string_view s);

// Trailing copies of `ch` removed (no white space trimming).
std::string_view rstrip_char(std::string_view s, char ch);

// Lower-case form of every letter, with the final form of capital sigma at
// the end of a word.
std::string lower(std::string_view s);

bool contains(std::string_view hay, std::string_view needle);

// True when the text holds nothing but white space.
bool is_blank(std::string_view s);

// The text form of a JSON value as a message shows it: a string as it is,
// null as empty, true/false as "True"/"False", numbers in their short form,
// anything else as compact JSON.
std::string text_of(const boost::json::value& v);
// Member `key` of `o` as text (empty when absent or null).
std::string text_at(const boost::json::object& o, std::string_view key);

// A real printed with `decimals` decimals, ties to even (the exact binary
// value decides, as in printf). With no decimals "-0" prints as "0".
std::string fixed(double x, int decimals);

// Value equality as people expect it of arguments: numbers compare by value
// (1, 1.0 and true are equal), objects regardless of member order.
bool loose_equal(const boost::json::value& a, const boost::json::value& b);
bool loose_equal(const boost::json::object& a, const boost::json::object& b);

// An integer read from a JSON number (or an integral real); false otherwise.
bool as_int(const boost::json::value& v, std::int64_t& out);

}  // namespace vexmoor::agent
