// The action result: what every fix, host command and elevated run answers
// instead of failing. It lives here, below the executor, because the command
// runner and the elevated runner make it too.
//
// Its JSON form is the map the page, the model and the elevated result file
// read: `status` and `detail`, then `undo_hint`, `command`, `returncode` and
// `log_id` when set, then the extra members in their own order. Members that
// are not set are left out, never written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "vexmoor/base/action_words.hpp"
#include "vexmoor/base/record_json.hpp"

namespace vexmoor::terminal {

namespace json = boost::json;

using vexmoor::ActionStatus;

struct ActionResult {
  ActionStatus status = ActionStatus::error;
  // Absent only on results that wait for the user (a confirm token instead).
  std::optional<std::string> detail;
  std::optional<std::string> undo_hint;
  // Set by the host-command runner when a command actually ran.
  std::optional<std::string> command;
  std::optional<std::int64_t> returncode;
  // The action-log row written for the attempt.
  std::optional<std::string> log_id;
  // Anything else (token, action, lesson_applied, ...), kept in order.
  json::object extras;

  static ActionResult make(ActionStatus status, std::string detail);
  static ActionResult make(ActionStatus status, std::string detail, std::string undo_hint);
  static ActionResult error(std::string detail) {
    return make(ActionStatus::error, std::move(detail));
  }

  bool ok() const { return status == ActionStatus::ok; }
  std::string_view status_word() const;
  // The detail, or empty.
  const std::string& detail_text() const;

  json::object to_json() const;
  // None when `status` is missing or not one of the statuses. A known member
  // of an unexpected type is kept among the extras, so nothing read is lost.
  static std::optional<ActionResult> from_json(const json::object& o);

  friend bool operator==(const ActionResult& a, const ActionResult& b);
};
BOOST_DESCRIBE_STRUCT(ActionResult, (),
                      (status, detail, undo_hint, command, returncode, log_id, extras))

}  // namespace vexmoor::terminal
