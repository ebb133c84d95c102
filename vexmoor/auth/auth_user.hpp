// The signed-in user as the rest of the board knows it, apart from how the
// token was checked.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "vexmoor/base/record_check.hpp"

namespace vexmoor::auth {

// The verified user.
struct AuthUser {
  std::string uid;    // never empty
  std::string email;  // empty when the token has none
  std::string name;   // empty when the token has none
  static constexpr std::array<std::string_view, 1> required_fields{"uid"};
  bool operator==(const AuthUser&) const = default;
};
BOOST_DESCRIBE_STRUCT(AuthUser, (), (uid, email, name))
VEXMOOR_CHECK_REQUIRED_FIELDS(AuthUser);

}  // namespace vexmoor::auth
