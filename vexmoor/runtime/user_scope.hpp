// Whose work this is: the verified user (with the token the request came
// with) and that user's own database. The request guard makes one for each
// request; the request's reads and writes, the jobs it starts and the live
// messages it sends all go by it, never by the runtime's current user, which
// another account's request may have changed meanwhile.
#pragma once

#include <memory>

#include "vexmoor/runtime/identity.hpp"

namespace vexmoor {

class Store;

struct UserScope {
  Identity identity;
  std::shared_ptr<Store> store;
  const std::string& uid() const { return identity.uid; }
};

}  // namespace vexmoor
