// The compile-time check of a record's `required_fields`: every name it lists
// must be a public member Boost.Describe knows, or a misspelt required field
// would silently never be required.
#pragma once

#include <string_view>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

namespace vexmoor {

template <class T>
constexpr bool required_fields_name_members() {
  for (std::string_view r : T::required_fields) {
    bool found = false;
    boost::mp11::mp_for_each<
        boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto d) { found = found || std::string_view(d.name) == r; });
    if (!found) return false;
  }
  return true;
}

}  // namespace vexmoor

// Placed after a record's BOOST_DESCRIBE_STRUCT.
#define VEXMOOR_CHECK_REQUIRED_FIELDS(T)                       \
  static_assert(::vexmoor::required_fields_name_members<T>(), \
                #T "::required_fields names a field it does not have")
