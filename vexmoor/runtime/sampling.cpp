#include "vexmoor/runtime/sampling.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "vexmoor/actions/deny.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/platform/heap.hpp"
#include "vexmoor/runtime/board.hpp"
#include "vexmoor/base/on_worker.hpp"
#include "vexmoor/runtime/cards.hpp"
#include "vexmoor/runtime/live_hub.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

SamplingLoop::SamplingLoop(SamplingHost& host, std::shared_ptr<collector::Collector> source,
                           Clock clock, std::optional<double> first_tick_delay_s)
    : host_(host),
      source_(std::move(source)),
      clock_(std::move(clock)),
      first_tick_delay_s_(first_tick_delay_s),
      rollup_(config::ROLLUP_SECONDS) {
  hb_at_ = clock_();
}

asio::awaitable<void> SamplingLoop::run() {
  struct Ended {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Ended() { *flag = false; }
  } ended{running_};
  // Only a terminal cancellation (stop) ends the loop.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer pace(co_await asio::this_coro::executor);
  auto cancelled = [&]() -> asio::awaitable<bool> {
    auto st = co_await asio::this_coro::cancellation_state;
    co_return stop_requested_ || st.cancelled() != asio::cancellation_type::none;
  };
  // The collector took its first CPU reading when it was made: a short wait
  // gives the first sample a real CPU interval and still reaches a page
  // that connected right after start.
  double delay = first_tick_delay_s_.value_or(config::FROZEN ? 2.0 : FIRST_TICK_DELAY_S);
  if (delay > 0) {
    pace.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(delay)));
    co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  while (!co_await cancelled()) {
    auto started = std::chrono::steady_clock::now();
    double sleep_s = config::SAMPLE_INTERVAL_S;
    try {
      co_await tick();
      double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      sleep_s = std::max(config::SAMPLE_INTERVAL_S - took, 0.05);
    } catch (...) {
      // A failing tick costs that tick only; the next one follows a second
      // later.
      sleep_s = config::SAMPLE_INTERVAL_S;
    }
    if (co_await cancelled()) break;
    pace.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(sleep_s)));
    co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> SamplingLoop::tick() {
  host_.poll_session_lock();
  // Named lambdas only: GCC 12 destroys a closure temporary inside a co_await
  // expression twice.
  // The database reads the tick needs ride along with the sample read, so
  // the loop itself never waits on SQLite.
  struct Reads {
    Sample sample;
    std::vector<Incident> open;
    Settings settings;
    std::vector<ExitedCard> exited;
    std::set<std::int64_t> protected_pids;
    double protected_at = 0.0;
  };
  auto src = source_;
  auto db_now = host_.store();
  const bool release_heap = !heap_released_ && ring_.size() == ring_.capacity();
  heap_released_ = heap_released_ || release_heap;
  // The worker gets its own copy of the protected-pid cache and hands it
  // back: two ticks may overlap on the workers (a direct tick beside the
  // running loop), and only the loop thread writes the members.
  auto take = [src, db_now, release_heap, cached = protected_pids_,
               cached_at = protected_at_] {
    if (release_heap) platform::release_free_heap();
    Reads r;
    r.sample = src->take();
    // The process table shows which rows no fix may touch, and why.
    const double mono = std::chrono::duration<double>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    if (cached.empty() || mono - cached_at >= PROTECTED_REFRESH_S) {
      r.protected_pids = actions::protected_pids();
      r.protected_at = mono;
    } else {
      r.protected_pids = cached;
      r.protected_at = cached_at;
    }
    actions::mark_protected(r.sample.processes, r.protected_pids);
    r.open = db_now->open_incidents();
    r.settings = db_now->get_settings();
    r.exited = exited_cards(r.open);
    return r;
  };
  Reads reads = co_await on_worker(host_.workers(), take);
  protected_pids_ = std::move(reads.protected_pids);
  protected_at_ = reads.protected_at;
  Sample& sample = reads.sample;
  latest_.set(sample);
  // The ring drops its oldest entry itself; the tracker's rows share the
  // names the ring interned.
  ring_.push_back(sample);
  tracker_.update(ring_.back());
  {
    BoardSeen seen;
    seen.watching = co_await watched(sample.ts, db_now);
    seen.exited = std::move(reads.exited);
    seen_.set(std::move(seen));
  }

  if (auto minute = rollup_.add(sample); minute && host_.signed_in()) {
    auto db = host_.store();
    auto insert = [db, m = std::move(*minute)] { db->insert_rollup(m); };
    co_await on_worker(host_.workers(), insert);
  }

  // The gauges are the machine's; the colour and the line come from each
  // connected user's own cards.
  const json::value gauges = to_json(gauges_from_sample(&sample));
  // The top of the process list rides along, so the page never asks for the
  // board once a second.
  const BoardSeen seen_now = seen_.get();
  json::array top;
  for (std::size_t i = 0; i < sample.processes.size() && i < LIVE_TOP_PROCESSES; ++i)
    top.push_back(to_json(sample.processes[i]));
  auto message = [&](const std::string& uid) {
    std::shared_ptr<Store> db = uid.empty() ? db_now : host_.open_user_store(uid);
    std::vector<Incident> theirs;
    if (db && db != db_now) theirs = open_cards(*db);
    const std::vector<Incident>& open = db == db_now ? reads.open : theirs;
    json::object msg;
    msg["type"] = "sample";
    msg["gauges"] = gauges;
    msg["color"] = word(board_color(open));
    msg["whats_wrong"] = board_line(open);
    const Incident* line = line_card(open);
    msg["line_incident_id"] = line ? json::value(line->id) : json::value(nullptr);
    msg["watching"] = to_json(watches_for(seen_now.watching, open));
    msg["exited"] = to_json(exited_for(seen_now.exited, open));
    msg["ts"] = sample.ts;
    msg["processes"] = top;
    msg["processes_ts"] = sample.processes_ts > 0 ? sample.processes_ts : sample.ts;
    return msg;
  };
  host_.live().broadcast_each(message);

  if (!host_.investigating()) {
    maybe_trigger(sample);
    maybe_heartbeat(reads.settings);
  }
}

