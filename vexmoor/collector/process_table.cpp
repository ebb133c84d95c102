/*
 * Turns successive stat readings into a ranked process list with CPU percentages. A tick merges
 * the ascending ids with the states of the tick before: a known id moves its state into the new
 * vector, others start blank, and a live reading also adds a candidate. Ranking swaps the two
 * vectors, which makes the indices stored in the candidates valid, sorts just the entries asked
 * for and resolves long names and owners for those alone.
 */
#include "vexmoor/collector/process_table.hpp"

#include <algorithm>
#include <cstring>

namespace vexmoor::collector {

namespace {
constexpr std::size_t kCommLen = 15;  // TASK_COMM_LEN - 1
}

ProcessTable::ProcessTable(long clk_tck, long page_size)
    : clk_tck_(clk_tck > 0 ? clk_tck : 100), page_size_(page_size > 0 ? page_size : 4096) {
  states_.reserve(1024);
  next_.reserve(1024);
  cands_.reserve(1024);
}

void ProcessTable::begin(double mono_now) {
  now_ = mono_now;
  next_.clear();
  cands_.clear();
  cursor_ = 0;
}

void ProcessTable::observe(std::int64_t pid, const procfs::PidStat* st) {
  while (cursor_ < states_.size() && states_[cursor_].pid < pid) ++cursor_;  // not enumerated
  // Both sides ascend, so one forward cursor finds a match; an id out of order would already have
  // been passed and would start without a baseline.
  bool cached = cursor_ < states_.size() && states_[cursor_].pid == pid;
  next_.push_back(cached ? std::move(states_[cursor_]) : State{});
  State& s = next_.back();
  s.pid = pid;
  if (!st) return;  // vanished or refused: skipped, state kept
  // Zombie and dead tasks keep their state but are not ranked.
  if (st->state == 'Z' || st->state == 'X' || st->state == 'x') return;
  std::uint64_t ticks = st->utime + st->stime;
  double cpu = 0.0;
  // The first reading sets a baseline and counts as 0 %; a rate needs a second one.
  if (!s.have || s.starttime != st->starttime) {
    if (s.have) {  // a new process under a reused id
      s.long_name.clear();
      s.long_resolved = false;
      s.owner = {};
      s.owner_resolved = false;
    }
    s.have = true;
    s.starttime = st->starttime;
  } else if (double dt = now_ - s.at; dt > 0 && ticks >= s.ticks) {
    // 100 % is one full core: 50 ticks at 100 per second over 2 s give 25, and a process with
    // several threads may pass 100.
    cpu = static_cast<double>(ticks - s.ticks) / static_cast<double>(clk_tck_) / dt * 100.0;
  }
  s.ticks = ticks;
  s.at = now_;
  Candidate c{};
  c.pid = pid;
  c.cpu = cpu;
  c.rss = st->rss_pages > 0 ? st->rss_pages * page_size_ : 0;
  c.order = static_cast<std::uint32_t>(cands_.size());
  c.state = static_cast<std::uint32_t>(next_.size() - 1);
  c.status = st->state;
  c.comm_len = static_cast<std::uint8_t>(std::min(st->comm.size(), sizeof c.comm));
  std::memcpy(c.comm, st->comm.data(), c.comm_len);
  cands_.push_back(c);
}

std::vector<ProcessSnap> ProcessTable::top(std::size_t n, const std::vector<std::int64_t>& hung,
                                           const CmdlineReader& cmdline,
                                           const OwnerReader& owner) {
  states_.swap(next_);
  std::size_t keep = std::min(cands_.size(), n);
  std::partial_sort(cands_.begin(), cands_.begin() + static_cast<std::ptrdiff_t>(keep),
                    cands_.end(), [](const Candidate& a, const Candidate& b) {
                      if (a.cpu != b.cpu) return a.cpu > b.cpu;
                      if (a.rss != b.rss) return a.rss > b.rss;
                      return a.order < b.order;
                    });
  std::vector<ProcessSnap> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const Candidate& c = cands_[i];
    State& st = states_[c.state];
    std::string_view comm(c.comm, c.comm_len);
    ProcessSnap p;
    p.pid = c.pid;
    if (comm.size() >= kCommLen && cmdline) {
      if (!st.long_resolved) {
        // Marked before the read, so a command line that yields nothing is not asked for again
        // while this state lives.
        st.long_resolved = true;
        std::string_view base = procfs::cmdline_basename(cmdline(c.pid));
        // Taken only as an extension of the comm: "gnome-terminal-" grows to
        // "gnome-terminal-server", while an unrelated program name leaves the comm in place.
        if (base.size() > comm.size() && base.starts_with(comm)) st.long_name = std::string(base);
      }
    }
    if (!st.long_name.empty()) p.name = st.long_name;
    else p.name = std::string(comm);
    if (p.name.empty()) p.name.assign(1, '?');
    if (owner && !st.owner_resolved) {
      st.owner_resolved = true;
      st.owner = owner(c.pid);
    }
    p.user = st.owner.user;
    p.command = st.owner.command;
    p.cpu = c.cpu;
    p.rss = c.rss;
    p.status = std::string(procfs::status_word(c.status));
    p.hung = std::find(hung.begin(), hung.end(), c.pid) != hung.end();
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vexmoor::collector
