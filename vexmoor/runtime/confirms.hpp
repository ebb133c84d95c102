// Confirm tokens: issued into memory and the database, consumed from both
// (a token outlives a restart through the database), and rebuilt from an
// open approval card of the desk chat. Also the pending approval the last
// run left for the page. Each user has their own: a token is redeemed only
// in the database and for the user it was issued to.
//
// Threads: any.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "vexmoor/actions/result.hpp"
#include "vexmoor/base/models.hpp"
#include "vexmoor/runtime/execution.hpp"
#include "vexmoor/runtime/ports.hpp"
#include "vexmoor/runtime/user_scope.hpp"

namespace vexmoor {

class Confirms {
 public:
  // `current_uid`: who the runtime's current user is (for the forms that
  // name no user: the runtime's own work).
  Confirms(Clock clock, std::function<std::string()> current_uid);

  std::string issue(const UserScope& who, const ProposedAction& action,
                    const std::optional<std::string>& incident_id);
  // The payload of an unexpired token, once; else the one rebuilt from its
  // open approval card; else none.
  std::optional<ConfirmPayload> consume(const UserScope& who, const std::string& token);
  std::optional<ConfirmPayload> from_hitl(const UserScope& who, const std::string& token);
  // Forgets the user's tokens held in memory and their pending approval (a
  // database opened afresh, a new chat).
  void clear(const std::string& uid);

  // The approval the user's last run left waiting, as the page is shown it.
  std::optional<actions::ActionResult> pending(const std::string& uid) const;
  void set_pending(const std::string& uid, std::optional<actions::ActionResult> p);
  std::optional<actions::ActionResult> pending() const { return pending(current_uid_()); }
  void set_pending(std::optional<actions::ActionResult> p) {
    set_pending(current_uid_(), std::move(p));
  }

 private:
  struct Held {
    std::map<std::string, ConfirmPayload> tokens;
    std::optional<actions::ActionResult> pending;
  };
  Clock clock_;
  std::function<std::string()> current_uid_;
  mutable std::mutex mu_;
  std::map<std::string, Held> users_;  // by uid
};

}  // namespace vexmoor
