#include "vexmoor/agent/fix_brief.hpp"

#include <algorithm>

#include "vexmoor/actions/deny.hpp"
#include "vexmoor/actions/registry.hpp"
#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/hitl_copy.hpp"
#include "vexmoor/agent/text.hpp"

namespace vexmoor::agent {

namespace {

const json::object& object_at(const json::object& o, std::string_view key) {
  static const json::object empty;
  auto it = o.find(key);
  return (it != o.end() && it->value().is_object()) ? it->value().get_object() : empty;
}

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

// `a`, a blank and `b`, trimmed.
std::string then(std::string_view a, std::string_view b) {
  std::string s(a);
  s += ' ';
  s += b;
  return std::string(trim(s));
}

}  // namespace

std::string _how_to_approve(bool security) {
  std::string s;
  if (security) {
    s = "To run it: press Run the fix on the card, then press ";
    s += LOOKS_GOOD;
    s += " on the confirm card on the Desk. That second click is the approval. Typing in the "
         "box is not. Earlier clicks shown in the chat are not confirm buttons.";
  } else {
    s = "You can keep chatting here. If you want me to run it, press Run the fix on "
        "the card. Deep system still opens one more confirm card — press ";
    s += LOOKS_GOOD;
    s += " there to approve.";
  }
  return s;
}

std::string build_fix_brief(const Incident& incident) {
  std::vector<std::string> lines;
  std::string problem = incident.summary;
  if (problem.empty()) problem = incident.trigger_detail;
  if (problem.empty()) problem = "Something looks off.";
  lines.push_back(std::string(FIX_BRIEF_PREFIX) + ": " + problem);

  if (!incident.root_cause.empty()) {
    lines.emplace_back();
    lines.push_back(incident.root_cause);
  }

  if (incident.proposed_actions.empty()) {
    lines.emplace_back();
    lines.emplace_back(
        "I don't have a safe automatic fix lined up. Tell me what you want to try.");
    return join(lines, "\n");
  }

  lines.emplace_back();
  lines.emplace_back("Proposed fix:");
  bool security = false;
  for (const ProposedAction& a : incident.proposed_actions) {
    const actions::ActionDef* def = actions::get_action(a.action_id);
    std::string title = def ? std::string(def->title) : a.action_id;
    if (!def) std::replace(title.begin(), title.end(), '_', ' ');
    std::string line = "• " + title;
    if (!is_blank(a.reason)) line += " — " + a.reason;
    line += " (";
    line += word(a.risk);
    line += ")";
    lines.push_back(std::move(line));
    if (def && !def->description.empty()) lines.push_back("  " + std::string(def->description));
    const std::string target = actions::process_name_from_args(a.args);
    if (actions::needs_security_confirm(a.action_id, target)) {
      security = true;
      const std::string who = target.empty() ? "this security process" : target;
      if (a.action_id == "set_priority")
        lines.push_back("  That changes " + who + ". Protection stays on; this only yields CPU.");
      else
        lines.push_back("  That changes " + who + ", which is a security product.");
    }
  }
  lines.emplace_back();
  lines.push_back(_how_to_approve(security));
  return join(lines, "\n");
}

bool has_fix_brief(const Incident& incident) {
  return std::any_of(incident.messages.begin(), incident.messages.end(), [](const ChatMessage& m) {
    return m.role == Role::assistant && m.content.rfind(FIX_BRIEF_PREFIX, 0) == 0;
  });
}

std::string _one_result_line(const json::object& result) {
  const std::string status = text_at(result, "status");
  const std::string detail(trim(text_at(result, "detail")));
  const json::object& action = object_at(result, "action");
  const std::string title(trim(text_at(action, "title")));
  const std::string description(trim(text_at(action, "description")));
  const json::object& args = object_at(action, "args");
  const std::string action_id = text_at(action, "id");
  std::string undo(trim(text_at(result, "undo_hint")));
  if (undo.empty()) undo = std::string(trim(text_at(action, "undo_hint")));
  const std::string target = actions::process_name_from_args(args);
  const std::string label = title.empty() ? std::string("This change") : title;

  if (status == "ok") {
    const std::string note(trim(text_at(result, "lesson_note")));
    std::string text = then("✅", human_command_result(detail));
    if (!description.empty())
      text = then(text, description);
    else if (!note.empty())
      text = then(text, "This resolved the earlier issue.");
    if (!note.empty() && !contains(text, note)) text = then(text, note);
    return text;
  }

  if (status == "need_deep") {
    std::vector<std::string> lines;
    lines.push_back(label + " needs a second confirm before I touch the system.");
    if (!description.empty()) lines.push_back("What this does: " + description);
    if (!target.empty()) {
      lines.push_back("Target: " + target + ".");
      if (action_id == "set_priority" && actions::needs_security_confirm(action_id, target))
        lines.emplace_back(
            "This does not stop the scan or turn protection off. It only lowers how much CPU "
            "that process can grab until you reset it.");
    }
    if (!undo.empty()) lines.push_back("Undo: " + undo);
    std::string last = "To approve: press ";
    last += LOOKS_GOOD;
    last += " on the confirm card in this chat. Cancel leaves everything as-is. Typing in the "
            "chat box is not the approval.";
    lines.push_back(std::move(last));
    return join(lines, "\n");
  }

  if (status == "need_card")
    return "I didn't run it yet. Press Run the fix on the card if you want this proposed.";

  if (status == "denied") {
    if (contains(lower(detail), "security product")) {
      const std::string who = target.empty() ? "that process" : target;
      std::string s = "I didn't run it. " + detail + "\n";
      s += "What the proposed fix would do: lower " + who +
           "'s CPU priority so the rest of the machine can stay responsive. It would not stop "
           "the scan or turn protection off.\n";
      s += "To approve: press Run the fix on the card, then ";
      s += LOOKS_GOOD;
      s += " on the confirm card. That second click is the approval.";
      return s;
    }
    return then("I didn't run it.", detail);
  }

  return then("Couldn't run it.", detail);
}

std::string describe_fix_results(const std::vector<json::object>& results) {
  if (results.empty()) return "There's no proposed fix to run yet. Tell me what you want to try.";
  std::vector<std::string> parts;
  parts.reserve(results.size());
  for (const json::object& r : results) parts.push_back(_one_result_line(r));
  return join(parts, "\n\n");
}

}  // namespace vexmoor::agent
