#include "vexmoor/agent/diagnosis.hpp"

#include <cstdint>
#include <set>
#include <string>

#include "vexmoor/actions/deny.hpp"
#include "vexmoor/actions/executor.hpp"
#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/text.hpp"
#include "vexmoor/collector/triggers.hpp"
#include "vexmoor/platform/words.hpp"

namespace vexmoor::agent {

namespace {

constexpr double DISK_FULL = 92.0;
constexpr double HOG_PROC_CPU = 50.0;
constexpr double HOG_MACHINE_CPU = 80.0;
constexpr double HOG_RAM_SHARE = 0.15;
constexpr double HOG_MACHINE_RAM = 85.0;
constexpr double DISK_BUSY = 70.0;
constexpr double DISK_BUSY_CPU = 50.0;
constexpr double GIB = 1073741824.0;

ProposedAction make_action(std::string_view id, json::object args, std::string_view reason,
                           Risk risk) {
  ProposedAction a;
  a.action_id = std::string(id);
  a.args = std::move(args);
  a.reason = std::string(reason);
  a.risk = risk;
  return a;
}

// With the start time of the process as it is now, read when the proposal is
// made: a fix pressed later never reaches another program on the same pid.
json::object pid_and_name(const ProcessSnap& p) {
  json::object args{{"pid", p.pid}, {"name", p.name}};
  actions::stamp_start_time(args);
  return args;
}

void blame(Diagnosis& d, const ProcessSnap* p) {
  if (!p) return;
  d.primary_process = p->name;
  d.primary_pid = p->pid;
}

Diagnosis make(std::string summary, Color severity, std::string root_cause, bool work) {
  Diagnosis d;
  d.summary = std::move(summary);
  d.severity = severity;
  d.root_cause = std::move(root_cause);
  d.is_likely_work = work;
  return d;
}

const ProcessSnap* first_unprotected(const Sample& s, const std::set<std::int64_t>& prot) {
  // The system's own processes (a desktop shell, init) are skipped by name
  // too, whatever pid the sample saw them under.
  for (const ProcessSnap& p : s.processes)
    if (!prot.count(p.pid) && !actions::is_system_process(p.name)) return &p;
  return nullptr;
}

std::string whole(double x) { return fixed(x, 0); }

}  // namespace

bool _looks_like_work(const ProcessSnap& proc) {
  std::string name = lower(proc.name);
  for (std::string_view hint : _WORK_HINTS)
    if (contains(name, hint)) return true;
  return false;
}

bool _burst_already_over(const Sample& sample, std::string_view trigger_kind) {
  for (const auto& [kind, field] : _SPIKE_ATTR)
    if (kind == trigger_kind) return sample.*field < collector::SPIKE_MIN;
  return false;
}

namespace {

// The rules, in the order they are tried; each names what it finds, or none.

// A process that stopped responding (every process is looked at: the
// protection applies when a fix runs).
std::optional<Diagnosis> hung_process(const Sample& s) {
  for (const ProcessSnap& p : s.processes) {
    if (!p.hung) continue;
    Diagnosis d = make(p.name + " is not responding.", Color::red,
                       p.name + " (pid " + std::to_string(p.pid) + ") looks frozen.", false);
    blame(d, &p);
    d.proposed_actions.push_back(
        make_action("quit_process", pid_and_name(p), "Quit the hung process.", Risk::quit));
    return d;
  }
  return std::nullopt;
}

std::optional<Diagnosis> disk_full(const Sample& s) {
  if (s.disk_percent < DISK_FULL) return std::nullopt;
  Diagnosis d = make("Disk is " + whole(s.disk_percent) + "% full.", Color::red,
                     "Free space is critically low.", false);
  d.proposed_actions.push_back(
      make_action("empty_recycle_bin", {},
                  "Recover space from " + std::string(platform::words().trash) + ".", Risk::soft));
  d.proposed_actions.push_back(
      make_action("clear_temp", {}, "Clear unlocked temp files.", Risk::soft));
  return d;
}

std::optional<Diagnosis> cpu_hog(const Sample& s, const ProcessSnap* top) {
  if (!top || top->cpu < HOG_PROC_CPU || s.cpu < HOG_MACHINE_CPU) return std::nullopt;
  bool work = _looks_like_work(*top);
  Diagnosis d = make(top->name + " is using " + whole(top->cpu) + "% CPU.",
                     work ? Color::yellow : Color::red,
                     top->name + " (pid " + std::to_string(top->pid) + ") is on top of the CPU.",
                     work);
  if (work) d.question_if_unsure = "Are you doing something heavy on purpose?";
  blame(d, top);
  if (!actions::is_system_process(top->name))
    d.proposed_actions.push_back(
      make_action("set_priority", pid_and_name(*top),
                  "Lower its priority so the rest of the machine can breathe.", Risk::soft));
  return d;
}

// One process on one core: on a machine with many cores the whole machine
// never reads busy, however long it runs.
std::optional<Diagnosis> core_hog(const collector::Ring* ring) {
  if (!ring) return std::nullopt;
  const std::set<std::int64_t> prot = actions::protected_pids();
  for (const collector::CoreHog& hog : collector::core_hogs(*ring)) {
    if (prot.count(hog.pid) || actions::is_system_process(hog.name)) continue;
    ProcessSnap p;
    p.pid = hog.pid;
    p.name = hog.name;
    p.cpu = hog.cpu;
    bool work = _looks_like_work(p);
    Diagnosis d = make(collector::core_hog_detail(hog.name), work ? Color::yellow : Color::red,
                       hog.name + " (pid " + std::to_string(hog.pid) + ") averaged " +
                           whole(hog.cpu) + "% of one core for " +
                           whole(collector::CORE_HOG_SECONDS / 60.0) + " minutes.",
                       work);
    if (work) d.question_if_unsure = "Are you doing something heavy on purpose?";
    blame(d, &p);
    d.proposed_actions.push_back(
        make_action("set_priority", pid_and_name(p),
                    "Lower its priority so the rest of the machine can breathe.", Risk::soft));
    return d;
  }
  return std::nullopt;
}

std::optional<Diagnosis> memory_hog(const Sample& s, const ProcessSnap* top) {
  if (!top ||
      top->rss < static_cast<std::int64_t>(static_cast<double>(s.ram_total_bytes) * HOG_RAM_SHARE) ||
      s.ram_percent < HOG_MACHINE_RAM)
    return std::nullopt;
  Diagnosis d = make(
      top->name + " is holding " + fixed(static_cast<double>(top->rss) / GIB, 1) + " GB of RAM.",
      Color::yellow, top->name + " (pid " + std::to_string(top->pid) + ") is the memory hog.",
      _looks_like_work(*top));
  d.question_if_unsure = "Is that app supposed to be this large right now?";
  blame(d, top);
  if (!actions::is_system_process(top->name))
    d.proposed_actions.push_back(
        make_action("quit_process", pid_and_name(*top), "Quit it to reclaim memory.", Risk::quit));
  return d;
}

std::optional<Diagnosis> busy_disk(const Sample& s, const ProcessSnap* top,
                                   const std::string& detail) {
  if (s.disk_util < DISK_BUSY || s.cpu < DISK_BUSY_CPU) return std::nullopt;
  Diagnosis d = make("Disk and CPU are both busy.", Color::yellow,
                     detail.empty() ? "The machine is struggling to keep up." : detail, true);
  d.question_if_unsure = "Are you copying files or waiting on an update?";
  blame(d, top);
  d.proposed_actions.push_back(make_action(
      "pause_wsearch", {}, "Indexing often chews disk in the background.", Risk::soft));
  return d;
}

std::optional<Diagnosis> ended_burst(const Sample& s, std::string_view trigger_kind,
                                     const ProcessSnap* top) {
  if (!_burst_already_over(s, trigger_kind)) return std::nullopt;
  Diagnosis d = make("Short burst already ended.", Color::green,
                     "Load jumped and dropped before it was worth a warning.", true);
  blame(d, top);
  return d;
}

// A trigger none of the rules above explains.
std::optional<Diagnosis> unexplained_trigger(std::string_view trigger_kind,
                                             const std::string& detail, const ProcessSnap* top) {
  if (trigger_kind.empty() || trigger_kind == "chat" || trigger_kind == "manual" ||
      trigger_kind == "heartbeat")
    return std::nullopt;
  Diagnosis d = make(detail.empty() ? "Something looked odd." : detail, Color::yellow,
                     detail.empty() ? std::string(trigger_kind) : detail, true);
  d.question_if_unsure = "Is this expected work?";
  blame(d, top);
  return d;
}

}  // namespace

Diagnosis local_diagnosis(const Sample* sample, std::string_view trigger_kind,
                          std::string_view trigger_detail, const collector::Ring* ring) {
  if (!sample)
    return make("No sample yet.", Color::green, "Collector has not produced a snapshot.", true);
  const Sample& s = *sample;
  if (auto d = hung_process(s)) return *d;
  if (auto d = disk_full(s)) return *d;
  const ProcessSnap* top = first_unprotected(s, actions::protected_pids());
  if (!top && !s.processes.empty()) top = &s.processes.front();
  if (auto d = cpu_hog(s, top)) return *d;
  if (auto d = core_hog(ring)) return *d;
  if (auto d = memory_hog(s, top)) return *d;
  const std::string detail(trigger_detail);
  if (auto d = busy_disk(s, top, detail)) return *d;
  if (auto d = ended_burst(s, trigger_kind, top)) return *d;
  if (auto d = unexplained_trigger(trigger_kind, detail, top)) return *d;
  // Names no process: nothing is to blame.
  return make("Nothing looks wrong.", Color::green, "CPU, RAM, and disk are in a usual range.",
              true);
}

namespace {

template <std::size_t N>
bool any_of(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words)
    if (contains(text, w)) return true;
  return false;
}

Diagnosis order(std::string summary, std::string root_cause, ProposedAction action) {
  Diagnosis d = make(std::move(summary), Color::yellow, std::move(root_cause), false);
  d.proposed_actions.push_back(std::move(action));
  return d;
}

constexpr std::string_view CHAT_REASON = "Clear chat order.";

}  // namespace

