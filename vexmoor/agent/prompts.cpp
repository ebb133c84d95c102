/*
 * Builds the text sent to the model: fixed instructions with the platform's words filled in, and a
 * prompt for each turn. _prompt lays out the platform, trigger, gauges, load duration and user
 * message. _desk_prompt starts from it and adds the last failure, the known fixes from
 * lesson_prompt and the conversation. Line breaks are part of the contract between these builders,
 * since each piece relies on how the one before it ends.
 */
#include "vexmoor/platform/words.hpp"
#include "vexmoor/agent/prompts.hpp"

#include <charconv>
#include <cmath>

#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/memory.hpp"
#include "vexmoor/agent/text.hpp"
#include "vexmoor/collector/disk_io.hpp"

namespace vexmoor::agent {

namespace {

// Byte rates are divided by this, so 5242880 bytes per second is shown as 5.0 MB/s.
constexpr double MB = 1048576.0;

// A trend number as the trend holds it: integers as integers, reals in
// their shortest form with a decimal; missing or not a number: 0.
std::string number_text(const json::object* o, std::string_view key) {
  // A null object is allowed: _trend_line passes one when the trend has no top process.
  if (!o) return "0";
  auto it = o->find(key);
  if (it == o->end()) return "0";
  const json::value& v = it->value();
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) return _seconds_text(v.get_double());
  return "0";
}

}  // namespace

std::string _seconds_text(double x) {
  // Handled before the formatting, which would otherwise append ".0" and give "nan.0" or "inf.0".
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  // The shortest form of a double fits well within 64 characters, so the error code is not
  // checked.
  auto res = std::to_chars(buf, buf + sizeof buf, x);
  std::string s(buf, res.ptr);
  // 12 becomes "12.0", while 0.25 and exponent forms such as 1e+30 stay as they are.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string _trend_line(const std::optional<json::object>& trend) {
  if (!trend || trend->empty()) return {};
  // Points into the trend, which the caller keeps alive. Without a top process the line reads
  // "none hot 0s".
  const json::object* top = nullptr;
  if (auto it = trend->find("top_process"); it != trend->end() && it->value().is_object())
    top = &it->value().get_object();
  std::string name = "none";
  if (top) {
    if (auto it = top->find("name"); it != top->end() && it->value().is_string())
      name = std::string(it->value().get_string());
  }
  return "Load duration: CPU high " + number_text(&*trend, "cpu_high_for_s") + "s, " + name +
         " hot " + number_text(top, "hot_for_s") + "s (grace " +
         number_text(&*trend, "grace_seconds") + "s — below this, prefer green)\n";
}

const std::string& instructions() {
  // Filled once on the first call; the reference stays valid for later callers, and the
  // initialisation is thread-safe.
  static const std::string text = platform::fill(INSTRUCTIONS_TEXT);
  return text;
}

const std::string& desk_instructions() {
  static const std::string text = platform::fill(DESK_INSTRUCTIONS_TEXT);
  return text;
}

std::string _prompt(std::string_view source, std::string_view trigger_kind,
                    std::string_view trigger_detail,
                    const std::optional<std::string>& user_message, const Sample* sample,
                    const std::optional<json::object>& trend) {
  // Without a sample the gauges read "?", so the model does not take a missing measurement for
  // zero load.
  std::string cpu = "?", ram = "?", disk = "?", busy = "?";
  if (sample) {
    cpu = fixed(sample->cpu, 0) + "%";
    ram = fixed(sample->ram_percent, 0) + "%";
    disk = fixed(sample->disk_percent, 0) + "% full";
    const double load = collector::busy_percent(sample->disk_util, sample->disk_read_bps,
                                                sample->disk_write_bps);
    busy = fixed(load, 0) + "% (" + fixed(sample->disk_read_bps / MB, 1) + " MB/s read, " +
           fixed(sample->disk_write_bps / MB, 1) + " MB/s write)";
  }
  std::string out;
  // The model chooses commands and names things for the machine it is on.
  out += "Platform: ";
  out += platform::words().name;
  out += "\nSource: ";
  out += source;
  out += "\nTrigger: ";
  out += trigger_kind.empty() ? std::string_view("none") : trigger_kind;
  out += " — ";
  out += trigger_detail.empty() ? std::string_view("none") : trigger_detail;
  out += "\nGauges now: CPU " + cpu + ", RAM " + ram + ", disk space " + disk + ", disk busy " +
         busy + "\n";
  // The trend line brings its own line break, so an empty one leaves no blank line.
  out += _trend_line(trend);
  out += "User message: ";
  out += (user_message && !user_message->empty()) ? *user_message : std::string("(none)");
  out += "\nInvestigate with tools, then return AgentOutput.";
  return out;
}

std::string _desk_prompt(const std::vector<ChatMessage>& messages, std::string_view user_message,
                         const Sample* sample, const std::optional<std::string>& retry_note,
                         const std::vector<ErrorLesson>& lessons) {
  const std::string user(user_message);
  // The message serves as both trigger detail and user message. No trend is passed, so desk
  // prompts have no load duration line.
  std::string out = _prompt("chat", "desk", user, user, sample, std::nullopt);
  bool extra = false;
  if (retry_note) {
    out += "\nLast attempt failed: " + *retry_note + ". Recover. Do not stop.\n";
    extra = true;
  }
  if (std::string lp = lesson_prompt(lessons); !lp.empty()) {
    out += "\n" + lp + "\n";
    extra = true;
  }
  // _prompt ends without a line break. The retry note and the lessons each bring one, so it is
  // added here only when both are absent.
  if (!extra) out += "\n";
  out += "Conversation so far:\n";
  out += conversation_block(messages);
  // The message is repeated after the conversation so that the newest request stands near the end
  // of the prompt.
  out += "\nLatest human message: " + user +
         "\nGauges above are for you, not for the chat. Do not mention them unless asked or you "
         "found a real problem. Use tools, then return AgentOutput with a real reply and no "
         "command dump.";
  return out;
}

}  // namespace vexmoor::agent
