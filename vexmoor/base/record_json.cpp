/*
 * Writes JSON values as compact text and gathers validation failures into one exception. The text
 * writer recurses over a value and appends to a single string, with its own rules for strings and
 * reals. Conversion code adds failures one at a time through add_error, and ValidationError then
 * offers them both as a one-line summary and as a JSON array.
 */
#include "vexmoor/base/record_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vexmoor {

bool truthy(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return v.get_bool();
    case json::kind::int64: return v.get_int64() != 0;
    case json::kind::uint64: return v.get_uint64() != 0;
    // Negative zero counts as false, while NaN compares unequal to zero and counts as true.
    case json::kind::double_: return v.get_double() != 0.0;
    case json::kind::string: return !v.get_string().empty();
    case json::kind::array: return !v.get_array().empty();
    case json::kind::object: return !v.get_object().empty();
  }
  return false;
}

json::value to_json(const FieldError& e) {
  json::object o;
  o["loc"] = e.loc;
  o["msg"] = e.msg;
  o["type"] = e.type;
  return o;
}

namespace {
// One error at ["items", 0, "uid"] gives "1 validation error; items.0.uid: Field required".
std::string summarize(const std::vector<FieldError>& errors) {
  std::string m = std::to_string(errors.size()) + " validation error" +
                  (errors.size() == 1 ? "" : "s");
  for (const auto& e : errors) {
    m += "; ";
    for (std::size_t i = 0; i < e.loc.size(); ++i) {
      if (i) m += ".";
      if (e.loc[i].is_string()) m += std::string(e.loc[i].get_string());
      else m += json::serialize(e.loc[i]);
    }
    m += ": " + e.msg;
  }
  return m;
}
}  // namespace

// The base class is initialised before the member, so summarize reads the list before it is moved
// from.
ValidationError::ValidationError(std::vector<FieldError> errors)
    : std::runtime_error(summarize(errors)), errors_(std::move(errors)) {}

json::array ValidationError::detail(std::string_view prefix) const {
  json::array out;
  for (const auto& e : errors_) {
    FieldError copy = e;
    // Works on a copy, so the stored errors keep their own paths. With prefix "body", ["uid"]
    // becomes ["body", "uid"].
    if (!prefix.empty()) copy.loc.insert(copy.loc.begin(), json::string(prefix));
    out.push_back(to_json(copy));
  }
  return out;
}

namespace detail {
void add_error(std::vector<FieldError>& errs, const json::array& loc, std::string msg,
               std::string type) {
  // The path is copied because value_from_json keeps pushing to and popping from the same array as
  // it walks.
  errs.push_back(FieldError{loc, std::move(msg), std::move(type)});
}
}  // namespace detail

namespace {

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_double(std::string& out, double d) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  // Gives the shortest digits that read back as the same double, independent of locale; 32 bytes
  // are enough for that form.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  out += s;
  // Keeps a real recognisable as one: 1.0 is produced as "1" and becomes "1.0", while "0.25" and
  // "1e+16" stay as they are.
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write_value(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    // Kept apart from int64 so that values above the signed maximum print correctly.
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: write_double(out, v.get_double()); break;
    case json::kind::string: write_string(out, v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& x : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, x);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        // Keys get the same escaping as string values.
        write_string(out, kv.key());
        out.push_back(':');
        write_value(out, kv.value());
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string dump_json(const json::value& v) {
  std::string out;
  out.reserve(256);
  write_value(out, v);
  return out;
}

}  // namespace vexmoor
