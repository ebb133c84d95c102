#include "vexmoor/runtime/runtime.hpp"

#include <chrono>
#include <exception>

#include "vexmoor/activity/factory.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/collector/factory.hpp"
#include "vexmoor/runtime/board.hpp"
#include "vexmoor/runtime/incidents.hpp"
#include "vexmoor/runtime/session_lock.hpp"
#include "vexmoor/store/user_db.hpp"

namespace vexmoor {

namespace {

const observability::Logger& log() {
  static const observability::Logger l = observability::get_logger("runtime");
  return l;
}

std::shared_ptr<collector::Collector> collector_of(const RuntimeOptions& o) {
  if (o.collector) return o.collector;
  return std::shared_ptr<collector::Collector>(collector::default_collector());
}

Clock clock_of(const RuntimeOptions& o) {
  if (o.clock) return o.clock;
  return [] { return unix_now(); };
}

std::shared_ptr<Store> checked(std::shared_ptr<Store> s) {
  if (!s) throw std::invalid_argument("Runtime needs a database");
  return s;
}

}  // namespace

Runtime::Runtime(asio::io_context& loop, asio::any_io_executor workers,
                 std::shared_ptr<Store> store, RuntimeOptions options)
    : loop_(loop),
      workers_(std::move(workers)),
      clock_(clock_of(options)),
      store_(checked(store)),
      boot_store_(store),
      session_locked_(options.session_locked ? options.session_locked
                                             : std::function<bool()>(workstation_is_locked)),
      tasks_(loop),
      hub_(loop, tasks_, options.live_send_timeout_s, options.live_queue_max),
      confirms_(clock_, [this] { return identity().uid; }),
      desk_(loop, [this] { return current_scope(); }, hub_),
      fixes_(loop, workers_, [this] { return current_scope(); }, hub_, confirms_, desk_,
             std::move(options.action_runner)),
      sampling_(*this, collector_of(options), clock_, options.first_tick_delay_s),
      cards_(*this),
      turns_(*this) {
  if (options.data_dir && !options.data_dir->empty()) data_dir_ = options.data_dir;
  std::shared_ptr<activity::ActivityCloud> cloud = options.activity;
  if (!cloud)
    cloud = activity::build_activity_cloud([this] { return identity().uid; },
                                           [this] { return identity().id_token; });
  // The database and the user are read together, so a change of user never
  // pairs one user's outbox with another's token.
  auto target = [this] {
    std::lock_guard lk(identity_.change_mutex());
    return MirrorTarget{this->store(), identity()};
  };
  publish_scope();
  mirror_ = std::make_unique<Mirror>(std::move(cloud), target, [this] { return identity(); },
                                     options.mirror);
  attach_hook(store);
}

Runtime::~Runtime() {
  mirror_->stop();
  // Each database that reports to this runtime stops before it goes.
  if (auto s = store()) s->set_activity_hook({});
  boot_store_->set_activity_hook({});
  std::lock_guard lk(stores_mu_);
  for (auto& [uid, db] : user_stores_) db->set_activity_hook({});
}

// ---------------------------------------------------------------- lifecycle

void Runtime::remember_loop() { hub_.remember_loop(); }

void Runtime::start() {
  hub_.mark_loop_known();
  if (sampling_.running()) return;
  sampling_.mark_running();
  tasks_.spawn("health-loop", sampling_.run());
}

asio::awaitable<void> Runtime::stop() {
  sampling_.request_stop();
  tasks_.cancel();
  co_await tasks_.wait();
  // A send in flight may take its whole time-out: not on the loop.
  auto end_mirror = [m = mirror_.get()] { m->stop(); };
  co_await on_worker(end_mirror);
}

void Runtime::spawn(std::string name, asio::awaitable<void> task) {
  tasks_.spawn(std::move(name), std::move(task));
}

// ---------------------------------------------------------------- board

HealthBoard Runtime::health_board(const std::shared_ptr<Store>& db) const {
  std::optional<Sample> last = latest();
  return make_board(open_cards(*db), std::move(last), investigating(), model_ready(db));
}

std::string Runtime::health_board_text(const std::shared_ptr<Store>& db) const {
  return board_text_->text(*db, latest(), investigating(), model_ready(db));
}

asio::awaitable<void> Runtime::register_client(std::shared_ptr<LiveSocket> ws) {
  auto first = [this] {
    return dump_json(json::object{{"type", "board"}, {"board", to_json(health_board())}});
  };
  asio::awaitable<void> reg = hub_.register_client(std::move(ws), first);
  co_await std::move(reg);
}

asio::awaitable<void> Runtime::register_client(std::shared_ptr<LiveSocket> ws, UserScope who) {
  auto first = [this, db = who.store] {
    return dump_json(json::object{{"type", "board"}, {"board", to_json(health_board(db))}});
  };
  asio::awaitable<void> reg = hub_.register_client(std::move(ws), first, who.uid());
  co_await std::move(reg);
}

bool Runtime::looks_imperative(std::string_view text) const {
  return vexmoor::looks_imperative(text);
}

// ---------------------------------------------------------------- identity

void Runtime::attach_hook(const std::shared_ptr<Store>& s) {
  // Removed again before the runtime goes (its destructor, a switch). The
  // database keeps each change in its own outbox, in the change's
  // transaction; nothing is kept while nobody is signed in, nor for a
  // do-nothing cloud.
  s->set_activity_hook(
      [this](const std::string& kind, const json::value& payload) {
        _on_store_activity(kind, payload);
      },
      [this] {
        Identity id = identity();
        return mirror_->cloud().active() && !id.uid.empty() && !id.id_token.empty();
      });
}

void Runtime::_on_store_activity(const std::string&, const json::value&) { mirror_->kick(); }

UserScope Runtime::current_scope() const { return scope_.get(); }

void Runtime::publish_scope() { scope_.set(UserScope{identity_.get(), store()}); }

std::shared_ptr<Store> Runtime::user_store(const std::string& uid, bool open) {
  return user_store(uid, open, nullptr);
}

std::shared_ptr<Store> Runtime::user_store(const std::string& uid, bool open, bool* opened) {
  if (!data_dir_ || uid.empty()) return store();
  {
    std::lock_guard lk(stores_mu_);
    if (auto it = user_stores_.find(uid); it != user_stores_.end()) return it->second;
  }
  if (!open) return nullptr;
  // Opened outside the lock: the loop looks up open databases meanwhile.
  std::shared_ptr<Store> db = vexmoor::open_user_store(uid, *data_dir_);
  {
    std::lock_guard lk(stores_mu_);
    // Another opener won: one database per user.
    if (auto it = user_stores_.find(uid); it != user_stores_.end()) return it->second;
    user_stores_[uid] = db;
  }
  if (opened) *opened = true;
  // Every open user database reports its changes into its own outbox,
  // whoever is current while they are made.
  attach_hook(db);
  // A database opened afresh holds none of what memory kept of it, and is
  // hydrated again.
  forget_user_state(uid);
  identity_.forget_hydrated(uid);
  return db;
}

void Runtime::forget_user_state(const std::string& uid) {
  confirms_.clear(uid);
  desk_.forget(uid);
}

UserScope Runtime::remember_user(const auth::AuthUser& user, const std::string& id_token) {
  bool hydrate = false;
  UserScope scope;
  {
    std::lock_guard lk(identity_.change_mutex());
    Identity before = identity_.get();
    Identity next{user.uid, user.email, user.name,
                  id_token.empty() ? before.id_token : id_token};
    const bool changed = user.uid != before.uid;
    const bool changed_db = data_dir_ && changed && !user.uid.empty();
    bool opened = false;
    if (changed_db) {
      try {
        opened = _switch_user_store(user.uid);
      } catch (...) {
        // Not switched: nobody counts as signed in, so the next request tries
        // again instead of working in the previous user's database.
        identity_.clear();
        publish_scope();
        throw;
      }
    }
    identity_.set(next);
    publish_scope();
    scope = UserScope{std::move(next), store()};
    // One pull per user and opened database: one already running is enough,
    // unless it pulls into a database since let go of (it then waits for it).
    hydrate = !user.uid.empty() && hub_.loop_known() && !identity_.hydrated(user.uid) &&
              (opened || !hydrating(user.uid));
  }
  // Changes kept while the user was away (or the cloud was) may go now.
  mirror_->kick();
  if (hydrate) {
    std::string name = "hydrate-" + user.uid.substr(0, 8);
    tasks_.post([this, name, scope] { spawn(name, ensure_activity_hydrated(scope)); });
  }
  return scope;
}

bool Runtime::_switch_user_store(const std::string& uid) {
  // Opened (or found open) first: when it fails, the current database stays
  // as it was.
  bool opened = false;
  std::shared_ptr<Store> next = user_store(uid, true, &opened);
  store_.set(next);
  mirror_->kick(true);
  return opened;
}

void Runtime::clear_user() { clear_user(identity().uid); }

void Runtime::clear_user(const std::string& uid) {
  std::lock_guard lk(identity_.change_mutex());
  // Another account signed in since stays signed in.
  if (identity_.get().uid == uid) identity_.clear();
  publish_scope();
  // Signed out: the next sign-in opens the database afresh and hydrates it
  // again. Work still using it keeps it until it ends.
  if (!uid.empty()) {
    std::lock_guard slk(stores_mu_);
    if (auto it = user_stores_.find(uid); it != user_stores_.end()) {
      user_stores_.erase(it);
    }
  }
}

void Runtime::sign_out_session() { sign_out_session(current_scope()); }

void Runtime::sign_out_session(const UserScope& who) {
  clear_user(who.uid());
  std::filesystem::path dir = data_dir_.value_or(std::filesystem::path{});
  if (!clear_session_invalidate(dir)) {
    log().warning("could not delete " + invalidate_path(dir).string());
  }
}

std::optional<json::object> Runtime::poll_session_lock() {
  bool locked = false;
  try {
    locked = session_locked_();
  } catch (...) {
    locked = false;
  }
  bool rising = locked && !was_locked_;
  was_locked_ = locked;
  if (!rising) return std::nullopt;
  clear_user();
  try {
    write_session_invalidate(data_dir_.value_or(std::filesystem::path{}));
  } catch (...) {
    log().exception("could not write the session marker");
  }
  json::object msg{{"type", "session_lock"}};
  _schedule_broadcast(msg);
  return msg;
}

bool Runtime::session_invalidate_pending() const {
  return vexmoor::session_invalidate_pending(data_dir_.value_or(std::filesystem::path{}));
}

bool Runtime::hydrating(const std::string& uid) const {
  std::lock_guard lk(hydrating_mu_);
  return hydrating_.count(uid) > 0;
}

asio::awaitable<void> Runtime::ensure_activity_hydrated() {
  asio::awaitable<void> run = ensure_activity_hydrated(current_scope());
  co_await std::move(run);
}

asio::awaitable<void> Runtime::ensure_activity_hydrated(UserScope who) {
  const Identity id = who.identity;
  // One pull per user at a time: a later caller (the page's first request
  // beside the sign-in's own task) waits for the running one, and pulls
  // itself only when that one ended up not counting (the database changed).
  for (;;) {
    if (id.uid.empty() || id.id_token.empty()) co_return;
    if (identity_.hydrated(id.uid)) co_return;
    {
      std::lock_guard lk(hydrating_mu_);
      if (hydrating_.insert(id.uid).second) break;
    }
    asio::steady_timer pause(loop_);
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  // Also when the frame is let go of unfinished, which may be after the
  // runtime itself is gone.
  struct Done {
    Runtime* rt;
    std::string uid;
    std::weak_ptr<const void> owner;
    ~Done() {
      if (owner.expired()) return;
      std::lock_guard lk(rt->hydrating_mu_);
      rt->hydrating_.erase(uid);
    }
  } done{this, id.uid, tasks_.lifetime()};
  std::shared_ptr<activity::ActivityCloud> cloud = activity();
  std::shared_ptr<Store> db = who.store;
  std::exception_ptr failure;
  try {
    auto fetch = [cloud, token = id.id_token] { return cloud->fetch_activity(token); };
    activity::ActivityBundle bundle = co_await on_worker(fetch);
    // Merges announce nothing: hydrated rows are never mirrored back.
    auto apply = [db, b = std::move(bundle)] { apply_bundle(*db, b); };
    co_await on_worker(apply);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    log().exception("activity hydrate failed uid=" + id.uid, failure);
  }
  // Also after a failure: not tried again until the database is opened
  // afresh. A pull into a database that was replaced meanwhile counts for
  // nothing.
  if (user_store(id.uid, false) == db) identity_.mark_hydrated(id.uid);
}

void Runtime::delete_local_account(const UserScope& who) {
  const Identity id = who.identity;
  {
    std::lock_guard lk(identity_.change_mutex());
    // Nothing of this user goes out any more; a send in flight ends first.
    mirror_->pause();
    std::shared_ptr<Store> db = who.store;
    db->set_activity_hook({});
    db->wipe();
    if (data_dir_ && !id.uid.empty()) {
      {
        std::lock_guard slk(stores_mu_);
        if (auto it = user_stores_.find(id.uid); it != user_stores_.end() && it->second == db)
          user_stores_.erase(it);
      }
      if (db != boot_store_) {
        try {
          db->close();
        } catch (...) {
        }
      }
      wipe_user_dir(id.uid, *data_dir_);
      if (store() == db) store_.set(boot_store_);
      publish_scope();
    } else {
      attach_hook(db);
    }
  }
  if (!id.id_token.empty()) {
    try {
      activity()->delete_all(id.id_token);
    } catch (...) {
      log().exception("cloud activity delete failed");
    }
  }
  {
    std::lock_guard lk(identity_.change_mutex());
    // Another account signed in meanwhile stays signed in.
    if (identity_.get().uid == id.uid) identity_.clear();
    publish_scope();
  }
  forget_user_state(id.uid);
  cards_.forget_customers();
  identity_.forget_hydrated(id.uid);
  mirror_->resume();
}

}  // namespace vexmoor
