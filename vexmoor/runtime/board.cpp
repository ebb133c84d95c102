#include "vexmoor/runtime/board.hpp"

#include <algorithm>
#include <vector>

#include "vexmoor/collector/disk_io.hpp"
#include "vexmoor/base/text.hpp"

namespace vexmoor {

namespace {

bool is_open(const Incident& i) {
  return std::find(OPEN_STATUSES.begin(), OPEN_STATUSES.end(), i.status) != OPEN_STATUSES.end();
}

int rank(Color c) { return color_word_rank(word(c)); }

}  // namespace

int color_word_rank(std::string_view color) {
  for (const auto& [w, r] : COLOR_RANK)
    if (w == color) return r;
  return 0;
}

bool fingerprint_matches(std::string_view pattern, std::string_view fingerprint) {
  if (pattern.empty() || fingerprint.empty()) return false;
  if (pattern == "*") return true;
  // Case-insensitive as Python's lower() has it, not only for ASCII.
  return text::lower(fingerprint).find(text::lower(pattern)) != std::string::npos;
}

std::optional<std::string> is_silenced(std::string_view fingerprint, std::span<const Rule> rules,
                                       std::span<const Mute> mutes, double now) {
  for (const Mute& m : mutes)
    if (m.until_ts > now && fingerprint_matches(m.pattern, fingerprint)) return "busy";
  for (const Rule& r : rules)
    if (fingerprint_matches(r.pattern, fingerprint)) return "fine";
  return std::nullopt;
}

Color board_color(std::span<const Incident> incidents) {
  Color worst = Color::green;
  for (const Incident& i : incidents)
    if (is_open(i) && rank(i.color) > rank(worst)) worst = i.color;
  return worst;
}

std::string board_line(std::span<const Incident> incidents) {
  std::vector<const Incident*> open;
  for (const Incident& i : incidents)
    if (is_open(i)) open.push_back(&i);
  if (open.empty()) return std::string(ALL_QUIET_LINE);
  std::stable_sort(open.begin(), open.end(), [](const Incident* a, const Incident* b) {
    return rank(a->color) > rank(b->color);
  });
  const Incident& top = *open.front();
  if (!top.summary.empty()) return top.summary;
  if (top.status == IncidentStatus::investigating) return std::string(INVESTIGATING_LINE);
  if (!top.root_cause.empty()) return top.root_cause;
  return std::string(SOMETHING_OFF_LINE);
}

Gauges gauges_from_sample(const Sample* sample) {
  Gauges g;
  if (sample == nullptr) return g;
  g.cpu = sample->cpu;
  g.ram = sample->ram_percent;
  g.disk = sample->disk_percent;
  g.disk_read_bps = sample->disk_read_bps;
  g.disk_write_bps = sample->disk_write_bps;
  g.disk_busy =
      collector::busy_percent(sample->disk_util, sample->disk_read_bps, sample->disk_write_bps);
  return g;
}

Gauges gauges_from_sample(const std::optional<Sample>& sample) {
  return gauges_from_sample(sample ? &*sample : nullptr);
}

}  // namespace vexmoor
