#include "vexmoor/agent/desk.hpp"

#include <algorithm>
#include <cstdint>

#include "vexmoor/actions/deny.hpp"
#include "vexmoor/actions/executor.hpp"
#include "vexmoor/actions/registry.hpp"
#include "vexmoor/agent/diagnosis.hpp"
#include "vexmoor/agent/hitl_copy.hpp"
#include "vexmoor/agent/text.hpp"
#include "vexmoor/base/regex.hpp"
#include "vexmoor/platform/shell.hpp"

namespace vexmoor::agent {

namespace {

std::string underscores_to_blanks(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// Registry title, else the id with blanks for underscores.
std::string action_title(std::string_view id) {
  if (const actions::ActionDef* def = actions::get_action(id)) return std::string(def->title);
  return underscores_to_blanks(id);
}

const json::object& object_at(const json::object& o, std::string_view key) {
  static const json::object empty;
  auto it = o.find(key);
  return (it != o.end() && it->value().is_object()) ? it->value().get_object() : empty;
}

bool is_true(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().get_bool();
}

std::string whole(double x) { return fixed(x, 0); }

// The text as a sentence of its own: a final stop where it has none.
std::string sentence(std::string_view text) {
  std::string out(trim(text));
  if (!out.empty() && out.back() != '.' && out.back() != '!' && out.back() != '?') out += '.';
  return out;
}

}  // namespace

namespace {

// What the order test reads: invisible characters removed, trimmed,
// lower-cased, typographic apostrophes as "'".
std::string order_text(std::string_view text) {
  std::string low = lower(trim(vexmoor::text::strip_invisible(text)));
  std::string out;
  out.reserve(low.size());
  for (std::size_t i = 0; i < low.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(low, i);
    if (cp == U'\u2019' || cp == U'\u2018' || cp == U'\u02BC' || cp == U'\uFF07') out += '\'';
    else out.append(low, start, i - start);
  }
  return out;
}

bool question_from(std::string_view text, std::size_t at) {
  for (std::size_t i = at; i < text.size();)
    if (vexmoor::text::is_question_mark(next_code_point(text, i))) return true;
  return false;
}

// The verb at `at` is ordered: no negation before it, no question mark
// anywhere after it.
bool ordered_at(std::string_view low, std::size_t at) {
  const std::string_view before = low.substr(0, at);
  for (std::string_view negation : NEGATIONS)
    if (contains_word(before, negation)) return false;
  return !question_from(low, at);
}

}  // namespace

std::string without_model_text() {
  std::string s = "Without a model I can only run the built-in fixes: ";
  for (std::size_t i = 0; i < LOCAL_FIXES.size(); ++i) {
    if (i > 0) s += ", ";
    s += action_title(LOCAL_FIXES[i]);
  }
  s += ". Set up a model in Settings to run commands.";
  return s;
}

bool is_question(std::string_view text) {
  const std::string t = order_text(text);
  if (t.empty()) return false;
  std::size_t at = t.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) --at;
  return vexmoor::text::is_question_mark(next_code_point(t, at));
}

bool looks_imperative(std::string_view text) {
  const std::string low = order_text(text);
  std::size_t first = std::string::npos;
  for (std::string_view cue : IMPERATIVE_CUES) {
    std::size_t at = low.starts_with(cue) ? 0 : std::string::npos;
    if (at == std::string::npos) {
      std::string spaced = " ";
      spaced += cue;
      if (std::size_t p = low.find(spaced); p != std::string::npos) at = p + 1;
    }
    first = std::min(first, at);
  }
  return first != std::string::npos && ordered_at(low, first);
}

bool orders(std::string_view text, std::string_view verb) {
  const std::string low = order_text(text);
  const std::size_t at = low.find(verb);
  return at != std::string::npos && ordered_at(low, at);
}

bool contains_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  // The character before `at`, or none at the start.
  auto alnum_before = [&](std::size_t at) {
    std::size_t begin = at;
    while (begin > 0 && (static_cast<unsigned char>(text[begin - 1]) & 0xC0) == 0x80) --begin;
    if (begin > 0) --begin;
    if (begin == at) return false;
    std::size_t pos = begin;
    return vexmoor::text::is_alnum(next_code_point(text, pos));
  };
  auto alnum_at = [&](std::size_t at) {
    if (at >= text.size()) return false;
    return vexmoor::text::is_alnum(next_code_point(text, at));
  };
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    if (!alnum_before(at) && !alnum_at(at + word.size())) return true;
  }
  return false;
}