std::optional<Diagnosis> local_from_chat(std::string_view message, const Sample* sample) {
  const std::string text = lower(trim(message));
  if (text.empty()) return std::nullopt;

  const platform::PlatformWords& w = platform::words();
  const std::string trash(w.trash), indexer(w.indexer), updates(w.updates);
  if (any_of(text, std::array<std::string_view, 3>{"recycle", "trash", "bin"}))
    return order("Empty " + trash + " as asked.", "You asked to empty " + trash + ".",
                 make_action("empty_recycle_bin", {}, CHAT_REASON, Risk::soft));

  if (contains(text, "temp") &&
      any_of(text, std::array<std::string_view, 4>{"clear", "empty", "delete", "clean"}))
    return order("Clear temp files as asked.", "You asked to clear known temp files.",
                 make_action("clear_temp", {}, CHAT_REASON, Risk::soft));

  if (any_of(text, std::array<std::string_view, 3>{"wsearch", "indexer", "search index"}))
    return order("Pause " + std::string(w.indexer_short) + " as asked.",
                 "You asked to pause " + indexer + ".",
                 make_action("pause_wsearch", {}, CHAT_REASON, Risk::soft));

  if (contains(text, "update") &&
      any_of(text, std::array<std::string_view, 3>{"pause", "stop", "disable"}))
    return order("Pause " + updates + " as asked.", "You asked to pause " + updates + ".",
                 make_action("pause_windows_update", {}, CHAT_REASON, Risk::deep));

  // Only where the platform has a security product the board knows how to pause.
  if (!w.security_off_command.empty() &&
      any_of(text, std::array<std::string_view, 3>{"defender", "realtime monitoring",
                                                   "real-time monitoring"}) &&
      any_of(text, std::array<std::string_view, 4>{"disable", "stop", "off", "pause"}))
    return order("Turn off " + std::string(w.security_product_short) +
                     " real-time monitoring as asked.",
                 "You asked to disable " + std::string(w.security_product) +
                     " real-time monitoring.",
                 make_action("run_command", {{"command", w.security_off_command}}, CHAT_REASON,
                             Risk::deep));

  const ProcessSnap* top = sample ? first_unprotected(*sample, actions::protected_pids()) : nullptr;
  if (top && any_of(text, std::array<std::string_view, 3>{"kill ", "quit ", "terminate "})) {
    std::string stem = lower(top->name);
    stem = stem.substr(0, stem.find('.'));
    // An unnamed process (or one named ".x") is never the target of a typed
    // order, and the name must be a word of the message: "ed" is not in
    // "crashed".
    if (!stem.empty() && contains_word(text, stem)) {
      Diagnosis d = order("Quit " + top->name + " as asked.", "You asked to quit " + top->name + ".",
                          make_action("quit_process", pid_and_name(*top), CHAT_REASON, Risk::quit));
      blame(d, top);
      return d;
    }
  }
  return std::nullopt;
}

