#include "vexmoor/app/helper_job.hpp"

#include "vexmoor/actions/executor.hpp"
#include "vexmoor/base/record_json.hpp"
#include "vexmoor/terminal/elevate.hpp"
#include "vexmoor/terminal/shell.hpp"

namespace vexmoor::app {

using terminal::KindedError;

HelperJob parse_job(std::string_view text) {
  auto v = parse_json(terminal::to_text(text));
  if (!v) throw KindedError("JSONDecodeError", "the job is not JSON");
  if (!v->is_object()) throw KindedError("ValueError", "job must be a JSON object");
  const json::object& job = v->get_object();

  HelperJob out;
  if (auto it = job.find("action_id"); it != job.end() && !it->value().is_null())
    out.action_id = it->value().is_string() ? std::string(it->value().get_string())
                                            : dump_json(it->value());
  if (auto it = job.find("args"); it != job.end() && !it->value().is_null()) {
    if (!it->value().is_object()) throw KindedError("ValueError", "job args must be an object");
    out.args = it->value().get_object();
  }
  out.args.erase("elevated");
  // The board's own protected ids: the helper's parent is pkexec, not the
  // board, so they come with the job.
  if (auto it = job.find("protected_pids"); it != job.end() && !it->value().is_null()) {
    if (!it->value().is_array())
      throw KindedError("ValueError", "job protected_pids must be a list of process ids");
    for (const json::value& id : it->value().get_array()) {
      const std::optional<std::int64_t> pid = actions::parse_pid(&id);
      if (!pid || !id.is_number())
        throw KindedError("ValueError", "job protected_pids must be a list of process ids");
      out.protected_pids.push_back(*pid);
    }
  }
  return out;
}

}  // namespace vexmoor::app
