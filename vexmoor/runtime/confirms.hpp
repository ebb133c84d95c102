// Confirm tokens: issued into memory and the database, consumed from both
// (a token outlives a restart through the database), and rebuilt from an
// open approval card of the desk chat. Also the pending approval the last
// run left for the page.
//
// Threads: any.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "vexmoor/actions/result.hpp"
#include "vexmoor/base/models.hpp"
#include "vexmoor/runtime/execution.hpp"
#include "vexmoor/runtime/ports.hpp"

namespace vexmoor {

class Confirms {
 public:
  Confirms(StoreRef db, Clock clock);

  std::string issue(const ProposedAction& action, const std::optional<std::string>& incident_id);
  // The payload of an unexpired token, once; else the one rebuilt from its
  // open approval card; else none.
  std::optional<ConfirmPayload> consume(const std::string& token);
  std::optional<ConfirmPayload> from_hitl(const std::string& token);
  // Forgets the tokens held in memory and the pending approval (a new
  // user's database).
  void clear();

  // The approval the last run left waiting, as the page is shown it.
  std::optional<actions::ActionResult> pending() const;
  void set_pending(std::optional<actions::ActionResult> p);

 private:
  StoreRef db_;
  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, ConfirmPayload> tokens_;
  std::optional<actions::ActionResult> pending_;
};

}  // namespace vexmoor