std::string tool_label(std::string_view name) {
  for (const auto& [tool, label] : TOOL_LABELS)
    if (tool == name) return std::string(label);
  return underscores_to_blanks(name);
}

bool wants_health_report(std::string_view text) {
  const std::string low = lower(trim(text));
  if (low.empty()) return false;
  for (std::string_view phrase : _HEALTH_ASK)
    if (contains(low, phrase)) return true;
  static const Regex word(R"(\b(?:cpu|ram|memory|fan)\b)");
  return word.search(low);
}

bool should_file_desk_diagnosis(std::string_view user_text,
                                const std::optional<Diagnosis>& diagnosis) {
  if (!diagnosis) return false;
  if (wants_health_report(user_text)) return true;
  return diagnosis->severity == Color::red || diagnosis->severity == Color::yellow;
}

bool looks_like_host_dump(std::string_view text) {
  const std::string low = lower(text);
  for (std::string_view marker : _DUMP_MARKERS)
    if (contains(low, marker)) return true;
  const std::size_t length = char_count(text);
  const auto backslashes = std::count(text.begin(), text.end(), '\\');
  if (backslashes > 8 && length > 280) return true;
  return length > 900;
}

std::string tool_detail_for_model(std::string_view detail) {
  std::string_view t = trim(detail);
  if (t.empty()) return {};
  if (looks_like_host_dump(t))
    return "Output is in the terminal pane. Summarize for the human. Do not paste it.";
  return std::string(t);
}

std::string human_command_result(std::string_view detail) {
  std::string_view t = trim(detail);
  if (!t.empty() && looks_like_host_dump(t))
    return "Command finished. The output is in the terminal above.";
  return std::string(t);
}

