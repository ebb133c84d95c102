// The elevated job as the helper child reads it: the JSON text the board
// hands over ({"action_id": ..., "args": {...}, "protected_pids": [...]}).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace vexmoor::app {

struct HelperJob {
  std::string action_id;  // a non-text id is kept as its JSON text
  boost::json::object args;  // without "elevated": the helper is the elevation
  std::vector<std::int64_t> protected_pids;  // the board's own, checked again here
};

// Throws terminal::KindedError ("JSONDecodeError", "ValueError") for text
// that is not a job.
HelperJob parse_job(std::string_view text);

}  // namespace vexmoor::app
