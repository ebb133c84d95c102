// Text helpers shared by the agent modules. Texts are UTF-8; lengths, trims
// and case-folds are those of vexmoor/text.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "vexmoor/base/text.hpp"

namespace vexmoor::agent {

// The shared Unicode helpers, under the names the agent modules use.
using ::vexmoor::text::append_utf8;
using ::vexmoor::text::char_count;
using ::vexmoor::text::char_prefix;
using ::vexmoor::text::is_space;
using ::vexmoor::text::lower;
using ::vexmoor::text::next_code_point;
using ::vexmoor::text::trim;

// Trailing copies of `ch` removed (no white space trimming).
std::string_view rstrip_char(std::string_view s, char ch);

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