std::string sanitize_desk_reply(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return {};
  static const Regex paragraph_break("\n[" + std::string(SPACE_CHARS) + "]*\n");
  std::string out;
  for (const std::string& piece : paragraph_break.split(t)) {
    std::string_view p = trim(piece);
    if (p.empty() || looks_like_host_dump(p)) continue;
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  out = std::string(trim(out));
  if (out.empty()) return "Done. The output is in the terminal above.";
  return out;
}

std::string fold_assistant_reply(std::vector<ChatMessage>& messages, std::string_view reply,
                                 const std::vector<ChatBlock>& extra_blocks,
                                 const std::optional<std::string>& message_id) {
  ChatMessage* target = nullptr;
  if (message_id && !message_id->empty()) {
    for (ChatMessage& m : messages)
      if (m.id == *message_id) {
        target = &m;
        break;
      }
  }
  if (!target && !messages.empty() && messages.back().role == Role::assistant &&
      is_blank(messages.back().content))
    target = &messages.back();

  if (!target) {
    ChatMessage m;
    m.role = Role::assistant;
    m.content = std::string(reply);
    m.blocks = extra_blocks;
    messages.push_back(std::move(m));
    return messages.back().id;
  }

  if (!reply.empty()) target->content = std::string(reply);
  const auto key = [](const ChatBlock& b) {
    return std::make_pair(b.kind, b.command.empty() ? b.title : b.command);
  };
  for (const ChatBlock& block : extra_blocks) {
    const auto k = key(block);
    bool held = std::any_of(target->blocks.begin(), target->blocks.end(),
                            [&](const ChatBlock& b) { return key(b) == k; });
    if (!held) target->blocks.push_back(block);
  }
  return target->id;
}

AgentTrace traces_from_result(std::string_view action_id, const json::object& result) {
  AgentTrace t;
  t.kind = TraceKind::tool;
  if (const actions::ActionDef* def = actions::get_action(action_id))
    t.title = std::string(def->title);
  else
    t.title = "execute " + std::string(action_id);
  t.status = text_at(result, "status");
  t.detail = text_at(result, "detail");
  if (t.detail.empty()) t.detail = t.status;
  return t;
}

AgentTrace desk_tool_trace(std::string_view name, std::string_view detail,
                           std::string_view status) {
  AgentTrace t;
  t.kind = TraceKind::tool;
  t.title = tool_label(name);
  t.detail = std::string(detail);
  t.status = std::string(status);
  return t;
}

ChatBlock hitl_block(const json::object& pending) {
  const json::object& action = object_at(pending, "action");
  ChatBlock b;
  b.kind = BlockKind::hitl;
  b.status = "open";
  b.title = text_at(action, "title");
  if (b.title.empty()) b.title = "This changes the system";
  b.detail = text_at(action, "description");
  b.token = text_at(pending, "token");
  b.action = action;
  return b;
}

std::string term_command(const ProposedAction& item) {
  if (item.action_id == "run_command") return std::string(trim(text_at(item.args, "command")));
  std::string out = item.action_id;
  for (std::string_view key : {"pid", "name", "service", "plan"}) {
    auto it = item.args.find(key);
    if (it == item.args.end() || it->value().is_null()) continue;
    if (it->value().is_string() && it->value().get_string().empty()) continue;
    out += ' ';
    out += key;
    out += '=';
    out += text_of(it->value());
  }
  if (is_true(item.args, "elevated")) out += " elevated=true";
  return out;
}

ChatBlock term_block(std::string_view command, std::string_view status, std::string_view output,
                     std::string_view hint) {
  ChatBlock b;
  b.kind = BlockKind::term;
  b.status = status.empty() ? std::string("running") : std::string(status);
  b.title = std::string(term_title());
  b.detail = std::string(trim(output.empty() ? hint : output));
  b.command = std::string(command);
  b.result = std::string(trim(output));
  return b;
}

void upsert_term(std::vector<ChatMessage>& messages, std::string_view command,
                 std::string_view status, std::string_view output, std::string_view hint) {
  ChatBlock block = term_block(command, status, output, hint);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    for (ChatBlock& b : it->blocks) {
      if (b.kind == BlockKind::term && b.command == command && b.status == "running") {
        b = std::move(block);
        return;
      }
    }
    if (it->role == Role::assistant) {
      it->blocks.push_back(std::move(block));
      return;
    }
  }
  ChatMessage m;
  m.role = Role::assistant;
  m.blocks.push_back(std::move(block));
  messages.push_back(std::move(m));
}

std::vector<ChatBlock> blocks_from_traces(const std::vector<AgentTrace>& traces) {
  std::vector<ChatBlock> out;
  out.reserve(traces.size());
  for (const AgentTrace& t : traces) {
    ChatBlock b;
    b.kind = BlockKind::tool;
    b.title = t.title;
    b.detail = t.detail;
    b.status = (t.status == "error" || t.status == "denied") ? "error" : "done";
    out.push_back(std::move(b));
  }
  return out;
}

bool patch_hitl(std::vector<ChatMessage>& messages, std::string_view token,
                std::string_view status, std::string_view result) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    for (ChatBlock& b : it->blocks) {
      if (b.kind != BlockKind::hitl) continue;
      if (!token.empty() && !b.token.empty() && b.token != token) continue;
      b.status = std::string(status);
      if (!result.empty()) b.result = std::string(result);
      return true;
    }
  }
  return false;
}

std::vector<std::string> iter_reply_chunks(std::string_view text, std::size_t words) {
  if (words == 0) words = 1;
  std::vector<std::string> pieces;
  std::size_t i = 0;
  // blanks before the first word are dropped
  while (i < text.size()) {
    std::size_t at = i;
    if (!is_space(next_code_point(text, i))) {
      i = at;
      break;
    }
  }
  std::string piece;
  std::size_t in_piece = 0;
  while (i < text.size()) {
    std::size_t begin = i;
    bool in_blanks = false;
    while (i < text.size()) {
      std::size_t at = i;
      bool blank = is_space(next_code_point(text, i));
      if (!blank && in_blanks) {
        i = at;
        break;
      }
      in_blanks = in_blanks || blank;
    }
    piece.append(text.substr(begin, i - begin));
    if (++in_piece == words) {
      pieces.push_back(std::move(piece));
      piece.clear();
      in_piece = 0;
    }
  }
  if (in_piece > 0) pieces.push_back(std::move(piece));
  return pieces;
}

