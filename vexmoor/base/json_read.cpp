/*
 * Turns JSON text into a Boost.JSON value and reads numbers, integers and strings out of such
 * values. The parser reports each piece of the text to a handler, which pushes scalars onto a
 * value stack; the end of an object or array folds its entries into one value, until a single root
 * is left to release. Reals take an extra step there, being converted again from their digits. The
 * readers return nullopt for a wrong kind, and their pointer and key forms do the same for a null
 * or missing member, so a caller cannot tell these cases apart.
 */
#include "vexmoor/base/json_read.hpp"

#include <charconv>
#include <string>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>

namespace vexmoor {

namespace {

using boost::system::error_code;

// Builds the value as json::parser does, but converts each real from its
// own text with std::from_chars.
class ExactHandler {
 public:
  // basic_parser requires these limits from its handler and reports an error when the text exceeds
  // one; here they are the containers' own maximum sizes.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // The stack must be reset before the first push; this also fixes the memory resource that the
  // built values use.
  explicit ExactHandler(json::storage_ptr sp) { st_.reset(std::move(sp)); }
  json::value release() { return st_.release(); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    // Replaces the top n key and value pairs with one object: {"a":1,"b":2} arrives with n = 2.
    // When a key is repeated, its last value wins.
    st_.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    st_.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    // Pieces pile up on the stack until push_key joins them with the final piece; string values
    // work the same way.
    st_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    st_.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    st_.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, error_code&) {
    // Keeps the pieces of a number that arrives in parts, because on_double needs its whole text.
    // Each event that ends a number clears them, or they would be put in front of the next one.
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, error_code&) {
    number_.clear();
    st_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, error_code&) {
    number_.clear();
    st_.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, error_code&) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(s.data(), s.size());
      text = number_;
    }
    double exact = 0;
    // from_chars rounds correctly and ignores the locale. The result is taken only if the
    // conversion reached the end of the text.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
    // Out of range keeps the parser's value (infinity, or zero on underflow).
    if (ec == std::errc() && end == text.data() + text.size()) d = exact;
    // Cleared only after the conversion, since text may be a view into number_.
    number_.clear();
    st_.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st_.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  json::value_stack st_;
  std::string number_;
};

}  // namespace

std::optional<json::value> parse_json(std::string_view text, json::storage_ptr sp,
                                      error_code* error) {
  json::basic_parser<ExactHandler> p(json::parse_options{}, std::move(sp));
  error_code ec;
  // The false argument says that no more input follows, so unfinished text such as "[1" is an
  // error rather than a pause.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete document: for "{} x" it consumes 3 of 4 characters, and
  // the rest makes the text invalid.
  if (!ec && n != text.size()) ec = json::error::extra_data;
  if (ec) {
    if (error) *error = ec;
    return std::nullopt;
  }
  return p.handler().release();
}

std::optional<double> json_number(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: return v.get_double();
    // Integers beyond 2^53 may be rounded here, as a double cannot hold each of them.
    case json::kind::int64: return static_cast<double>(v.get_int64());
    case json::kind::uint64: return static_cast<double>(v.get_uint64());
    default: return std::nullopt;
  }
}
std::optional<double> json_number(const json::value* v) {
  return v ? json_number(*v) : std::nullopt;
}
std::optional<double> json_number(const json::object& o, std::string_view key) {
  return json_number(o.if_contains(key));
}

std::optional<std::int64_t> json_int(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // A value built in code may hold a small number as unsigned, which is accepted;
  // 9223372036854775808, one above the int64 maximum, gives nullopt.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}
std::optional<std::int64_t> json_int(const json::value* v) {
  return v ? json_int(*v) : std::nullopt;
}
std::optional<std::int64_t> json_int(const json::object& o, std::string_view key) {
  return json_int(o.if_contains(key));
}

std::optional<std::string_view> json_string(const json::value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string_view(v.get_string());
}
std::optional<std::string_view> json_string(const json::value* v) {
  return v ? json_string(*v) : std::nullopt;
}
std::optional<std::string_view> json_string(const json::object& o, std::string_view key) {
  return json_string(o.if_contains(key));
}

}  // namespace vexmoor