asio::awaitable<std::vector<Watch>> SamplingLoop::watched(double ts, std::shared_ptr<Store> db) {
  std::vector<Watch> all = collector::watching(ring_, tracker_, ts);
  // A problem in its cooldown opens no card when its hold completes.
  std::erase_if(all, [&](const Watch& w) {
    auto it = cooldowns_.find(w.fingerprint);
    return it != cooldowns_.end() && ts - it->second < config::INVESTIGATION_COOLDOWN_S;
  });
  if (all.empty()) co_return all;
  // Nor one the user silenced: the rules and mutes are read only while
  // something is watched.
  auto read = [db, ts] { return std::pair(db->list_rules(), db->active_mutes(ts)); };
  auto said = co_await on_worker(host_.workers(), read);
  std::erase_if(all, [&](const Watch& w) {
    return is_silenced(w.fingerprint, said.first, said.second, ts).has_value();
  });
  co_return all;
}

void SamplingLoop::maybe_trigger(const Sample& sample) {
  auto events = collector::detect_triggers(ring_, tracker_, sample.ts);
  if (events.empty()) return;
  auto db = host_.store();
  std::vector<Rule> rules = db->list_rules();
  std::vector<Mute> mutes = db->active_mutes(sample.ts);
  for (const auto& ev : events) {
    if (is_silenced(ev.fingerprint, rules, mutes, sample.ts)) continue;
    auto it = cooldowns_.find(ev.fingerprint);
    double last = it == cooldowns_.end() ? 0.0 : it->second;
    if (sample.ts - last < config::INVESTIGATION_COOLDOWN_S) continue;
    if (!host_.signed_in()) continue;  // nobody signed in: cooldown untouched
    cooldowns_[ev.fingerprint] = sample.ts;
    InvestigateArgs args;
    args.source = "trigger";
    args.trigger_kind = ev.kind;
    args.trigger_detail = ev.detail;
    args.fingerprint = ev.fingerprint;
    host_.investigate_unattended("invest-" + ev.kind, std::move(args));
    return;  // at most one investigation per tick
  }
}

void SamplingLoop::maybe_heartbeat(const Settings& settings) {
  std::int64_t interval = settings.heartbeat_seconds;
  if (interval == 0) interval = config::HEARTBEAT_SECONDS;
  double now = clock_();
  if (now - hb_at_ < static_cast<double>(interval)) return;
  hb_at_ = now;
  std::optional<Sample> last = latest();
  if (!collector::should_run_heartbeat(ring_, tracker_, last)) return;
  if (!host_.signed_in()) return;
  InvestigateArgs args;
  args.source = "heartbeat";
  args.trigger_kind = "heartbeat";
  args.trigger_detail = "Periodic health check";
  args.fingerprint = "heartbeat";
  host_.investigate_unattended("invest-heartbeat", std::move(args));
}

}  // namespace vexmoor
