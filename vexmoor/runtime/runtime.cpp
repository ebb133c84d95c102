#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/base/models.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vexmoor/runtime/board.hpp"
#include "vexmoor/collector/factory.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/runtime/session_lock.hpp"
#include "vexmoor/store/user_db.hpp"

namespace vexmoor {

namespace {


const observability::Logger& log() {
  static const observability::Logger l = observability::get_logger("runtime");
  return l;
}

constexpr std::size_t STARTED_TASKS_KEPT = 64;

}  // namespace

// One live client: its transport, its outgoing queue and the watchdog that
// bounds each send.
struct Runtime::LiveClient {
  explicit LiveClient(std::shared_ptr<LiveSocket> s, asio::io_context& loop)
      : sock(std::move(s)), watchdog(loop) {}
  std::shared_ptr<LiveSocket> sock;
  std::deque<std::shared_ptr<const std::string>> queue;
  bool writing = false;
  bool dead = false;
  std::uint64_t send_seq = 0;  // which send the watchdog is armed for
  asio::steady_timer watchdog;
};

Runtime::Runtime(asio::io_context& loop, asio::any_io_executor workers,
                 std::shared_ptr<Store> store, RuntimeOptions options)
    : rollup(config::ROLLUP_SECONDS),
      loop_(loop),
      workers_(std::move(workers)),
      options_(std::move(options)),
      store_(store),
      _boot_store(store) {
  if (!store) throw std::invalid_argument("Runtime needs a database");
  if (options_.data_dir && !options_.data_dir->empty()) _data_dir = options_.data_dir;
  collector = options_.collector ? options_.collector
                                 : std::shared_ptr<collector::Collector>(
                                       collector::default_collector());
  _session_locked = options_.session_locked ? options_.session_locked
                                            : std::function<bool()>(workstation_is_locked);
  _hb_at = unix_now();
  done_timer_ = std::make_unique<asio::steady_timer>(loop_);
  _attach_hook(store);
  _init_investigator();
}

Runtime::~Runtime() {
  *alive_ = false;
  if (auto s = store()) s->set_activity_hook({});
}

// ---------------------------------------------------------------- lifecycle

void Runtime::remember_loop() {
  if (loop_.get_executor().running_in_this_thread()) _aio = true;
}

void Runtime::start() {
  _aio = true;
  if (_task_running) return;
  _task_running = true;
  stopping_ = false;
  started_tasks_.with([](auto& v) {
    v.push_back("health-loop");
    if (v.size() > STARTED_TASKS_KEPT) v.erase(v.begin());
  });
  std::weak_ptr<bool> alive = alive_;
  asio::co_spawn(loop_, _loop(),
                 asio::bind_cancellation_slot(stop_signal_.slot(),
                                              [this, alive](std::exception_ptr) {
                                                if (alive.expired()) return;
                                                _task_running = false;
                                                done_timer_->cancel();
                                              }));
}

asio::awaitable<void> Runtime::stop() {
  if (!_task_running) co_return;
  stopping_ = true;
  stop_signal_.emit(asio::cancellation_type::terminal);
  while (_task_running) {
    done_timer_->expires_after(std::chrono::seconds(1));
    co_await done_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Runtime::_loop() {
  // Only a terminal cancellation (stop) ends the loop.
  co_await asio::this_coro::reset_cancellation_state(
      asio::enable_terminal_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer pace(loop_);
  auto cancelled = [&]() -> asio::awaitable<bool> {
    auto st = co_await asio::this_coro::cancellation_state;
    co_return stopping_ || st.cancelled() != asio::cancellation_type::none;
  };
  double delay = options_.first_tick_delay_s.value_or(config::FROZEN ? 2.0 : 0.0);
  if (delay > 0) {
    pace.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(delay)));
    co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  while (!co_await cancelled()) {
    auto started = std::chrono::steady_clock::now();
    double sleep_s = config::SAMPLE_INTERVAL_S;
    try {
      co_await _tick();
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

asio::awaitable<void> Runtime::_tick() {
  poll_session_lock();
  // Named lambdas only: GCC 12 destroys a closure temporary inside a co_await
  // expression twice.
  // The database reads the tick needs ride along with the sample read, so
  // the loop itself never waits on SQLite.
  struct Reads {
    Sample sample;
    std::vector<Incident> open;
    Settings settings;
  };
  auto src = collector;
  auto db_now = store();
  auto take = [src, db_now] {
    Reads r;
    r.sample = src->take();
    r.open = db_now->open_incidents();
    r.settings = db_now->get_settings();
    return r;
  };
  Reads reads = co_await on_worker(take);
  Sample& sample = reads.sample;
  latest_.set(sample);
  ring.push_back(sample);
  while (ring.size() > collector::RING_MAX) ring.pop_front();
  tracker.update(sample);

  if (auto minute = rollup.add(sample); minute && !current_uid.get().empty()) {
    auto db = store();
    json::object m = std::move(*minute);
    auto insert = [db, m] {
      auto num = [&](const char* k) {
        const json::value* v = m.if_contains(k);
        if (!v) return 0.0;
        if (v->is_double()) return v->get_double();
        if (v->is_int64()) return static_cast<double>(v->get_int64());
        if (v->is_uint64()) return static_cast<double>(v->get_uint64());
        return 0.0;
      };
      json::array top;
      if (const json::value* t = m.if_contains("top"); t && t->is_array()) top = t->get_array();
      db->insert_rollup(num("ts"), num("cpu"), num("ram_percent"), num("ram_used"),
                        num("disk_percent"), num("disk_read_bps"), num("disk_write_bps"),
                        num("disk_util"), top);
    };
    co_await on_worker(insert);
  }

  json::object msg;
  msg["type"] = "sample";
  msg["gauges"] = to_json(gauges_from_sample(&sample));
  msg["color"] = word(board_color(reads.open));
  msg["whats_wrong"] = board_line(reads.open);
  msg["ts"] = sample.ts;
  broadcast(msg);

  if (!investigating) {
    _maybe_trigger(sample);
    _maybe_heartbeat(reads.settings);
  }
}

// ---------------------------------------------------------------- decisions

void Runtime::_maybe_trigger(const Sample& sample) {
  auto events = collector::detect_triggers(ring, tracker, sample.ts);
  if (events.empty()) return;
  auto db = store();
  std::vector<Rule> rules = db->list_rules();
  std::vector<Mute> mutes = db->active_mutes(sample.ts);
  for (const auto& ev : events) {
    if (is_silenced(ev.fingerprint, rules, mutes, sample.ts)) continue;
    auto it = _cooldowns.find(ev.fingerprint);
    double last = it == _cooldowns.end() ? 0.0 : it->second;
    if (sample.ts - last < config::INVESTIGATION_COOLDOWN_S) continue;
    if (current_uid.get().empty()) continue;  // nobody signed in: cooldown untouched
    _cooldowns[ev.fingerprint] = sample.ts;
    InvestigateArgs args;
    args.source = "trigger";
    args.trigger_kind = ev.kind;
    args.trigger_detail = ev.detail;
    args.fingerprint = ev.fingerprint;
    _spawn("invest-" + ev.kind, _unattended_investigate(std::move(args)));
    return;  // at most one investigation per tick
  }
}

void Runtime::_maybe_heartbeat(const Settings& settings) {
  std::int64_t interval = settings.heartbeat_seconds;
  if (interval == 0) interval = config::HEARTBEAT_SECONDS;
  double now = unix_now();
  if (now - _hb_at < static_cast<double>(interval)) return;
  _hb_at = now;
  std::optional<Sample> last = latest();
  if (!collector::should_run_heartbeat(ring, tracker, last)) return;
  if (current_uid.get().empty()) return;
  InvestigateArgs args;
  args.source = "heartbeat";
  args.trigger_kind = "heartbeat";
  args.trigger_detail = "Periodic health check";
  args.fingerprint = "heartbeat";
  _spawn("invest-heartbeat", _unattended_investigate(std::move(args)));
}

// ---------------------------------------------------------------- investigations

void Runtime::_spawn(std::string name, asio::awaitable<void> task) {
  started_tasks_.with([&](auto& v) {
    v.push_back(name);
    if (v.size() > STARTED_TASKS_KEPT) v.erase(v.begin());
  });
  asio::co_spawn(loop_, std::move(task), [name](std::exception_ptr e) {
    if (!e) return;
    log().exception("task " + name + " failed", e);
  });
}

bool Runtime::model_ready() const { return investigator && investigator->model_ready(); }

// ---------------------------------------------------------------- board

HealthBoard Runtime::health_board() const {
  HealthBoard b;
  std::optional<Sample> last = latest();
  std::vector<Incident> open = store()->open_incidents();
  b.color = board_color(open);
  b.whats_wrong = board_line(open);
  b.gauges = gauges_from_sample(last);
  b.open_incidents = std::move(open);
  b.sample = std::move(last);
  b.investigating = investigating;
  b.model_ready = model_ready();
  return b;
}

// ---------------------------------------------------------------- live clients

asio::awaitable<void> Runtime::register_client(std::shared_ptr<LiveSocket> ws) {
  remember_loop();
  co_await ws->accept();
  auto c = std::make_shared<LiveClient>(ws, loop_);
  sockets_[ws.get()] = c;
  client_count_ = sockets_.size();
  // Queued before yielding, so the board is this client's first message.
  json::object msg{{"type", "board"}, {"board", to_json(health_board())}};
  _enqueue(c, std::make_shared<const std::string>(dump_json(msg)));
}

void Runtime::drop(const std::shared_ptr<LiveSocket>& ws) {
  auto it = sockets_.find(ws.get());
  if (it == sockets_.end()) return;
  auto c = it->second;
  _drop_client(c, false);
}

void Runtime::_drop_client(const std::shared_ptr<LiveClient>& c, bool abort_socket) {
  auto it = sockets_.find(c->sock.get());
  if (it != sockets_.end() && it->second == c) sockets_.erase(it);
  client_count_ = sockets_.size();
  if (c->dead) return;
  c->dead = true;
  c->queue.clear();
  c->watchdog.cancel();
  if (abort_socket) c->sock->abort();
}

void Runtime::broadcast(const json::object& payload) {
  if (!loop_.get_executor().running_in_this_thread()) {
    _schedule_broadcast(payload);
    return;
  }
  if (sockets_.empty()) return;
  auto text = std::make_shared<const std::string>(dump_json(payload));
  std::vector<std::shared_ptr<LiveClient>> snapshot;
  snapshot.reserve(sockets_.size());
  for (auto& [_, c] : sockets_) snapshot.push_back(c);
  for (auto& c : snapshot) _enqueue(c, text);
}

bool Runtime::live_idle() const {
  for (const auto& [_, c] : sockets_)
    if (c->writing || !c->queue.empty()) return false;
  return true;
}

void Runtime::_schedule_broadcast(json::object payload) {
  if (!_aio) return;
  std::weak_ptr<bool> alive = alive_;
  asio::post(loop_, [this, alive, p = std::move(payload)] {
    if (alive.expired()) return;
    broadcast(p);
  });
}

void Runtime::_enqueue(const std::shared_ptr<LiveClient>& c,
                       std::shared_ptr<const std::string> text) {
  if (c->dead) return;
  if (c->queue.size() >= options_.live_queue_max) {
    // A client this far behind has stopped reading.
    _drop_client(c, true);
    return;
  }
  c->queue.push_back(std::move(text));
  if (!c->writing) {
    c->writing = true;
    asio::co_spawn(loop_, _pump(c), asio::detached);
  }
}

asio::awaitable<void> Runtime::_pump(std::shared_ptr<LiveClient> c) {
  std::weak_ptr<bool> alive = alive_;
  while (!c->dead && !c->queue.empty()) {
    auto text = c->queue.front();
    c->queue.pop_front();
    std::uint64_t seq = ++c->send_seq;
    c->watchdog.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options_.live_send_timeout_s)));
    std::weak_ptr<LiveClient> weak = c;
    c->watchdog.async_wait([this, weak, seq, alive](boost::system::error_code ec) {
      auto cl = weak.lock();
      if (ec || !cl || alive.expired() || cl->dead || cl->send_seq != seq) return;
      // The send exceeded its bound: the client is not reading.
      _drop_client(cl, true);
    });
    bool failed = false;
    try {
      co_await c->sock->send_text(*text);
    } catch (...) {
      failed = true;
    }
    if (alive.expired()) co_return;
    ++c->send_seq;  // disarms a watchdog that already fired into the queue
    c->watchdog.cancel();
    if (failed) {
      _drop_client(c, true);
      break;
    }
  }
  c->writing = false;
}

// ---------------------------------------------------------------- identity

void Runtime::_attach_hook(const std::shared_ptr<Store>& s) {
  std::weak_ptr<bool> alive = alive_;
  s->set_activity_hook([this, alive](const std::string& kind, const json::value& payload) {
    if (alive.expired()) return;
    _on_store_activity(kind, payload);
  });
}

void Runtime::_on_store_activity(const std::string& kind, const json::value& payload) {
  // Mirroring to the activity cloud arrives with the accounts work; nothing
  // is mirrored while nobody is signed in.
  if (current_id_token.get().empty() || current_uid.get().empty()) return;
}

void Runtime::remember_user(const auth::AuthUser& user, const std::string& id_token) {
  bool hydrate = false;
  {
    std::lock_guard lk(identity_mu_);
    if (!id_token.empty()) current_id_token.set(id_token);
    bool changed = user.uid != current_uid.get();
    current_uid.set(user.uid);
    current_email.set(user.email);
    current_name.set(user.name);
    if (_data_dir && changed && !user.uid.empty()) {
      try {
        _switch_user_store(user.uid);
      } catch (...) {
        // Not switched: nobody counts as signed in, so the next request tries
        // again instead of working in the previous user's database.
        current_uid.set("");
        current_email.set("");
        current_name.set("");
        current_id_token.set("");
        throw;
      }
    }
    hydrate = !user.uid.empty() && _aio &&
              !_hydrated_uids.with([&](auto& s) { return s.count(user.uid) > 0; });
  }
  if (hydrate) {
    std::weak_ptr<bool> alive = alive_;
    std::string name = "hydrate-" + user.uid.substr(0, 8);
    asio::post(loop_, [this, alive, name] {
      if (alive.expired()) return;
      _spawn(name, ensure_activity_hydrated());
    });
  }
}

void Runtime::_switch_user_store(const std::string& uid) {
  // Opened first: when it fails, the current database stays as it was.
  std::shared_ptr<Store> next = open_user_store(uid, *_data_dir);
  std::shared_ptr<Store> old = store();
  old->set_activity_hook({});
  // A replaced user database closes when the last operation using it lets go
  // of it; the boot database stays open for the life of the process.
  store_.set(next);
  _attach_hook(next);
  _confirms.with([](auto& m) { m.clear(); });
  last_pending.set(std::nullopt);
  _hydrated_uids.with([&](auto& s) { s.erase(uid); });
}

void Runtime::clear_user() {
  std::lock_guard lk(identity_mu_);
  current_uid.set("");
  current_email.set("");
  current_name.set("");
  current_id_token.set("");
}

void Runtime::sign_out_session() {
  clear_user();
  std::filesystem::path dir = _data_dir.value_or(std::filesystem::path{});
  if (!clear_session_invalidate(dir)) {
    log().warning("could not delete " + invalidate_path(dir).string());
  }
}

std::optional<json::object> Runtime::poll_session_lock() {
  bool locked = false;
  try {
    locked = _session_locked();
  } catch (...) {
    locked = false;
  }
  bool rising = locked && !_was_locked;
  _was_locked = locked;
  if (!rising) return std::nullopt;
  clear_user();
  try {
    write_session_invalidate(_data_dir.value_or(std::filesystem::path{}));
  } catch (...) {
    log().exception("could not write the session marker");
  }
  json::object msg{{"type", "session_lock"}};
  _schedule_broadcast(msg);
  return msg;
}

bool Runtime::session_invalidate_pending() const {
  return vexmoor::session_invalidate_pending(_data_dir.value_or(std::filesystem::path{}));
}

asio::awaitable<void> Runtime::ensure_activity_hydrated() {
  std::string uid = current_uid.get();
  if (uid.empty() || current_id_token.get().empty()) co_return;
  if (_hydrated_uids.with([&](auto& s) { return s.count(uid) > 0; })) co_return;
  // No activity port yet: the pull from the cloud arrives with the accounts
  // work. The uid still counts as done, as after a failed pull, so further
  // requests start no more hydrations until the database is switched.
  _hydrated_uids.with([&](auto& s) { s.insert(uid); });
  co_return;
}

}  // namespace vexmoor
