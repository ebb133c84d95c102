/*
 * Judges a ring of recent samples, oldest first, and decides which load conditions deserve an
 * event. Window tests over the ring find spikes, sustained load, core hogs and slow periods, while
 * the memory tracker keeps its own rows per process and has to be updated with a sample before it
 * is asked about that sample. Detection merges the findings and drops repeated fingerprints. The
 * watch list applies related rules to holds still under way and uses the same fingerprints, and
 * the heartbeat gate tries cheaper checks before it runs the full detection.
 */
#include "vexmoor/collector/triggers.hpp"

#include <algorithm>
#include <stdexcept>

#include "vexmoor/base/lease_pool.hpp"
#include "vexmoor/collector/numeric.hpp"

namespace vexmoor::collector {

namespace {

using Attr = double CompactSample::*;

// Maps a name to a member pointer, so the tests can run over any of the three measures; another
// name throws instead of reading as zero.
Attr attr_of(std::string_view attr) {
  if (attr == "cpu") return &CompactSample::cpu;
  if (attr == "ram_percent") return &CompactSample::ram_percent;
  if (attr == "disk_util") return &CompactSample::disk_util;
  throw std::invalid_argument("unknown sample measure: " + std::string(attr));
}

// The run of "high" samples reaching the newest sample at or before `now`.
template <class High>
double run_length(const Ring& ring, std::optional<double> now, High high) {
  // A low sample closes the run and the next high one opens a new one: high at 10, low at 11, high
  // at 12, 13 and 14 gives 2 s. A run of one sample is 0 s long.
  bool open = false;
  double start = 0.0, last = 0.0;
  for (const CompactSample& s : ring) {
    if (now && s.ts > *now) continue;
    last = s.ts;
    if (high(s)) {
      if (!open) {
        open = true;
        start = s.ts;
      }
    } else {
      open = false;
    }
  }
  if (!open) return 0.0;
  return std::max(last - start, 0.0);
}

double elevated(const Ring& ring, Attr attr, double threshold, std::optional<double> now) {
  return run_length(ring, now, [&](const CompactSample& s) { return s.*attr >= threshold; });
}

// Reused scratch space so that the per-tick tests do not allocate: leased
// from a pool (never leaked at exit), not kept per thread.
struct Scratch {
  std::vector<double> hold, hist;
};

LeasePool<Scratch>::Lease scratch() {
  static auto* pool = new LeasePool<Scratch>;
  auto lease = pool->take();
  for (auto* b : {&lease->hold, &lease->hist}) {
    // A leased pair may still hold an earlier caller's values; clearing keeps the capacity.
    b->clear();
    if (b->capacity() < RING_MAX) b->reserve(RING_MAX);
  }
  return lease;
}

// The middle element, the upper one of two: 10, 20, 30, 40 gives 30. v is reordered and must not
// be empty.
double upper_median(std::vector<double>& v) {
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

bool spike_test(const Ring& ring, Attr attr, double now) {
  // The newest sample decides first, so a load that has just ended costs no window scan.
  if (ring.empty() || ring.back().*attr < SPIKE_MIN) return false;
  const auto space = scratch();
  auto& hold = space->hold;
  auto& hist = space->hist;
  std::size_t high = 0;
  for (const CompactSample& s : ring) {
    double v = s.*attr;
    // The two windows touch without overlapping: a sample exactly SPIKE_HOLD_S old belongs to the
    // hold, an older one to the history.
    if (s.ts >= now - SPIKE_HOLD_S && s.ts <= now) {
      hold.push_back(v);
      if (v >= SPIKE_MIN) ++high;
    } else if (s.ts >= now - (SPIKE_HOLD_S + SPIKE_LOOKBACK_S) && s.ts < now - SPIKE_HOLD_S) {
      hist.push_back(v);
    }
  }
  // Compares a count with seconds, which fits about one sample a second. Were the hold 60 s and
  // the coverage 0.8, 48 samples would be needed; fewer mean there are gaps and no verdict.
  if (static_cast<double>(hold.size()) < SPIKE_HOLD_S * SPIKE_HOLD_COVERAGE) return false;
  if (static_cast<double>(high) < SPIKE_HOLD_COVERAGE * static_cast<double>(hold.size()))
    return false;
  // Too little history gives no base to measure the rise from.
  if (hist.size() < 8) return false;
  double base = upper_median(hist);
  double level = upper_median(hold);
  // Medians keep a few outliers from making or hiding a rise.
  return level >= base + SPIKE_DELTA;
}

// Unlike the spike, one sample under the level anywhere in the window is enough to fail.
bool sustain_test(const Ring& ring, Attr attr, double now) {
  std::size_t n = 0;
  bool all = true;
  for (const CompactSample& s : ring) {
    if (s.ts < now - SUSTAIN_SECONDS) continue;
    ++n;
    if (s.*attr < SUSTAIN_LEVEL) all = false;
  }
  // `all` is still true for an empty window, so the count has to be checked before it is returned.
  if (static_cast<double>(n) < SUSTAIN_SECONDS * SUSTAIN_COVERAGE) return false;
  return all;
}

bool slow_test(const Ring& ring, double now) {
  std::size_t n = 0;
  bool all = true;
  for (const CompactSample& s : ring) {
    if (s.ts < now - SLOW_SECONDS) continue;
    ++n;
    // The three conditions must hold in the same sample; a small idle time means there was recent
    // input.
    if (!(s.idle_seconds <= SLOW_IDLE_MAX && s.cpu >= SLOW_CPU && s.disk_util >= SLOW_DISK_UTIL))
      all = false;
  }
  if (static_cast<double>(n) < SLOW_SECONDS * 0.6) return false;
  return all;
}

// Walks the ring back from entry `newest` - 1 while process `pid` is listed,
// calling visit(sample, its CPU) until it answers false.
template <class Visit>
void walk_listed(const Ring& ring, std::size_t newest, std::int64_t pid, Visit visit) {
  // i runs one above the index, so the unsigned counter stops at 0 without wrapping.
  for (std::size_t i = newest; i > 0; --i) {
    const CompactSample& s = ring[i - 1];
    auto found = std::find_if(s.processes.begin(), s.processes.end(),
                              [&](const CompactProcess& q) { return q.pid == pid; });
    // A sample that does not list the process ends the walk, so a visitor sees an unbroken
    // stretch.
    if (found == s.processes.end() || !visit(s, found->cpu)) return;
  }
}

std::string whole_seconds(double secs) {
  return std::to_string(static_cast<std::int64_t>(secs));
}

}  // namespace

std::string core_hog_detail(std::string_view name) {
  return std::string(name) + " has kept one core busy for " +
         fixed(CORE_HOG_SECONDS / 60.0, 0) + " minutes.";
}

double elevated_seconds(const Ring& ring, std::string_view attr, double threshold,
                        std::optional<double> now) {
  return elevated(ring, attr_of(attr), threshold, now);
}

double process_hot_seconds(const Ring& ring, std::int64_t pid, std::optional<double> now,
                           double min_cpu) {
  // A sample that does not list the process counts as not hot, so falling off the list restarts
  // the run.
  return run_length(ring, now, [&](const CompactSample& s) {
    for (const CompactProcess& p : s.processes)
      if (p.pid == pid) return p.cpu >= min_cpu;
    return false;
  });
}

std::vector<CoreHog> core_hogs(const Ring& ring, std::optional<double> now_opt) {
  std::vector<CoreHog> out;
  // Samples after `now` are dropped from the end; what is left ends with the subject.
  std::size_t newest = ring.size();
  while (newest > 0 && now_opt && ring[newest - 1].ts > *now_opt) --newest;
  if (newest == 0) return out;
  const CompactSample& subject = ring[newest - 1];
  const double from = (now_opt ? *now_opt : subject.ts) - CORE_HOG_SECONDS;
  for (const CompactProcess& p : subject.processes) {
    // A process far below the level now cannot average it: skip the walk.
    if (p.cpu < CORE_HOG_CPU / 2) continue;
    if (std::any_of(out.begin(), out.end(), [&](const CoreHog& h) { return h.pid == p.pid; }))
      continue;
    double sum = 0.0;
    std::size_t n = 0;
    bool old_enough = false;
    walk_listed(ring, newest, p.pid, [&](const CompactSample& s, double cpu) {
      sum += cpu;
      ++n;
      // The sample at or before `from` is included and ends the walk. With now at 1000 and a
      // window of 600 s, say, it goes back to the first sample at 400 or earlier.
      old_enough = s.ts <= from;
      return !old_enough;
    });
    // Not old enough means the listing had a gap or the ring ended inside the window; the count
    // rejects a stretch too thinly sampled.
    if (!old_enough || static_cast<double>(n) < CORE_HOG_SECONDS * SUSTAIN_COVERAGE) continue;
    double mean = sum / static_cast<double>(n);
    // The mean decides, so short dips do not reset anything: 80 and 120 count as 100.
    if (mean < CORE_HOG_CPU) continue;
    out.push_back(CoreHog{p.pid, p.name.str(), mean});
  }
  return out;
}

// ------------------------------------------------------------ memory tracker

void MemoryTracker::Rows::push_back(Row r) {
  // head_ counts the dropped rows still at the front of buf_. Erasing them when the buffer is full
  // makes room without an allocation; while head_ is 0 the vector grows as usual.
  if (head_ > 0 && buf_.size() == buf_.capacity()) {
    // Reuse the dropped front instead of growing.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.push_back(std::move(r));
}

void MemoryTracker::Rows::drop_before(double cutoff) {
  while (head_ < buf_.size() && buf_[head_].ts < cutoff) {
    // The row stays in buf_ until the next compaction, so its name is let go now.
    buf_[head_].name = Name();
    ++head_;
  }
  // Rows arrive oldest first, but a clock step may leave older rows behind.
  auto live = buf_.begin() + static_cast<std::ptrdiff_t>(head_);
  buf_.erase(std::remove_if(live, buf_.end(), [&](const Row& r) { return r.ts < cutoff; }),
             buf_.end());
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
}

namespace {

// The row name of a process entry: interned already, or interned now.
const Name& name_of(const CompactProcess& p, Name&) { return p.name; }
// The returned reference points to the caller's scratch and holds until the next call with it.
const Name& name_of(const ProcessSnap& p, Name& scratch) {
  scratch = Name(p.name);
  return scratch;
}

}  // namespace

template <class S>
void MemoryTracker::update_from(const S& sample) {
  // Keeps 30 s more than the hold, so the oldest row can really be MEM_HOG_SECONDS old when
  // hogs_at() measures from it.
  double cutoff = sample.ts - MEM_HOG_SECONDS - 30.0;
  const auto& procs = sample.processes;
  touched_.assign(history_.size(), 0);
  Name scratch;
  for (std::size_t i = 0; i < procs.size(); ++i) {
    // One row per id, in first-seen order, from the id's last entry.
    bool earlier = false;
    for (std::size_t j = 0; j < i && !earlier; ++j) earlier = procs[j].pid == procs[i].pid;
    if (earlier) continue;
    std::size_t last = i;
    for (std::size_t j = i + 1; j < procs.size(); ++j)
      if (procs[j].pid == procs[i].pid) last = j;
    const auto& p = procs[last];
    auto it = std::find_if(history_.begin(), history_.end(),
                           [&](const Entry& e) { return e.pid == p.pid; });
    if (it == history_.end()) {
      history_.push_back(Entry{p.pid, {}});
      // touched_ runs parallel to history_ and grows with it; the iterator is taken anew because
      // push_back may have moved the entries.
      touched_.push_back(0);
      it = history_.end() - 1;
    }
    it->rows.push_back(Row{sample.ts, p.rss, name_of(p, scratch)});
    it->rows.drop_before(cutoff);
    touched_[static_cast<std::size_t>(it - history_.begin())] = 1;
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < history_.size(); ++i) {
    if (!touched_[i]) {
      // A process missing from this sample keeps its rows until they expire, so a short absence
      // from the list does not restart its hold.
      history_[i].rows.drop_before(cutoff);
      if (history_[i].rows.empty()) continue;
    }
    if (out != i) history_[out] = std::move(history_[i]);
    ++out;
  }
  history_.resize(out);
}

void MemoryTracker::update(const Sample& sample) { update_from(sample); }
void MemoryTracker::update(const CompactSample& sample) { update_from(sample); }

std::vector<TriggerEvent> MemoryTracker::hogs(const Sample& sample) const {
  return hogs_at(sample.ts, sample.ram_total_bytes);
}
std::vector<TriggerEvent> MemoryTracker::hogs(const CompactSample& sample) const {
  return hogs_at(sample.ts, sample.ram_total_bytes);
}

std::vector<TriggerEvent> MemoryTracker::hogs_at(double ts, std::int64_t ram_total_bytes) const {
  std::vector<TriggerEvent> events;
  std::int64_t frac =
      static_cast<std::int64_t>(MEM_HOG_RAM_FRAC * static_cast<double>(ram_total_bytes));
  // The larger of the fixed size and the share of total memory, so the bar rises on big machines.
  std::int64_t threshold = std::max(MEM_HOG_BYTES, frac);
  for (const Entry& e : history_) {
    if (e.rows.empty()) continue;
    double start = e.rows.front().ts;
    if (ts - start < MEM_HOG_SECONDS) continue;
    // One row under the threshold blocks the event until update() has dropped it, which happens
    // once it is more than 30 s older than the hold.
    bool all = std::all_of(e.rows.begin(), e.rows.end(),
                           [&](const Row& r) { return r.rss >= threshold; });
    if (!all) continue;
    const Row& last = e.rows.back();
    std::string name = last.name.str();
    TriggerEvent ev;
    ev.kind = "memory_hold";
    // Bytes are shown in units of 2^30: 1610612736 prints as 1.5.
    ev.detail = name + " (pid " + std::to_string(e.pid) + ") held " +
                fixed(static_cast<double>(last.rss) / 1073741824.0, 1) + " GB for " +
                whole_seconds(ts - start) + "s";
    // Built from the name and not the id, so two processes of one name share a fingerprint and
    // detect_triggers() keeps the first.
    ev.fingerprint = "memory_hold:" + lower(name);
    ev.pid = e.pid;
    ev.process = std::move(name);
    events.push_back(std::move(ev));
  }
  return events;
}

// ------------------------------------------------------------ detection

std::vector<TriggerEvent> detect_triggers(const Ring& ring, const MemoryTracker& tracker,
                                          std::optional<double> now_opt) {
  std::vector<TriggerEvent> events;
  if (ring.empty()) return events;
  const CompactSample& subject = ring.back();
  double now = now_opt ? *now_opt : subject.ts;

  const CompactProcess* top = subject.processes.empty() ? nullptr : &subject.processes.front();
  std::string top_name = top ? lower(top->name.view()) : std::string();
  // Ties a machine-wide event to the top process. The fingerprint is composed first, since kind is
  // moved right after; with no process listed it ends in the colon.
  auto add_top_event = [&](std::string kind, std::string detail) {
    TriggerEvent ev;
    ev.fingerprint = kind + ":" + top_name;
    ev.kind = std::move(kind);
    ev.detail = std::move(detail);
    if (top) ev.pid = top->pid;
    if (!top_name.empty()) ev.process = top_name;
    events.push_back(std::move(ev));
  };

  struct Measure {
    Attr attr;
    const char* spike;
    const char* sustain;
    const char* label;
    const char* sustain_label;
  };
  static constexpr Measure measures[] = {
      {&CompactSample::cpu, "cpu_spike", "cpu_sustain", "CPU", "CPU"},
      {&CompactSample::ram_percent, "ram_spike", "ram_sustain", "RAM", "RAM"},
      {&CompactSample::disk_util, "disk_spike", "disk_sustain", "Disk", "Disk busy"},
  };

  std::optional<double> top_heat;  // computed once, only when needed
  for (const Measure& m : measures) {
    if (!spike_test(ring, m.attr, now)) continue;
    // A top process that is itself hot gets a grace time: until it has been hot for SPIKE_HOLD_S
    // the spike is withheld, whichever measure rose. A cooler top process holds nothing back.
    if (top && top->cpu >= SPIKE_MIN) {
      if (!top_heat) top_heat = process_hot_seconds(ring, top->pid, now, SPIKE_MIN);
      if (*top_heat < SPIKE_HOLD_S) continue;
    }
    double value = subject.*m.attr;
    // The unbroken run up to now, which may be shorter than the hold, as spike_test() tolerates
    // low samples and this does not.
    double held = elevated(ring, m.attr, SPIKE_MIN, now);
    add_top_event(m.spike, std::string(m.label) + " jumped to " + fixed(value, 0) +
                               "% and stayed high for " + whole_seconds(held) + "s");
  }
  for (const Measure& m : measures) {
    if (!sustain_test(ring, m.attr, now)) continue;
    add_top_event(m.sustain, std::string(m.sustain_label) + " held \u2265" +
                                 fixed(SUSTAIN_LEVEL, 0) + "% for " + fixed(SUSTAIN_SECONDS, 0) +
                                 "s");
  }
  for (CoreHog& hog : core_hogs(ring, now)) {
    TriggerEvent ev;
    ev.kind = "core_hog";
    ev.detail = core_hog_detail(hog.name);
    ev.fingerprint = "core_hog:" + lower(hog.name);
    ev.pid = hog.pid;
    ev.process = std::move(hog.name);
    events.push_back(std::move(ev));
  }
  for (TriggerEvent& ev : tracker.hogs(subject)) events.push_back(std::move(ev));
  if (slow_test(ring, now))
    add_top_event("slow", "CPU and disk both busy while you were using the machine");
  for (std::int64_t pid : subject.hung_pids) {
    std::string name;
    for (const CompactProcess& p : subject.processes)
      if (p.pid == pid) {
        name = p.name.str();
        break;
      }
    // Kept apart from the empty name, so that a listed process with no name is not given the
    // "pid-4321" form meant for unlisted ones.
    bool listed = false;
    for (const CompactProcess& p : subject.processes) listed = listed || p.pid == pid;
    if (!listed) name = "pid-" + std::to_string(pid);
    TriggerEvent ev;
    ev.kind = "hung";
    ev.detail = name + " (pid " + std::to_string(pid) + ") is not responding";
    ev.fingerprint = "hung:" + lower(name);
    ev.pid = pid;
    ev.process = name;
    events.push_back(std::move(ev));
  }

  std::vector<TriggerEvent> unique;
  unique.reserve(events.size());
  for (TriggerEvent& ev : events) {
    // The fingerprint starts with the kind, so a clash is between events of one kind, such as two
    // core hogs of the same name; the first stays.
    bool seen = std::any_of(unique.begin(), unique.end(),
                            [&](const TriggerEvent& u) { return u.fingerprint == ev.fingerprint; });
    if (!seen) unique.push_back(std::move(ev));
  }
  return unique;
}

// ------------------------------------------------------------ watching

namespace {

// The time of the first sample of the run of "high" samples that reaches the
// newest sample at or before `now`; none when the newest is not high.
template <class High>
std::optional<double> run_start(const Ring& ring, double now, High high) {
  // As in run_length(), a low sample clears the start, but the moment itself is returned, as the
  // caller needs it to place the window before the rise.
  std::optional<double> start;
  for (const CompactSample& s : ring) {
    if (s.ts > now) continue;
    if (!high(s)) start.reset();
    else if (!start) start = s.ts;
  }
  return start;
}

std::string percent_text(double v) { return fixed(v, 0) + " %"; }

}  // namespace

std::vector<Watch> watching(const Ring& ring, const MemoryTracker& tracker,
                            std::optional<double> now_opt) {
  std::vector<Watch> out;
  std::size_t newest = ring.size();
  while (newest > 0 && now_opt && ring[newest - 1].ts > *now_opt) --newest;
  if (newest == 0) return out;
  const CompactSample& subject = ring[newest - 1];
  const double now = now_opt ? *now_opt : subject.ts;
  const CompactProcess* top = subject.processes.empty() ? nullptr : &subject.processes.front();
  const std::string top_name = top ? lower(top->name.view()) : std::string();

  // The watch added, or null when the hold is complete (the trigger decides).
  auto add = [&](std::string kind, std::string fingerprint, std::string what, double value,
                 double held, double needs, const CompactProcess* p) -> Watch* {
    if (held >= needs) return nullptr;
    Watch w;
    w.kind = std::move(kind);
    w.fingerprint = std::move(fingerprint);
    w.what = std::move(what);
    w.value = value;
    w.held_s = std::max(held, 0.0);
    w.needs_s = needs;
    if (p) {
      w.pid = p->pid;
      w.process = p->name.str();
    }
    out.push_back(std::move(w));
    // Points into `out`, so it holds only until the next add.
    return &out.back();
  };
  // Named after the top process in lower case, as the trigger's event is.
  auto add_top = [&](const std::string& kind, std::string what, double value, double held,
                     double needs) {
    if (Watch* w = add(kind, kind + ":" + top_name, std::move(what), value, held, needs, top);
        w && top)
      w->process = top_name;
  };

  struct Measure {
    Attr attr;
    const char* spike;
    const char* sustain;
    const char* label;
  };
  static constexpr Measure measures[] = {
      {&CompactSample::cpu, "cpu_spike", "cpu_sustain", "CPU"},
      {&CompactSample::ram_percent, "ram_spike", "ram_sustain", "RAM"},
      {&CompactSample::disk_util, "disk_spike", "disk_sustain", "Disk busy"},
  };
  for (const Measure& m : measures) {
    const double value = subject.*m.attr;
    if (value < SPIKE_MIN) continue;
    const std::string what = std::string(m.label) + " " + percent_text(value);
    // A spike: high after a rise over the level before, for as long as the
    // hold window's share of high samples needs, or for the grace time when
    // a CPU-hot top process holds it back.
    const auto start =
        run_start(ring, now, [&](const CompactSample& s) { return s.*m.attr >= SPIKE_MIN; });
    if (start) {
      const auto space = scratch();
      // The history ends where the run starts, not a fixed hold before now as in spike_test(),
      // since the run may be much younger.
      auto& before = space->hist;
      for (const CompactSample& s : ring)
        if (s.ts >= *start - SPIKE_LOOKBACK_S && s.ts < *start) before.push_back(s.*m.attr);
      const double held = subject.ts - *start;
      // Based on the share of high samples that is enough for spike_test(), not on the full hold.
      double needs = SPIKE_HOLD_S * SPIKE_HOLD_COVERAGE;
      if (top && top->cpu >= SPIKE_MIN) {
        const double heat = process_hot_seconds(ring, top->pid, now, SPIKE_MIN);
        // Adds the time the process still lacks: with a hold of 60 s, held at 40 and heat at 25,
        // needs becomes 40 + 60 - 25 = 75, so 35 s remain.
        if (heat < SPIKE_HOLD_S) needs = std::max(needs, held + SPIKE_HOLD_S - heat);
      }
      // The emptiness test must come first, as upper_median() reads an element.
      if (!before.empty() && value >= upper_median(before) + SPIKE_DELTA)
        add_top(m.spike, what, value, held, needs);
    }
    // A sustained load: at the sustain level for its whole window.
    if (value >= SUSTAIN_LEVEL)
      add_top(m.sustain, what, value, elevated(ring, m.attr, SUSTAIN_LEVEL, now), SUSTAIN_SECONDS);
  }

  // A process on one core: the longest stretch up to now, without a gap in
  // the listing, over which it averaged the core hog's level.
  for (const CompactProcess& p : subject.processes) {
    if (p.cpu < CORE_HOG_CPU / 2) continue;
    // -1 marks an average that never reached the level; 0 is a valid result for a stretch of one
    // sample.
    double sum = 0.0, held = -1.0;
    std::size_t n = 0;
    walk_listed(ring, newest, p.pid, [&](const CompactSample& s, double cpu) {
      sum += cpu;
      ++n;
      // The mean is taken anew at each step back and a later success overwrites held, so dips
      // inside are bridged. For a level of 90, readings of 100, 60 and 120 give 100, 80 and 93.3:
      // the third step counts.
      if (sum / static_cast<double>(n) >= CORE_HOG_CPU) held = subject.ts - s.ts;
      return subject.ts - s.ts < CORE_HOG_SECONDS;
    });
    if (held < 0) continue;
    add("core_hog", "core_hog:" + lower(p.name.view()),
        p.name.str() + " at " + percent_text(p.cpu) + " of one core", p.cpu, held,
        CORE_HOG_SECONDS, &p);
  }

  // A process's memory: rows at the hog floor up to now; an older row below
  // it keeps the trigger back until that row is forgotten.
  const std::int64_t floor = std::max(
      MEM_HOG_BYTES,
      static_cast<std::int64_t>(MEM_HOG_RAM_FRAC * static_cast<double>(subject.ram_total_bytes)));
  for (const MemoryTracker::Entry& e : tracker.history()) {
    // The last row must carry the subject's own time: a process absent from that sample, or a
    // tracker not yet updated with it, gives no watch.
    if (e.rows.empty() || e.rows.back().ts != subject.ts || e.rows.back().rss < floor) continue;
    std::size_t first = e.rows.size();
    while (first > 0 && e.rows[first - 1].rss >= floor) --first;
    // first is a valid index here, because the last row was at the floor or above.
    const double start = e.rows[first].ts;
    double needs = MEM_HOG_SECONDS;
    // The low row before the run blocks the trigger until it expires 30 s past the hold. With a
    // hold of 600 s, a low row at 100 and a start at 101, needs is 100 + 630 - 101 = 629.
    if (first > 0) needs = std::max(needs, e.rows[first - 1].ts + MEM_HOG_SECONDS + 30.0 - start);
    const MemoryTracker::Row& last = e.rows.back();
    const CompactProcess* listed = nullptr;
    for (const CompactProcess& p : subject.processes)
      if (p.pid == e.pid) listed = &p;
    if (Watch* w = add("memory_hold", "memory_hold:" + lower(last.name.view()),
                       last.name.str() + " holding " +
                           fixed(static_cast<double>(last.rss) / 1073741824.0, 1) + " GB",
                       static_cast<double>(last.rss), subject.ts - start, needs, listed);
        w && !listed) {
      w->pid = e.pid;
      w->process = last.name.str();
    }
  }

  // A slow machine while the user is at it.
  const double slow_held = run_length(ring, now, [](const CompactSample& s) {
    return s.idle_seconds <= SLOW_IDLE_MAX && s.cpu >= SLOW_CPU && s.disk_util >= SLOW_DISK_UTIL;
  });
  // run_length() gives 0 both for no run and for a run that began with the subject, so the subject
  // is tested itself.
  if (subject.idle_seconds <= SLOW_IDLE_MAX && subject.cpu >= SLOW_CPU &&
      subject.disk_util >= SLOW_DISK_UTIL)
    add_top("slow", "CPU and disk busy while you use the machine", subject.cpu, slow_held,
            SLOW_SECONDS);

  // Nearest to a card first; the first of each fingerprint.
  std::stable_sort(out.begin(), out.end(), [](const Watch& a, const Watch& b) {
    // Compares the time still missing: 50 of 60 s held goes before 100 of 300 s.
    return a.needs_s - a.held_s < b.needs_s - b.held_s;
  });
  std::vector<Watch> unique;
  for (Watch& w : out)
    if (std::none_of(unique.begin(), unique.end(),
                     [&](const Watch& u) { return u.fingerprint == w.fingerprint; }))
      unique.push_back(std::move(w));
  return unique;
}

namespace {

template <class S>
bool heartbeat_gate(const Ring& ring, const MemoryTracker& tracker, const S* sample,
                    std::optional<double> now_opt) {
  if (!sample) return false;
  // A nearly full disk is enough by itself, without any history.
  if (sample->disk_percent >= DISK_FULL_PERCENT) return true;
  double now = now_opt ? *now_opt : sample->ts;
  if (elevated(ring, &CompactSample::cpu, HIGH_CPU, now) >= 60.0) {
    // Long high load passes when no process is listed or the top one has been hot for 60 s too;
    // otherwise the full detection decides.
    if (sample->processes.empty()) return true;
    if (process_hot_seconds(ring, sample->processes.front().pid, now, SPIKE_MIN) >= 60.0)
      return true;
  }
  return !detect_triggers(ring, tracker, now).empty();
}

}  // namespace

bool should_run_heartbeat(const Ring& ring, const MemoryTracker& tracker, const Sample* sample,
                          std::optional<double> now) {
  return heartbeat_gate(ring, tracker, sample, now);
}

bool should_run_heartbeat(const Ring& ring, const MemoryTracker& tracker,
                          const CompactSample* sample, std::optional<double> now) {
  return heartbeat_gate(ring, tracker, sample, now);
}

bool should_run_heartbeat(const Ring& ring, const MemoryTracker& tracker,
                          const std::optional<Sample>& sample, std::optional<double> now) {
  // An empty optional becomes a null pointer, which the gate answers with false.
  return should_run_heartbeat(ring, tracker, sample ? &*sample : nullptr, now);
}

json::object load_trend(const Ring& ring, std::optional<double> now) {
  json::object out;
  // Each of the three is 0 when the newest sample up to `now` is below SPIKE_MIN.
  out["cpu_high_for_s"] = py_round(elevated(ring, &CompactSample::cpu, SPIKE_MIN, now), 1);
  out["ram_high_for_s"] = py_round(elevated(ring, &CompactSample::ram_percent, SPIKE_MIN, now), 1);
  out["disk_busy_for_s"] = py_round(elevated(ring, &CompactSample::disk_util, SPIKE_MIN, now), 1);
  if (ring.empty() || ring.back().processes.empty()) {
    out["top_process"] = nullptr;
  } else {
    const CompactProcess& top = ring.back().processes.front();
    json::object tp;
    tp["pid"] = top.pid;
    tp["name"] = top.name.view();
    tp["cpu"] = py_round(top.cpu, 1);
    tp["hot_for_s"] = py_round(process_hot_seconds(ring, top.pid, now, SPIKE_MIN), 1);
    out["top_process"] = std::move(tp);
  }
  out["grace_seconds"] = SPIKE_HOLD_S;
  out["note"] =
      "Do not warn while high-for-s is below grace_seconds unless hung or the disk is "
      "critically full.";
  return out;
}

}  // namespace vexmoor::collector