Color _color_for(const Diagnosis& diagnosis) {
  if (diagnosis.severity == Color::green) return Color::green;
  if (diagnosis.is_likely_work && diagnosis.question_if_unsure &&
      !diagnosis.question_if_unsure->empty())
    return Color::yellow;
  return diagnosis.severity;
}

Incident& apply_diagnosis(Incident& incident, const Diagnosis& diagnosis) {
  incident.diagnosis = diagnosis;
  incident.summary = diagnosis.summary;
  incident.severity = std::string(word(diagnosis.severity));
  incident.root_cause = diagnosis.root_cause;
  incident.is_likely_work = diagnosis.is_likely_work;
  incident.question_if_unsure = diagnosis.question_if_unsure;
  incident.proposed_actions = diagnosis.proposed_actions;
  // A model's proposals carry no start time of their own.
  for (ProposedAction& a : incident.proposed_actions) actions::stamp_start_time(a.args, true);
  incident.primary_process = diagnosis.primary_process;
  incident.primary_pid = diagnosis.primary_pid;
  incident.color = _color_for(diagnosis);
  if (diagnosis.severity == Color::green && diagnosis.proposed_actions.empty()) {
    incident.status = IncidentStatus::resolved;
    incident.color = Color::green;
  } else {
    incident.status = IncidentStatus::open;
  }
  return incident;
}

}  // namespace vexmoor::agent
