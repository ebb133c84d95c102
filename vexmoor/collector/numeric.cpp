/*
 * Converts between JSON values, numbers and text without throwing on odd input. The lenient
 * readers choose by the value's kind and hand strings to the text parsers, so anything unusable
 * ends as 0 or empty text; callers cannot tell that from a real 0.
 */
#include "vexmoor/collector/numeric.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "vexmoor/base/text.hpp"

namespace vexmoor::collector {

// Prints and parses back, so 0.25 to one digit gives 0.2, where std::round on the scaled value
// would give 0.3. Non-finite values, and results too long for the buffer, come back unrounded.
double py_round(double x, int digits) {
  if (!std::isfinite(x)) return x;
  // glibc's printf rounds the exact binary value with ties to even: the
  // rounding wanted.
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return x;
  return std::strtod(buf, nullptr);
}

std::string fixed(double x, int digits) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  if (n <= 0) return {};
  // snprintf returns the full length even when it cut the text, so the length is limited to what
  // the buffer holds.
  if (n >= static_cast<int>(sizeof buf)) n = sizeof buf - 1;
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

double text_real(std::string_view s) {
  s = text::trim_ascii(s);
  if (s.empty()) return 0.0;
  // strtod needs a terminated string, which a view does not promise.
  std::string tmp(s);
  char* end = nullptr;
  double d = std::strtod(tmp.c_str(), &end);
  // The whole text must be a number: "12.5%" reads as 0, as do "inf" and "nan", which strtod
  // accepts.
  if (end != tmp.c_str() + tmp.size() || !std::isfinite(d)) return 0.0;
  return d;
}

std::int64_t text_int(std::string_view s) {
  s = text::trim_ascii(s);
  // from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

std::int64_t real_to_int(double d) {
  if (!std::isfinite(d)) return 0;
  // Converting a double outside the int64 range is undefined, so such values read as 0 and are not
  // clamped.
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

// A double 3.7 gives 3, but the string "3.7" gives 0, because text_int stops at the point.
// Unsigned values above the int64 maximum also give 0.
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
    // Booleans use Python's spelling.
    case json::kind::bool_: return v->get_bool() ? "True" : "False";
    default: return {};
  }
}

std::string lower(std::string_view s) { return text::lower(s); }

}  // namespace vexmoor::collector