ProposedAction refresh_pid(const Sample* sample, const ProposedAction& item) {
  const std::string name = actions::process_name_from_args(item.args);
  if (!sample || name.empty()) return item;
  const std::string wanted = lower(name);
  const ProcessSnap* live = nullptr;
  for (const ProcessSnap& p : sample->processes)
    if (lower(p.name) == wanted) {
      live = &p;
      break;
    }
  if (!live) return item;
  auto it = item.args.find("pid");
  std::int64_t pid = 0;
  if (it != item.args.end() && as_int(it->value(), pid) && pid != 0 && pid == live->pid)
    return item;
  ProposedAction out = item;
  out.args["pid"] = live->pid;
  out.args["name"] = live->name;
  // The start time belonged to the process on the old pid.
  out.args.erase("create_time");
  actions::stamp_start_time(out.args);
  return out;
}

std::string conversation_block(const std::vector<ChatMessage>& messages, std::size_t limit,
                               std::size_t budget) {
  if (messages.empty()) return "(no earlier turns)";
  std::size_t start = (limit > 0 && messages.size() > limit) ? messages.size() - limit : 0;
  // The most recent messages whose text fits the budget; the newest always.
  if (budget > 0) {
    std::size_t used = 0;
    std::size_t from = messages.size();
    while (from > start) {
      const std::size_t size = messages[from - 1].content.size();
      if (from < messages.size() && used + size > budget) break;
      used += size;
      --from;
    }
    start = from;
  }
  std::string out;
  for (std::size_t i = start; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    if (i > start) out += '\n';
    switch (m.role) {
      case Role::system:
        out += "Note: ";
        break;
      case Role::user:
        out += "Human: ";
        break;
      case Role::assistant:
        out += "You: ";
        break;
    }
    if (budget > 0 && m.content.size() > budget) {
      // Only the newest can be over the budget: its beginning, on a
      // character boundary.
      std::size_t cut = budget;
      while (cut > 0 && (static_cast<unsigned char>(m.content[cut]) & 0xC0) == 0x80) --cut;
      out.append(m.content, 0, cut);
      out += "…";
    } else {
      out += m.content;
    }
  }
  return out;
}

