/*
 * Delivers the current database's outbox to the activity cloud on one background thread, which the
 * first effective kick starts. A kick, a resume or the end of a retry pause sets `woken_`; `run`
 * sleeps until that flag is set and nothing holds delivery back, then calls `deliver_some` until
 * it returns false. `mu_` guards the flags, retry times and thread handle, while `send_mu_` is
 * held around each send. Where both are held, `send_mu_` is taken first.
 */
#include "vexmoor/runtime/mirror.hpp"

#include <algorithm>
#include <chrono>

#include "vexmoor/activity/records.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

namespace {

const observability::Logger& log() {
  static const observability::Logger l = observability::get_logger("runtime");
  return l;
}

double steady_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Mirror::Mirror(std::shared_ptr<activity::ActivityCloud> cloud,
               std::function<MirrorTarget()> target, std::function<Identity()> identity,
               MirrorOptions options)
    : cloud_(cloud ? std::move(cloud) : std::make_shared<activity::NoopActivityCloud>()),
      target_(std::move(target)),
      identity_(std::move(identity)),
      options_(options) {}

Mirror::~Mirror() { stop(); }

void Mirror::kick(bool retry_now) {
  if (!cloud_->active()) return;
  std::lock_guard lk(mu_);
  // Clearing both ends the pause and makes the next failure start again from `retry_min_s`. A
  // plain kick during a pause sets `woken_`, but `run` still waits until `retry_at_`.
  if (retry_now) {
    retry_at_ = 0;
    backoff_s_ = 0;
  }
  ensure_thread();
  woken_ = true;
  cv_.notify_all();
}

void Mirror::pause() {
  {
    std::lock_guard lk(mu_);
    paused_ = true;
  }
  // `mu_` must be released by now: the delivery thread takes it while holding `send_mu_`, so
  // keeping it would deadlock. Once this lock is gained no send is running, and the next one sees
  // `paused_` before it starts.
  std::lock_guard wait_for_send(send_mu_);
}

void Mirror::resume() {
  std::lock_guard lk(mu_);
  paused_ = false;
  woken_ = true;
  cv_.notify_all();
}

void Mirror::stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
    // Moved out so that the join happens without `mu_`, which `run` needs to see `stop_` and
    // return. A second call finds an empty handle and has nothing to join.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

std::uint64_t Mirror::attempts() const {
  std::lock_guard lk(mu_);
  return attempts_;
}

int Mirror::threads_started() const {
  std::lock_guard lk(mu_);
  return threads_;
}

void Mirror::ensure_thread() {
  if (stop_ || thread_.joinable()) return;
  ++threads_;
  thread_ = std::thread([this] { run(); });
}

void Mirror::run() {
  for (;;) {
    bool send = false;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (stop_) break;
        const double now = steady_now();
        if (!paused_ && woken_ && retry_at_ <= now) break;
        if (!paused_ && retry_at_ > now) {
          cv_.wait_for(lk, std::chrono::duration<double>(retry_at_ - now));
          // The pause is over: try again even without a new change.
          if (retry_at_ <= steady_now()) woken_ = true;
        } else {
          cv_.wait(lk);
        }
      }
      if (stop_) return;
      send = !paused_ && woken_ && retry_at_ <= steady_now();
      // Cleared before the pass, so a kick arriving during delivery sets it again and causes
      // another pass instead of being lost.
      if (send) woken_ = false;
    }
    if (!send) continue;
    while (deliver_some()) {
    }
  }
}

bool Mirror::deliver_some() {
  MirrorTarget t = target_();
  if (!t.store || t.identity.uid.empty() || t.identity.id_token.empty()) return false;
  std::vector<OutboxEntry> entries;
  try {
    entries = t.store->outbox_peek(options_.batch);
  } catch (const std::exception&) {
    return false;  // closed while switching users; the next sign-in wakes us
  }
  if (entries.empty()) return false;
  std::vector<std::pair<std::int64_t, std::int64_t>> done;
  // What was sent leaves the file together, also when the pass stops early.
  struct Finish {
    Store& db;
    std::vector<std::pair<std::int64_t, std::int64_t>>& done;
    // Runs on each return below, so entries already sent are marked even when a later one fails.
    // An exception leaving a destructor would end the process, hence the catch.
    ~Finish() {
      try {
        db.outbox_done_many(done);
      } catch (const std::exception&) {
      }
    }
  } finish{*t.store, done};
  for (const OutboxEntry& e : entries) {
    std::lock_guard sending(send_mu_);
    {
      std::lock_guard lk(mu_);
      if (stop_ || paused_) return false;
    }
    // Sent only for the user whose database this is.
    Identity now = identity_();
    // The identity is read anew for each entry, so a sign-out or user switch ends the batch midway
    // and a renewed token is used at once.
    if (now.uid != t.identity.uid || now.id_token.empty()) return false;
    bool sent = false;
    bool unreadable = false;
    try {
      {
        std::lock_guard lk(mu_);
        ++attempts_;
      }
      if (e.payload.is_null()) {
        unreadable = true;
      } else {
        activity::write_change(*cloud_, now.id_token, e.kind, e.payload);
        sent = true;
      }
    } catch (const ValidationError&) {
      unreadable = true;
    } catch (const std::exception&) {
      log().exception("activity write-through failed kind=" + e.kind);
      std::lock_guard lk(mu_);
      // With the default options the pauses run 0.5, 1, 2, 4, 8, 16 and then 30 seconds, not 32.
      // Returning false leaves this entry and those after it unmarked, which keeps their order.
      backoff_s_ = backoff_s_ <= 0 ? options_.retry_min_s
                                   : std::min(backoff_s_ * 2, options_.retry_max_s);
      retry_at_ = steady_now() + backoff_s_;
      return false;
    }
    if (unreadable) {
      // It would never go out; keeping it would hold back everything after.
      log().warning("activity write-through failed kind=" + e.kind + " (unreadable change dropped)");
    }
    done.emplace_back(e.seq, e.version);
    if (sent) {
      // Only a completed send resets the pause; a dropped entry says nothing about whether the
      // cloud can be reached.
      std::lock_guard lk(mu_);
      backoff_s_ = 0;
      retry_at_ = 0;
    }
  }
  return true;
}

void apply_bundle(Store& store, const activity::ActivityBundle& b) {
  for (const auto& x : b.incidents) store.merge_incident(x);
  for (const auto& x : b.actions) store.merge_action_log(x);
  for (const auto& x : b.rules) store.merge_rule(x);
  for (const auto& x : b.mutes) store.merge_mute(x);
  for (const auto& c : b.chats)
    if (c.session) store.merge_chat_thread(*c.session, c.title);
  if (b.session) store.merge_agent_session(*b.session);
}

}  // namespace vexmoor
