// The sampling loop: one sample a second from the collector into the ring,
// the memory tracker and the minute rollups, one "sample" message to the
// live clients, and the decisions to investigate (a trigger outside its
// cooldown, or a due heartbeat).
//
// Threads: the loop's state belongs to the event loop; the collector and the
// database are read on a worker thread. `latest` may be read anywhere.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>

#include "vexmoor/base/models.hpp"
#include "vexmoor/collector/baseline.hpp"
#include "vexmoor/collector/port.hpp"
#include "vexmoor/collector/triggers.hpp"
#include "vexmoor/runtime/board.hpp"
#include "vexmoor/runtime/guarded.hpp"
#include "vexmoor/runtime/hosts.hpp"
#include "vexmoor/runtime/ports.hpp"

namespace vexmoor {

namespace asio = boost::asio;

// How many of a sample's processes its live message carries (what the
// board view shows).
inline constexpr std::size_t LIVE_TOP_PROCESSES = 8;
// How old the set of protected process ids the process table is marked
// from may grow (the deny rules read it afresh before every action).
inline constexpr double PROTECTED_REFRESH_S = 10.0;

class SamplingLoop {
 public:
  // Outside packaged runs, the wait before the first tick unless one is given.
  static constexpr double FIRST_TICK_DELAY_S = 0.2;

  SamplingLoop(SamplingHost& host, std::shared_ptr<collector::Collector> source, Clock clock,
               std::optional<double> first_tick_delay_s);

  // The paced loop, until a terminal cancellation.
  asio::awaitable<void> run();
  // One tick of the loop, without the pacing.
  asio::awaitable<void> tick();
  void maybe_trigger(const Sample& sample);
  // What the board watches at `ts`: the filling holds, without those whose
  // problem is cooling down or silenced in `db`.
  asio::awaitable<std::vector<Watch>> watched(double ts, std::shared_ptr<Store> db);
  void maybe_heartbeat(const Settings& settings);

  bool running() const { return *running_; }
  void mark_running() {
    *running_ = true;
    stop_requested_ = false;
  }
  // The loop ends at its next turn (with or without a cancellation).
  void request_stop() { stop_requested_ = true; }

  std::optional<Sample> latest() const { return latest_.get(); }
  // What the last tick watched and the open cards it found exited.
  BoardSeen seen() const { return seen_.get(); }
  const collector::Ring& ring() const { return ring_; }
  const collector::MemoryTracker& tracker() const { return tracker_; }
  // Fingerprint -> sample time at which its last automatic investigation
  // started.
  const std::map<std::string, double>& cooldowns() const { return cooldowns_; }
  // Every problem counts as new at its next detection.
  void forget_cooldowns() { cooldowns_.clear(); }
  // When the last heartbeat decision was taken (clock time).
  double heartbeat_at() const { return hb_at_; }

 private:
  SamplingHost& host_;
  std::shared_ptr<collector::Collector> source_;
  Clock clock_;
  std::optional<double> first_tick_delay_s_;
  collector::Ring ring_;
  collector::MemoryTracker tracker_;
  collector::RollupBuffer rollup_;
  std::map<std::string, double> cooldowns_;
  double hb_at_ = 0.0;
  Guarded<std::optional<Sample>> latest_;
  Guarded<BoardSeen> seen_;
  // The ids no fix may touch, read again every PROTECTED_REFRESH_S on the
  // worker that takes the sample (ticks never overlap).
  std::set<std::int64_t> protected_pids_;
  double protected_at_ = 0.0;
  // Shared with the loop's coroutine, which clears it however it ends.
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> stop_requested_{false};
  // The allocator's free pages went back to the system once the ring was
  // full (what the ring's filling left behind).
  bool heap_released_ = false;
};

}  // namespace vexmoor
