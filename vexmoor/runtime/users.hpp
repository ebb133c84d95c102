// Who is signed in and whose database is current: remembering a verified
// user (opening their own database and making it current), the one-time pull
// of their mirrored activity, signing out (also on the workstation's lock)
// and deleting an account's local and mirrored data.
//
// Threads: worker threads remember users and delete accounts, the event loop
// polls the lock and pulls; the current database and user are swapped as one
// shared value, so a database that is replaced stays valid until the
// operations already using it have finished.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "vexmoor/auth/auth_user.hpp"
#include "vexmoor/runtime/guarded.hpp"
#include "vexmoor/runtime/identity.hpp"
#include "vexmoor/runtime/user_scope.hpp"

namespace vexmoor {

namespace asio = boost::asio;
namespace json = boost::json;

class LiveHub;
class Mirror;
class Store;
class TaskGroup;

struct UsersOptions {
  // Where per-user databases live; none: the boot database serves everyone
  // (and the session marker lives in the configured data folder).
  std::optional<std::filesystem::path> data_dir;
  // Whether the workstation is locked.
  std::function<bool()> session_locked;
  // Forgets what memory kept of the user (their pending approval, their
  // desk) when their database is opened afresh or wiped.
  std::function<void(const std::string& uid)> forget_user;
  // Forgets which users have a billing customer (an account was deleted).
  std::function<void()> forget_customers;
};

class Users {
 public:
  Users(asio::io_context& loop, asio::any_io_executor workers, std::shared_ptr<Store> boot,
        IdentityState& identity, LiveHub& hub, TaskGroup& tasks, UsersOptions options);
  Users(const Users&) = delete;
  Users& operator=(const Users&) = delete;

  // The mirror the databases report their changes to; before anything else.
  void use_mirror(Mirror& mirror);
  // Every database stops reporting to the mirror (before the mirror goes).
  void detach_hooks();

  // The current database: the boot database until a user signs in, then that
  // user's. Take it at the moment of use and do not keep it.
  std::shared_ptr<Store> store() const { return store_.get(); }
  std::shared_ptr<Store> boot_store() const { return boot_store_; }
  // The current user and database, read together.
  UserScope current_scope() const { return scope_.get(); }
  // The user's own database, opened once (claiming the legacy file for the
  // first user) and then kept; the current one without a data folder.
  // With `open` false, none when it is not open.
  std::shared_ptr<Store> user_store(const std::string& uid, bool open = true);

  // Records the verified user (any thread); a new uid switches the current
  // database to that user's own file. An empty token keeps the previous one.
  // Answers the user's scope: their identity and database, for the request.
  UserScope remember_user(const auth::AuthUser& user, const std::string& id_token = "");
  // Signs out the current user, or the one named (no one else), and clears
  // the session marker.
  void sign_out_session() { sign_out_session(current_scope()); }
  void sign_out_session(const UserScope& who);
  // The "session_lock" message on the rising edge of the lock, else none
  // (event loop).
  std::optional<json::object> poll_session_lock();
  bool session_invalidate_pending() const;
  // The one-time pull of the user's mirrored activity (event loop).
  asio::awaitable<void> ensure_activity_hydrated() {
    return ensure_activity_hydrated(current_scope());
  }
  asio::awaitable<void> ensure_activity_hydrated(UserScope who);
  // Wipes the user's local data (database and folder) and the mirrored copy
  // in the cloud, then signs them out. Blocking: a worker thread.
  void delete_local_account() { delete_local_account(current_scope()); }
  void delete_local_account(const UserScope& who);

 private:
  // Each open database reports its changes to the mirror's outbox.
  void attach_hook(const std::shared_ptr<Store>& s);
  // The current user and database as one value, made again (under the
  // change lock) whenever either changes, so readers never wait on a switch.
  void publish_scope();
  std::shared_ptr<Store> user_store(const std::string& uid, bool open, bool* opened);
  // Makes the user's database current; true when it was opened for this.
  bool switch_user_store(const std::string& uid);
  // Signs out the current user, or the one named (no one else).
  void clear_user(const std::string& uid);
  void forget_user(const std::string& uid);
  bool hydrating(const std::string& uid) const;

  asio::io_context& loop_;
  asio::any_io_executor workers_;
  IdentityState& identity_;
  LiveHub& hub_;
  TaskGroup& tasks_;
  Mirror* mirror_ = nullptr;
  UsersOptions options_;
  Guarded<std::shared_ptr<Store>> store_;
  std::shared_ptr<Store> boot_store_;
  Guarded<UserScope> scope_;
  // The users' open databases, by uid.
  mutable std::mutex stores_mu_;
  std::map<std::string, std::shared_ptr<Store>> user_stores_;
  bool was_locked_ = false;  // event loop only
  mutable std::mutex hydrating_mu_;
  std::set<std::string> hydrating_;  // uids whose pull is running
};

}  // namespace vexmoor