std::string narrate(const Sample* sample, std::string_view user_text,
                    const std::optional<Diagnosis>& diagnosis,
                    const std::vector<json::object>& results,
                    const std::optional<json::object>& pending) {
  std::vector<std::string> parts;

  if (sample && wants_health_report(user_text)) {
    parts.push_back("Right now CPU is " + whole(sample->cpu) + "%, RAM " +
                    whole(sample->ram_percent) + "%, disk " + whole(sample->disk_percent) +
                    "% full.");
    if (!sample->processes.empty()) {
      const ProcessSnap& top = sample->processes.front();
      parts.push_back("Top process is " + top.name + " (pid " + std::to_string(top.pid) +
                      ") at " + whole(top.cpu) + "% CPU.");
    }
  }

  // The cause answers a question or names a problem; an order it cannot
  // carry out gets no unrelated report.
  if (diagnosis && !diagnosis->root_cause.empty() &&
      (diagnosis->severity != Color::green || !diagnosis->proposed_actions.empty() ||
       is_question(user_text) || wants_health_report(user_text)))
    parts.push_back(sentence(diagnosis->root_cause));

  if (pending) {
    const json::object& action = object_at(*pending, "action");
    std::string title = text_at(action, "title");
    if (title.empty()) title = "This change";
    const json::object& args = object_at(action, "args");
    const std::string target = text_at(args, "name");
    std::string s = title;
    if (!target.empty()) s += " on " + target;
    s += " needs you to press ";
    s += LOOKS_GOOD;
    s += " on the card in this chat.";
    if (is_true(args, "elevated")) {
      s += " First turn on ";
      s += GRANT_ADMIN;
      s += ' ';
      s += GRANT_ADMIN_PLACE;
      s += " if it is not already on.";
    }
    s += " That is the approval. Cancel leaves the system as-is. It does not stop a scan or "
         "turn protection off if this is a security process.";
    parts.push_back(std::move(s));
  }

  for (const json::object& r : results) {
    const std::string status = text_at(r, "status");
    const std::string detail(trim(text_at(r, "detail")));
    if (detail.empty()) continue;
    if (status == "ok")
      parts.push_back("Done: " + detail);
    else if (status == "error" || status == "denied")
      parts.push_back("That attempt did not go through: " + detail);
  }

  if (results.empty() && !pending) {
    if (diagnosis && !diagnosis->proposed_actions.empty()) {
      std::string s = "I can run: ";
      for (std::size_t i = 0; i < diagnosis->proposed_actions.size(); ++i) {
        if (i > 0) s += ", ";
        s += action_title(diagnosis->proposed_actions[i].action_id);
      }
      s += ". Say go ahead if you want that, or tell me something else to try.";
      parts.push_back(std::move(s));
    } else if (!is_blank(user_text)) {
      parts.push_back(without_model_text());
    }
  }

  if (parts.empty()) return "What should I look at?";
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

LocalDeskPlan _local_desk_plan(const Sample* sample, std::string_view user_text,
                               const Incident* incident, bool looks_imperative,
                               const collector::Ring* ring) {
  LocalDeskPlan plan;
  if (auto ordered = local_from_chat(user_text, sample)) {
    plan.diagnosis = std::move(*ordered);
  } else {
    std::string_view kind = incident ? std::string_view(incident->trigger_kind) : "";
    std::string_view detail = incident ? std::string_view(incident->trigger_detail) : "";
    // The desk's own card holds the thread's first message: each turn is
    // judged as the chat message it is.
    if (kind == "desk")
      plan.diagnosis = local_diagnosis(sample, "chat", "", ring);
    else
      plan.diagnosis = local_diagnosis(sample, kind, detail.empty() ? user_text : detail, ring);
  }

  // A question about a fix, or a fix refused, proposes it; only an order
  // runs it.
  const bool says_fix = orders(user_text, "fix");
  const bool go_ahead = lower(user_text).starts_with("go ahead") && orders(user_text, "go ahead");
  const std::vector<ProposedAction>* chosen = nullptr;
  if (incident && !incident->proposed_actions.empty() && (says_fix || looks_imperative || go_ahead))
    chosen = &incident->proposed_actions;
  else if (looks_imperative || says_fix)
    chosen = &plan.diagnosis.proposed_actions;
  if (chosen)
    for (const ProposedAction& a : *chosen) plan.actions.push_back(refresh_pid(sample, a));
  return plan;
}

AgentOutput _local_desk_output(const Sample* sample, std::string_view user_text,
                               const Diagnosis& diagnosis,
                               const std::vector<json::object>& results, bool looks_imperative) {
  std::optional<json::object> pending;
  for (const json::object& r : results)
    if (text_at(r, "status") == "need_deep") {
      pending = r;
      break;
    }
  AgentOutput out;
  out.reply = narrate(sample, user_text, diagnosis, results, pending);
  out.diagnosis = diagnosis;
  out.user_imperative_clear = looks_imperative;
  return out;
}

AgentOutput local_desk_turn(const Sample* sample, std::string_view user_text,
                            const Incident* incident, const ExecuteFn& execute,
                            bool looks_imperative, const collector::Ring* ring) {
  LocalDeskPlan plan = _local_desk_plan(sample, user_text, incident, looks_imperative, ring);
  std::vector<json::object> results;
  for (const ProposedAction& action : plan.actions) {
    json::object r = execute ? execute(action)
                             : json::object{{"status", "error"}, {"detail", "Nothing can run."}};
    const bool deep = text_at(r, "status") == "need_deep";
    results.push_back(std::move(r));
    if (deep) break;
  }
  return _local_desk_output(sample, user_text, plan.diagnosis, results, looks_imperative);
}

// The terminal pane is titled after the shell host commands run in.
std::string_view term_title() { return platform::shell_name(); }

}  // namespace vexmoor::agent
