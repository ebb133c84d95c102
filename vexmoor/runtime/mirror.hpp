// Write-through of the user's board activity to the activity cloud, with a
// durable outbox.
//
// Every change lands in its database's outbox table in the transaction that
// writes its row (one waiting change per record, a newer change replacing an
// unsent older one: see Store), so a committed change survives a crash. One
// delivery thread, woken by each change, delivers the current database's
// outbox oldest first. A failed send (offline, 5xx, time-out) is logged and
// tried again later with a growing pause; the changes stay in the file, so
// they also survive a restart and go out once the user is signed in again.
// One thread in all, however many changes arrive: changes of one record
// reach the cloud in the order they were made.
//
// Threads: `kick`, `pause` and `resume` on any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vexmoor/activity/port.hpp"
#include "vexmoor/base/record_json.hpp"
#include "vexmoor/runtime/identity.hpp"

namespace vexmoor {

class Store;

struct MirrorOptions {
  double retry_min_s = 0.5;   // pause after the first failure
  double retry_max_s = 30.0;  // the pause doubles up to this
  int batch = 64;             // entries read from the outbox at a time
};

// What delivery works on: the current database and who is signed in, read
// together.
struct MirrorTarget {
  std::shared_ptr<Store> store;
  Identity identity;
};

class Mirror {
 public:
  Mirror(std::shared_ptr<activity::ActivityCloud> cloud, std::function<MirrorTarget()> target,
         std::function<Identity()> identity, MirrorOptions options = {});
  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  activity::ActivityCloud& cloud() { return *cloud_; }
  std::shared_ptr<activity::ActivityCloud> cloud_ptr() const { return cloud_; }

  // Wakes delivery (a change was kept, or a sign-in may allow it again);
  // `retry_now` also ends a
  // pause after failures.
  void kick(bool retry_now = false);
  // Stops sending and waits for a send in flight to end; `resume` allows it
  // again.
  void pause();
  void resume();
  // Ends the delivery thread (waits for a send in flight).
  void stop();

  // Sends that were made (successful or not) and delivery threads started.
  std::uint64_t attempts() const;
  int threads_started() const;

 private:
  void ensure_thread();  // requires mu_ held
  void run();
  // One pass over the outbox; false when delivery must wait (nothing to
  // send, nobody signed in, or a failure).
  bool deliver_some();

  std::shared_ptr<activity::ActivityCloud> cloud_;
  std::function<MirrorTarget()> target_;
  std::function<Identity()> identity_;
  MirrorOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool paused_ = false;
  bool woken_ = false;
  double retry_at_ = 0;  // steady seconds; 0: no pause
  double backoff_s_ = 0;
  std::uint64_t attempts_ = 0;
  int threads_ = 0;
  std::thread thread_;
  std::mutex send_mu_;  // held for each send
};

// Lays a pulled bundle into `store` without announcing anything: cards,
// action-log rows, rules, mutes, then every chat entry that carries its
// session (with the entry's title), then the desk session.
void apply_bundle(Store& store, const activity::ActivityBundle& bundle);

}  // namespace vexmoor
