// What each of the runtime's services uses of the runtime, one small
// interface each, so a service holds the few operations it needs instead of
// the whole `Runtime` (which implements them all, privately where they are
// not its own operations). Threads: as each service says.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "vexmoor/base/models.hpp"
#include "vexmoor/base/sample_records.hpp"
#include "vexmoor/collector/triggers.hpp"
#include "vexmoor/runtime/user_scope.hpp"

namespace vexmoor {

namespace asio = boost::asio;
namespace json = boost::json;

class Cards;
class Confirms;
class DeskDelivery;
class Fixes;
class IdentityState;
class LiveHub;
class Store;
struct InvestigateArgs;

// The sampling loop's: the databases it writes its minutes to, who is
// signed in, the live clients, and starting the investigations it decides.
class SamplingHost {
 public:
  // The current database, taken at the moment of use.
  virtual std::shared_ptr<Store> store() const = 0;
  // The user's database when it is open, else none.
  virtual std::shared_ptr<Store> open_user_store(const std::string& uid) = 0;
  virtual bool signed_in() const = 0;
  virtual asio::any_io_executor workers() const = 0;
  virtual LiveHub& live() = 0;
  // Signs the current user out on the rising edge of the workstation lock.
  virtual std::optional<json::object> poll_session_lock() = 0;
  virtual bool investigating() const = 0;
  // Starts the investigation of a trigger or heartbeat as the task `name`.
  virtual void investigate_unattended(std::string name, InvestigateArgs args) = 0;

 protected:
  ~SamplingHost() = default;
};

// The agent host's (what an investigation or a desk turn reaches through
// `agent::InvestigatorHost`): the newest sample and the ring, the fixes, the
// desk's traces, the cards and the current user.
class AgentHostPorts {
 public:
  virtual UserScope current_scope() const = 0;
  virtual std::optional<Sample> latest() const = 0;
  // Event loop: the ring lives there.
  virtual const collector::Ring& ring() const = 0;
  virtual double now() const = 0;
  virtual std::string turn_key() const = 0;
  virtual asio::any_io_executor workers() const = 0;
  virtual Fixes& fixes() = 0;
  virtual DeskDelivery& desk() = 0;
  virtual Cards& cards() = 0;

 protected:
  ~AgentHostPorts() = default;
};

// The cards': who is signed in (and the billing turn key), the board sent
// to a user's clients, the pending approval and the fixes.
class CardsHost {
 public:
  virtual UserScope current_scope() const = 0;
  virtual Identity identity() const = 0;
  virtual IdentityState& identity_state() = 0;
  virtual std::optional<Sample> latest() const = 0;
  virtual double now() const = 0;
  virtual asio::any_io_executor workers() const = 0;
  virtual HealthBoard health_board(const std::shared_ptr<Store>& db) const = 0;
  // To the user's clients only (and those of no user).
  virtual void broadcast(const UserScope& to, const json::object& payload) = 0;
  virtual Confirms& confirms() = 0;
  virtual Fixes& fixes() = 0;
  virtual AgentHostPorts& agent_ports() = 0;

 protected:
  ~CardsHost() = default;
};

// The desk turns': the cards' investigator and meter, the desk's delivery,
// the pending approvals, the fixes, the board and the live clients, and the
// event loop the turns run on.
class DeskTurnsHost {
 public:
  virtual UserScope current_scope() const = 0;
  virtual std::shared_ptr<Store> store() const = 0;
  virtual std::optional<Sample> latest() const = 0;
  virtual const collector::Ring& ring() const = 0;
  virtual double now() const = 0;
  virtual asio::io_context& loop() = 0;
  virtual asio::any_io_executor workers() const = 0;
  // Captures the event loop when called on it.
  virtual void remember_loop() = 0;
  // Starts `task` on the event loop under `name`, in the runtime's task group.
  virtual void spawn(std::string name, asio::awaitable<void> task) = 0;
  virtual HealthBoard health_board(const std::shared_ptr<Store>& db) const = 0;
  // To every client; `to` a user's clients only (and those of no user).
  virtual void broadcast(const json::object& payload) = 0;
  virtual void broadcast(const UserScope& to, const json::object& payload) = 0;
  virtual Confirms& confirms() = 0;
  virtual DeskDelivery& desk() = 0;
  virtual Fixes& fixes() = 0;
  virtual Cards& cards() = 0;
  virtual AgentHostPorts& agent_ports() = 0;

 protected:
  ~DeskTurnsHost() = default;
};

}  // namespace vexmoor
