#include "vexmoor/runtime/board.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include "vexmoor/collector/disk_io.hpp"
#include "vexmoor/collector/triggers.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/platform/process.hpp"

namespace vexmoor {

namespace {

bool is_open(const Incident& i) {
  return std::find(OPEN_STATUSES.begin(), OPEN_STATUSES.end(), i.status) != OPEN_STATUSES.end();
}

int rank(Color c) { return color_word_rank(word(c)); }

bool same_real(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_json(const json::value& a, const json::value& b);

bool same_json(const json::object& a, const json::object& b) {
  if (a.size() != b.size()) return false;
  // Member order counts: it is the order written out.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (ia->key() != ib->key() || !same_json(ia->value(), ib->value())) return false;
  return true;
}

bool same_json(const json::value& a, const json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::double_:
      return same_real(a.get_double(), b.get_double());
    case json::kind::object:
      return same_json(a.get_object(), b.get_object());
    case json::kind::array: {
      const json::array& x = a.get_array();
      const json::array& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_json(x[i], y[i])) return false;
      return true;
    }
    default:
      return a == b;
  }
}

template <class T>
bool same(const T& a, const T& b);

template <class T>
bool same_members(const T& a, const T& b) {
  bool equal = true;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto m) { equal = equal && same(a.*m.pointer, b.*m.pointer); });
  return equal;
}

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return same_real(static_cast<double>(a), static_cast<double>(b));
  } else if constexpr (std::is_same_v<T, json::object> || std::is_same_v<T, json::value>) {
    return same_json(a, b);
  } else if constexpr (is_vector<T>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  } else if constexpr (is_optional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same(*a, *b);
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    return same_members(a, b);
  } else {
    return a == b;
  }
}

}  // namespace

int color_word_rank(std::string_view color) {
  for (const auto& [w, r] : COLOR_RANK)
    if (w == color) return r;
  return 0;
}

