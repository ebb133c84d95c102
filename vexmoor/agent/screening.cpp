#include "vexmoor/agent/screening.hpp"

#include <algorithm>

#include "vexmoor/agent/llm/errors.hpp"
#include "vexmoor/base/json_read.hpp"
#include "vexmoor/agent/text.hpp"

namespace vexmoor::agent {

namespace {

template <std::size_t N>
bool any_in(std::string_view low, const std::array<std::string_view, N>& cues) {
  return std::any_of(cues.begin(), cues.end(),
                     [&](std::string_view c) { return low.find(c) != std::string_view::npos; });
}

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

json::object _payload(std::string_view raw) {
  auto v = parse_json(raw);
  if (!v) return json::object{{"status", "error"}, {"detail", raw}};
  if (!v->is_object()) return json::object{{"status", "error"}, {"detail", json::serialize(*v)}};
  return std::move(v->as_object());
}

std::optional<std::string> retry_prompt(const json::object& payload) {
  const std::string status = text_at(payload, "status");
  if (one_of(status, PASS_THROUGH_STATUSES) || status == "denied") return std::nullopt;
  if (status != "error") return std::nullopt;
  const std::string detail = lower(text_at(payload, "detail"));
  auto has = [&](std::string_view s) { return detail.find(s) != std::string::npos; };
  if (has("unknown action")) return std::string(RETRY_UNKNOWN_ACTION);
  if (has("need a service name")) return std::string(RETRY_SERVICE);
  if (has("need a startup entry")) return std::string(RETRY_STARTUP);
  if (has("needs a pid") || has("need a pid")) return std::string(RETRY_PID);
  if (any_in(detail, _STALE_PID_MARKERS)) return std::string(RETRY_STALE_PID);
  return std::nullopt;
}

std::string enforce_tool_result(std::string raw) {
  const json::object payload = _payload(raw);
  if (auto msg = retry_prompt(payload)) throw llm::ModelRetry(*msg);
  const std::string status = text_at(payload, "status");
  if (one_of(status, PASS_THROUGH_STATUSES)) return raw;
  std::string head = text_at(payload, "detail");
  if (head.empty()) head = status;
  if (head.empty()) head = "tool failed";
  throw llm::ToolFailed(head + std::string(TOOL_FAILED_ADVICE));
}

bool _policy_dump(std::string_view reply) {
  const std::string low = lower(reply);
  if (any_in(low, _HITL_CUES)) return false;
  if (any_in(low, _NEXT_STEP_CUES)) return false;
  return any_in(low, _POLICY_MARKERS);
}

std::optional<std::string> give_up_reason(const AgentOutput& output, bool desk) {
  const std::string reply(trim(output.reply));
  if (desk && reply.empty()) return std::string(GIVE_UP_DESK_EMPTY);
  if (!desk) {
    if (!reply.empty()) return std::nullopt;
    if (output.diagnosis && !trim(output.diagnosis->summary).empty()) return std::nullopt;
    return std::string(GIVE_UP_NO_SUMMARY);
  }
  if (_policy_dump(reply)) return std::string(GIVE_UP_POLICY_DUMP);
  return std::nullopt;
}

void reject_give_up(bool desk, const AgentOutput& output) {
  if (auto reason = give_up_reason(output, desk)) throw llm::ModelRetry(*reason);
}

}  // namespace vexmoor::agent
