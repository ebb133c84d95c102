// Reading JSON: the one parser (exact for reals) and the small readers of a
// value's number, integer or string that every module uses instead of
// checking Boost.JSON's kinds by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json.hpp>

namespace vexmoor {

namespace json = boost::json;

// Parses JSON text (RFC 8259, nesting up to 32 deep); nullopt when it is not
// JSON. Reals are read correctly rounded from their text, so a stored
// 1844674407370915.0 reads back as itself (Boost.JSON's own reader can land
// one step off). A real too large for a double reads as infinity. When
// `error` is given, it is set to why the text is not JSON.
std::optional<json::value> parse_json(std::string_view text, json::storage_ptr sp = {},
                                      boost::system::error_code* error = nullptr);

// A JSON number (integer or real) as a double; none for any other kind or a
// null pointer.
std::optional<double> json_number(const json::value& v);
std::optional<double> json_number(const json::value* v);
// Member `key` of `o` as a number.
std::optional<double> json_number(const json::object& o, std::string_view key);

// A JSON integer that fits an int64 (reals are not integers here).
std::optional<std::int64_t> json_int(const json::value& v);
std::optional<std::int64_t> json_int(const json::value* v);
std::optional<std::int64_t> json_int(const json::object& o, std::string_view key);

// A JSON string's text, viewing the value's own storage.
std::optional<std::string_view> json_string(const json::value& v);
std::optional<std::string_view> json_string(const json::value* v);
std::optional<std::string_view> json_string(const json::object& o, std::string_view key);

}  // namespace vexmoor
