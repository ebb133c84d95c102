/*
 * Turns failures in a chat into reusable fixes. A failed action becomes the open error through
 * record_failure; when a different action then succeeds, apply_resolution stores it as the lesson
 * for that error. find_lesson and apply_resolution both reduce error text with error_key, so two
 * reports that differ only in ids or paths can meet. Nothing here keeps chat state: callers must
 * store the returned lessons and open error.
 */
#include "vexmoor/agent/memory.hpp"

#include "vexmoor/agent/hitl_copy.hpp"
#include "vexmoor/agent/text.hpp"
#include "vexmoor/base/regex.hpp"

namespace vexmoor::agent {

namespace {

struct Rewrite {
  Regex re;
  std::string_view with;
};

// Applied in this order to the trimmed, lower-cased text. The patterns run on
// lower-cased input, so [a-z] covers both cases. Possessive quantifiers where
// giving characters back can never help keep long failure texts linear.
const std::vector<Rewrite>& rewrites() {
  // Built on first use and never destroyed, so the returned reference stays valid until the
  // process ends.
  static const std::vector<Rewrite>* table = [] {
    const std::string space = "[" + std::string(SPACE_CHARS) + "]";
    const std::string not_space = "[^" + std::string(SPACE_CHARS) + "]";
    auto* t = new std::vector<Rewrite>();
    t->push_back({Regex(R"(\bpids?)" + space + "*+[:=]?" + space + R"(*+\d++\b)"), "pid"});
    // Must run before the long-number rule, which would otherwise turn 0x80070005 into "0x8n".
    t->push_back({Regex(R"(\b0x[0-9a-f]++\b)"), "hex"});
    t->push_back({Regex(R"([a-z]:\\)" + not_space + "*+"), "path"});
    t->push_back({Regex(R"((?:/[\w.\-]++){2,})"), "path"});
    // Only runs of four or more digits go, so a short code such as 404 still tells two errors
    // apart.
    t->push_back({Regex(R"((?<![a-z])\d{4,}(?![a-z]))"), "n"});
    return t;
  }();
  return *table;
}

const Regex& whitespace_run() {
  static const Regex re("[" + std::string(SPACE_CHARS) + "]+");
  return re;
}

}  // namespace

std::string error_key(std::string_view detail) {
  // "Access denied to PID 4312 at C:\Temp\a.log" becomes "access denied to pid at path".
  std::string text = lower(trim(detail));
  for (const Rewrite& r : rewrites()) text = r.re.replace_all(text, r.with);
  text = whitespace_run().replace_all(text, " ");
  // The cut comes last, so the rewrites see whole tokens and placeholders shorten the text first.
  return std::string(char_prefix(trim(text), ERROR_KEY_MAX));
}

std::optional<ErrorLesson> find_lesson(const std::vector<ErrorLesson>& lessons,
                                       std::string_view detail) {
  std::string key = error_key(detail);
  // An empty key is a substring of every key and would match the first lesson that has an action.
  if (key.empty()) return std::nullopt;
  for (const ErrorLesson& lesson : lessons) {
    if (lesson.action_id.empty()) continue;
    // List order decides between several matches, and apply_resolution appends, so an older
    // partial match wins over a newer exact one.
    if (lesson.key == key ||
        (!lesson.key.empty() && (contains(lesson.key, key) || contains(key, lesson.key))))
      return lesson;
  }
  return std::nullopt;
}

FailedAttempt record_failure(const std::optional<FailedAttempt>& /*open_error*/,
                             const FailedAttempt& attempt) {
  FailedAttempt out;
  std::string_view error = trim(attempt.error);
  // A blank error still gets a text, so the lesson made from it has a non-empty key.
  out.error = error.empty() ? "error" : std::string(error);
  out.action_id = attempt.action_id;
  out.args = attempt.args;
  return out;
}

Resolution apply_resolution(const std::vector<ErrorLesson>& lessons,
                            const std::optional<FailedAttempt>& open_error,
                            const ProposedAction& item, std::string_view detail) {
  if (!open_error) return {lessons, std::nullopt};
  // The same action succeeding on a second try is a retry and teaches no fix; the open error is
  // cleared all the same.
  if (item.action_id == open_error->action_id && loose_equal(item.args, open_error->args))
    return {lessons, std::nullopt};

  ErrorLesson lesson;
  lesson.key = error_key(open_error->error);
  lesson.error = open_error->error;
  std::string_view fix = trim(detail);
  lesson.fix = fix.empty() ? "Applied a known fix." : std::string(fix);
  lesson.action_id = item.action_id;
  lesson.args = item.args;
  lesson.applied_count = 0;

  Resolution out;
  // Replaces by exact key, unlike the looser lookup in find_lesson, so related but different
  // errors keep their own lessons.
  for (const ErrorLesson& old : lessons)
    if (old.key != lesson.key) out.lessons.push_back(old);
  out.lessons.push_back(std::move(lesson));
  return out;
}

std::string lesson_prompt(const std::vector<ErrorLesson>& lessons) {
  if (lessons.empty()) return {};
  std::string out =
      "Known fixes in this chat. If the same error happens, apply the known fix directly.\n";
  out += "Say: \"";
  out += SEEN_BEFORE;
  out += "\" Do not restart the whole troubleshooting process.";
  for (const ErrorLesson& lesson : lessons) {
    out += "\n- Error: ";
    out += lesson.error;
    out += " → Fix: ";
    out += lesson.fix;
    // Only a fix with a "command" argument gets the "via" part; other fixes are described by their
    // text alone.
    auto it = lesson.args.find("command");
    if (it != lesson.args.end()) {
      std::string command = text_of(it->value());
      if (!command.empty()) {
        out += " via `";
        out += command;
        out += "`";
      }
    }
  }
  return out;
}

bool same_action(const ProposedAction& item, const ErrorLesson& lesson) {
  return item.action_id == lesson.action_id && loose_equal(item.args, lesson.args);
}

}  // namespace vexmoor::agent