bool fingerprint_matches(std::string_view pattern, std::string_view fingerprint) {
  if (pattern.empty() || fingerprint.empty()) return false;
  if (pattern == "*") return true;
  // Case-insensitive for every letter, not only ASCII.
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

const Incident* line_card(std::span<const Incident> incidents) {
  const Incident* top = nullptr;
  // The first of the highest rank: what a stable sort by rank puts first.
  for (const Incident& i : incidents)
    if (is_open(i) && (!top || rank(i.color) > rank(top->color))) top = &i;
  return top;
}

std::string board_line(std::span<const Incident> incidents) {
  const Incident* card = line_card(incidents);
  if (!card) return std::string(ALL_QUIET_LINE);
  const Incident& top = *card;
  if (!top.summary.empty()) return top.summary;
  if (top.status == IncidentStatus::investigating) return std::string(INVESTIGATING_LINE);
  if (!top.root_cause.empty()) return top.root_cause;
  return std::string(SOMETHING_OFF_LINE);
}

std::vector<Incident> open_cards(Store& db) {
  const std::shared_ptr<const Store::OpenCards> kept = db.open_incidents_kept();
  if (!kept) return db.open_incidents();
  std::vector<Incident> out;
  out.reserve(kept->size());
  for (const auto& card : *kept) out.push_back(*card);
  return out;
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
  g.ram_used_bytes = sample->ram_used_bytes;
  g.ram_total_bytes = sample->ram_total_bytes;
  g.system = sample->system;
  // The levels at which the triggers start to watch (high) and to act.
  auto level = [](double v, double high, double alert) {
    return std::string(v >= alert ? "red" : v >= high ? "yellow" : "green");
  };
  using namespace collector;
  g.levels.cpu = level(g.cpu, SPIKE_MIN, SUSTAIN_LEVEL);
  g.levels.ram = level(g.ram, SPIKE_MIN, SUSTAIN_LEVEL);
  g.levels.disk_busy = level(g.disk_busy, SPIKE_MIN, SUSTAIN_LEVEL);
  g.levels.disk = level(g.disk, DISK_UNUSUAL_PERCENT, DISK_FULL_PERCENT);
  return g;
}

Gauges gauges_from_sample(const std::optional<Sample>& sample) {
  return gauges_from_sample(sample ? &*sample : nullptr);
}

bool BoardSeen::operator==(const BoardSeen& o) const {
  return same(watching, o.watching) && exited == o.exited;
}

std::vector<Watch> watches_for(std::span<const Watch> watching, std::span<const Incident> open) {
  std::vector<Watch> out;
  for (const Watch& w : watching)
    if (std::none_of(open.begin(), open.end(), [&](const Incident& i) {
          return is_open(i) && i.fingerprint == w.fingerprint;
        }))
      out.push_back(w);
  return out;
}

std::vector<ExitedCard> exited_for(std::span<const ExitedCard> exited,
                                   std::span<const Incident> open) {
  std::vector<ExitedCard> out;
  for (const ExitedCard& e : exited)
    if (std::any_of(open.begin(), open.end(),
                    [&](const Incident& i) { return is_open(i) && i.id == e.incident_id; }))
      out.push_back(e);
  return out;
}

std::vector<ExitedCard> exited_cards(std::span<const Incident> open) {
  // Start times are read to a tick and the boot time to a second.
  constexpr double START_SLACK_S = 2.0;
  std::vector<ExitedCard> out;
  for (const Incident& i : open) {
    if (!is_open(i) || !i.primary_pid || *i.primary_pid <= 0) continue;
    const std::optional<double> started = platform::process_started(*i.primary_pid);
    const bool gone = !started || *started > i.created_at + START_SLACK_S;
    if (!gone) continue;
    ExitedCard e;
    e.incident_id = i.id;
    e.pid = *i.primary_pid;
    e.process = i.primary_process.value_or("");
    e.text = (e.process.empty() ? "pid " + std::to_string(e.pid) : e.process) + " has exited";
    out.push_back(std::move(e));
  }
  return out;
}

HealthBoard make_board(std::vector<Incident> open, std::optional<Sample> latest,
                       bool investigating, bool model_ready, const BoardSeen& seen) {
  HealthBoard b;
  b.color = board_color(open);
  b.whats_wrong = board_line(open);
  if (const Incident* card = line_card(open)) b.line_incident_id = card->id;
  b.watching = watches_for(seen.watching, open);
  b.exited = exited_for(seen.exited, open);
  b.gauges = gauges_from_sample(latest);
  b.open_incidents = std::move(open);
  b.sample = std::move(latest);
  b.investigating = investigating;
  b.model_ready = model_ready;
  return b;
}

bool same_sample(const Sample& a, const Sample& b) { return same(a, b); }

std::string BoardText::text(Store& db, std::optional<Sample> latest, bool investigating,
                            bool model_ready, const BoardSeen& seen) {
  std::shared_ptr<const Store::OpenCards> cards = db.open_incidents_kept();
  // Not known: read from the file and keep nothing.
  if (!cards)
    return dump_json(to_json(make_board(db.open_incidents(), std::move(latest), investigating,
                                        model_ready, seen)));
  std::lock_guard lk(mu_);
  const bool kept = cards_ == cards && investigating_ == investigating &&
                    model_ready_ == model_ready && sample_.has_value() == latest.has_value() &&
                    (!latest || same_sample(*sample_, *latest)) && seen_ == seen;
  if (kept) return text_;
  std::vector<Incident> open;
  open.reserve(cards->size());
  for (const auto& card : *cards) open.push_back(*card);
  text_ = dump_json(to_json(make_board(std::move(open), latest, investigating, model_ready, seen)));
  cards_ = std::move(cards);
  sample_ = std::move(latest);
  investigating_ = investigating;
  model_ready_ = model_ready;
  seen_ = seen;
  return text_;
}

}  // namespace vexmoor
