// What the runtime's services are handed instead of the runtime itself.
#pragma once

#include <functional>
#include <memory>

namespace vexmoor {

class Store;

// The current database, taken at the moment of use.
using StoreRef = std::function<std::shared_ptr<Store>()>;

struct UserScope;
// The runtime's current user and database, read together.
using ScopeRef = std::function<UserScope()>;

// Wall-clock time in unix seconds (tests drive it).
using Clock = std::function<double()>;

}  // namespace vexmoor
