#include "vexmoor/runtime/users.hpp"

#include <chrono>
#include <exception>

#include "vexmoor/base/observability.hpp"
#include "vexmoor/base/on_worker.hpp"
#include "vexmoor/platform/paths.hpp"
#include "vexmoor/runtime/live_hub.hpp"
#include "vexmoor/runtime/mirror.hpp"
#include "vexmoor/runtime/session_lock.hpp"
#include "vexmoor/runtime/task_group.hpp"
#include "vexmoor/store/store.hpp"
#include "vexmoor/store/user_db.hpp"

namespace vexmoor {

namespace {

const observability::Logger& log() {
  static const observability::Logger l = observability::get_logger("runtime");
  return l;
}

}  // namespace

Users::Users(asio::io_context& loop, asio::any_io_executor workers, std::shared_ptr<Store> boot,
             IdentityState& identity, LiveHub& hub, TaskGroup& tasks, UsersOptions options)
    : loop_(loop),
      workers_(std::move(workers)),
      identity_(identity),
      hub_(hub),
      tasks_(tasks),
      options_(std::move(options)),
      store_(boot),
      boot_store_(boot) {
  if (options_.data_dir && options_.data_dir->empty()) options_.data_dir.reset();
  publish_scope();
}

void Users::use_mirror(Mirror& mirror) {
  mirror_ = &mirror;
  attach_hook(boot_store_);
}

void Users::attach_hook(const std::shared_ptr<Store>& s) {
  // Removed again before the mirror goes (detach_hooks, a deletion). The
  // database keeps each change in its own outbox, in the change's
  // transaction; nothing is kept while nobody is signed in, nor for a
  // do-nothing cloud.
  s->set_activity_hook([m = mirror_](const std::string&, const json::value&) { m->kick(); },
                       [this] {
                         Identity id = identity_.get();
                         return mirror_->cloud().active() && !id.uid.empty() &&
                                !id.id_token.empty();
                       });
}

void Users::detach_hooks() {
  if (auto s = store()) s->set_activity_hook({});
  boot_store_->set_activity_hook({});
  std::lock_guard lk(stores_mu_);
  for (auto& [uid, db] : user_stores_) db->set_activity_hook({});
}

void Users::publish_scope() { scope_.set(UserScope{identity_.get(), store()}); }

std::shared_ptr<Store> Users::user_store(const std::string& uid, bool open) {
  return user_store(uid, open, nullptr);
}

std::shared_ptr<Store> Users::user_store(const std::string& uid, bool open, bool* opened) {
  if (!options_.data_dir || uid.empty()) return store();
  {
    std::lock_guard lk(stores_mu_);
    if (auto it = user_stores_.find(uid); it != user_stores_.end()) return it->second;
  }
  if (!open) return nullptr;
  // Opened outside the lock: the loop looks up open databases meanwhile.
  std::shared_ptr<Store> db = open_user_store(uid, *options_.data_dir);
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
  forget_user(uid);
  identity_.forget_hydrated(uid);
  return db;
}

void Users::forget_user(const std::string& uid) {
  if (options_.forget_user) options_.forget_user(uid);
}

UserScope Users::remember_user(const auth::AuthUser& user, const std::string& id_token) {
  bool hydrate = false;
  UserScope scope;
  {
    std::lock_guard lk(identity_.change_mutex());
    Identity before = identity_.get();
    Identity next{user.uid, user.email, user.name,
                  id_token.empty() ? before.id_token : id_token};
    const bool changed = user.uid != before.uid;
    const bool changed_db = options_.data_dir && changed && !user.uid.empty();
    bool opened = false;
    if (changed_db) {
      try {
        opened = switch_user_store(user.uid);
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
    tasks_.post([this, name, scope] { tasks_.spawn(name, ensure_activity_hydrated(scope)); });
  }
  return scope;
}

bool Users::switch_user_store(const std::string& uid) {
  // Opened (or found open) first: when it fails, the current database stays
  // as it was.
  bool opened = false;
  std::shared_ptr<Store> next = user_store(uid, true, &opened);
  store_.set(next);
  mirror_->kick(true);
  return opened;
}

void Users::clear_user(const std::string& uid) {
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

void Users::sign_out_session(const UserScope& who) {
  clear_user(who.uid());
  std::filesystem::path dir = options_.data_dir.value_or(std::filesystem::path{});
  if (!clear_session_invalidate(dir)) {
    log().warning("could not delete " + platform::path_to_utf8(invalidate_path(dir)));
  }
}

std::optional<json::object> Users::poll_session_lock() {
  bool locked = false;
  try {
    locked = options_.session_locked();
  } catch (...) {
    locked = false;
  }
  bool rising = locked && !was_locked_;
  was_locked_ = locked;
  if (!rising) return std::nullopt;
  clear_user(identity_.get().uid);
  try {
    write_session_invalidate(options_.data_dir.value_or(std::filesystem::path{}));
  } catch (...) {
    log().exception("could not write the session marker");
  }
  json::object msg{{"type", "session_lock"}};
  hub_.schedule_broadcast(msg);
  return msg;
}

bool Users::session_invalidate_pending() const {
  return vexmoor::session_invalidate_pending(
      options_.data_dir.value_or(std::filesystem::path{}));
}

bool Users::hydrating(const std::string& uid) const {
  std::lock_guard lk(hydrating_mu_);
  return hydrating_.count(uid) > 0;
}

asio::awaitable<void> Users::ensure_activity_hydrated(UserScope who) {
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
    Users* users;
    std::string uid;
    std::weak_ptr<const void> owner;
    ~Done() {
      if (owner.expired()) return;
      std::lock_guard lk(users->hydrating_mu_);
      users->hydrating_.erase(uid);
    }
  } done{this, id.uid, tasks_.lifetime()};
  std::shared_ptr<activity::ActivityCloud> cloud = mirror_->cloud_ptr();
  std::shared_ptr<Store> db = who.store;
  std::exception_ptr failure;
  try {
    auto fetch = [cloud, token = id.id_token] { return cloud->fetch_activity(token); };
    activity::ActivityBundle bundle = co_await on_worker(workers_, fetch);
    // Merges announce nothing: hydrated rows are never mirrored back.
    auto apply = [db, b = std::move(bundle)] { apply_bundle(*db, b); };
    co_await on_worker(workers_, apply);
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

void Users::delete_local_account(const UserScope& who) {
  const Identity id = who.identity;
  {
    std::lock_guard lk(identity_.change_mutex());
    // Nothing of this user goes out any more; a send in flight ends first.
    mirror_->pause();
    std::shared_ptr<Store> db = who.store;
    db->set_activity_hook({});
    db->wipe();
    if (options_.data_dir && !id.uid.empty()) {
      {
        std::lock_guard slk(stores_mu_);
        if (auto it = user_stores_.find(id.uid); it != user_stores_.end() && it->second == db)
          user_stores_.erase(it);
      }
      if (db != boot_store_) {
        try {
          db->close();
        } catch (...) {
          // Its folder is removed next either way.
          log().dropped("could not close " + db->path().string());
        }
      }
      wipe_user_dir(id.uid, *options_.data_dir);
      if (store() == db) store_.set(boot_store_);
      publish_scope();
    } else {
      attach_hook(db);
    }
  }
  if (!id.id_token.empty()) {
    try {
      mirror_->cloud().delete_all(id.id_token);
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
  forget_user(id.uid);
  if (options_.forget_customers) options_.forget_customers();
  identity_.forget_hydrated(id.uid);
  mirror_->resume();
}

}  // namespace vexmoor
