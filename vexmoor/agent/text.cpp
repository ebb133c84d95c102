#include "vexmoor/agent/text.hpp"

#include <cmath>
#include <cstdio>

#include "vexmoor/base/record_json.hpp"

namespace vexmoor::agent {

namespace json = boost::json;

std::string_view rstrip_char(std::string_view s, char ch) {
  while (!s.empty() && s.back() == ch) s.remove_suffix(1);
  return s;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string text_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return {};
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::bool_:
      return v.get_bool() ? "True" : "False";
    default:
      return dump_json(v);
  }
}

std::string text_at(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : text_of(it->value());
}

std::string fixed(double x, int decimals) {
  if (!std::isfinite(x)) return std::isnan(x) ? "nan" : (x > 0 ? "inf" : "-inf");
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  std::string out(buf);
  if (out == "-0") out = "0";
  return out;
}

bool as_int(const json::value& v, std::int64_t& out) {
  if (auto i = json_int(v)) {
    out = *i;
    return true;
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<std::int64_t>(d);
      return true;
    }
  }
  return false;
}

namespace {

bool numeric(const json::value& v, long double& out) {
  switch (v.kind()) {
    case json::kind::bool_:
      out = v.get_bool() ? 1 : 0;
      return true;
    case json::kind::int64:
      out = static_cast<long double>(v.get_int64());
      return true;
    case json::kind::uint64:
      out = static_cast<long double>(v.get_uint64());
      return true;
    case json::kind::double_:
      out = v.get_double();
      return true;
    default:
      return false;
  }
}

}  // namespace

bool loose_equal(const json::value& a, const json::value& b) {
  long double x = 0;
  long double y = 0;
  if (numeric(a, x) && numeric(b, y)) return x == y;
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) return loose_equal(a.get_object(), b.get_object());
  if (a.is_array()) {
    const auto& p = a.get_array();
    const auto& q = b.get_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (!loose_equal(p[i], q[i])) return false;
    return true;
  }
  return a == b;
}

bool loose_equal(const json::object& a, const json::object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& kv : a) {
    auto it = b.find(kv.key());
    if (it == b.end() || !loose_equal(kv.value(), it->value())) return false;
  }
  return true;
}

}  // namespace vexmoor::agent
