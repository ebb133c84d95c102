// What the partial-JSON reader promises of two prefixes of one text, for its
// tests and its fuzz target.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/json.hpp>

namespace vexmoor::testing {

// `part` can still grow into `whole`: only its last member (of an array or
// object, in order) may differ, and only by growing in turn; a string may
// only grow at its end; any other value stays as it is.
inline bool grows_into(const boost::json::value& part, const boost::json::value& whole) {
  if (part.is_string() && whole.is_string())
    return std::string_view(whole.get_string()).starts_with(std::string_view(part.get_string()));
  if (part.is_array() && whole.is_array()) {
    const auto& p = part.get_array();
    const auto& w = whole.get_array();
    if (p.size() > w.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (i + 1 < p.size() ? p[i] != w[i] : !grows_into(p[i], w[i])) return false;
    return true;
  }
  if (part.is_object() && whole.is_object()) {
    const auto& p = part.get_object();
    const auto& w = whole.get_object();
    if (p.size() > w.size()) return false;
    auto wi = w.begin();
    std::size_t i = 0;
    for (const auto& kv : p) {
      if (wi->key() != kv.key()) return false;
      if (++i < p.size() ? kv.value() != wi->value() : !grows_into(kv.value(), wi->value()))
        return false;
      ++wi;
    }
    return true;
  }
  return part == whole;
}

}  // namespace vexmoor::testing
