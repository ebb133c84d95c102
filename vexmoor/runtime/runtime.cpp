/*
 * Builds the runtime's services, connects them to each other, and starts and stops them. The
 * services receive callables that read the current user and database at the moment of use, so a
 * change of user needs no rewiring. `start` launches the sampling loop on the event loop; `stop`
 * ends the loop's tasks first and the outbox delivery afterwards. New live clients are given the
 * whole board as their first message.
 */
#include "vexmoor/runtime/runtime.hpp"

#include "vexmoor/activity/factory.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/collector/factory.hpp"
#include "vexmoor/runtime/board.hpp"
#include "vexmoor/runtime/incidents.hpp"
#include "vexmoor/runtime/session_lock.hpp"

namespace vexmoor {

namespace {

std::shared_ptr<collector::Collector> collector_of(const RuntimeOptions& o) {
  if (o.collector) return o.collector;
  return std::shared_ptr<collector::Collector>(collector::default_collector());
}

Clock clock_of(const RuntimeOptions& o) {
  if (o.clock) return o.clock;
  return [] { return unix_now(); };
}

// Called within the constructor's initialiser list, so a null database throws before the users'
// service is built.
std::shared_ptr<Store> checked(std::shared_ptr<Store> s) {
  if (!s) throw std::invalid_argument("Runtime needs a database");
  return s;
}

}  // namespace

// What the users' service is given: the folder and lock probe, and what it
// has memory of a user forgotten by (the pending approval and desk; the
// billing customers after a deletion).
UsersOptions Runtime::users_options(const RuntimeOptions& o, Runtime& rt) {
  UsersOptions u;
  u.data_dir = o.data_dir;
  u.session_locked =
      o.session_locked ? o.session_locked : std::function<bool()>(workstation_is_locked);
  // These callbacks keep a reference to a runtime that is still being constructed when they are
  // made. They must not be called until `confirms_`, `desk_` and `cards_` exist.
  u.forget_user = [&rt](const std::string& uid) {
    rt.confirms_.clear(uid);
    rt.desk_.forget(uid);
  };
  u.forget_customers = [&rt] { rt.cards_.forget_customers(); };
  return u;
}

Runtime::Runtime(asio::io_context& loop, asio::any_io_executor workers,
                 std::shared_ptr<Store> store, RuntimeOptions options)
    : loop_(loop),
      workers_(std::move(workers)),
      clock_(clock_of(options)),
      tasks_(loop),
      hub_(loop, tasks_, options.live_send_timeout_s, options.live_queue_max),
      users_(loop, workers_, checked(store), identity_, hub_, tasks_,
             users_options(options, *this)),
      confirms_(clock_, [this] { return identity().uid; }),
      desk_(loop, [this] { return current_scope(); }, hub_),
      fixes_(loop, workers_, [this] { return current_scope(); }, hub_, confirms_, desk_,
             std::move(options.action_runner)),
      sampling_(*this, collector_of(options), clock_, options.first_tick_delay_s),
      cards_(*this),
      turns_(*this) {
  // `options` is used up piece by piece: `action_runner` and `card_opened` are moved out, so
  // neither may be read from it afterwards.
  cards_.set_opened_observer(std::move(options.card_opened));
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
  mirror_ = std::make_unique<Mirror>(std::move(cloud), target, [this] { return identity(); },
                                     options.mirror);
  // Handed over afterwards because the mirror's callbacks read the store and identity, which
  // `users_` and `identity_` must already provide.
  users_.use_mirror(*mirror_);
}

Runtime::~Runtime() {
  // The delivery thread calls back into this object for its target and identity, so it has to be
  // joined before any member is destroyed. After a completed `stop` this call finds nothing left
  // to join.
  mirror_->stop();
  // Each database that reports to this runtime stops before it goes.
  users_.detach_hooks();
}

// ---------------------------------------------------------------- lifecycle

void Runtime::remember_loop() { hub_.remember_loop(); }

// A repeated call while sampling runs only marks the loop as known again; it does not spawn a
// second loop.
void Runtime::start() {
  hub_.mark_loop_known();
  if (sampling_.running()) return;
  sampling_.mark_running();
  tasks_.spawn("health-loop", sampling_.run());
}

// Sampling is asked to end, then the tasks are cancelled and awaited, and only then is the mirror
// stopped. The worker gets a plain pointer to the mirror, so the runtime must stay alive until
// this coroutine finishes.
asio::awaitable<void> Runtime::stop() {
  sampling_.request_stop();
  tasks_.cancel();
  co_await tasks_.wait();
  // A send in flight may take its whole time-out: not on the loop.
  auto end_mirror = [m = mirror_.get()] { m->stop(); };
  co_await on_worker(end_mirror);
}

// Tasks started here belong to the same group as the sampling loop, so `stop` cancels them and
// waits for them too.
void Runtime::spawn(std::string name, asio::awaitable<void> task) {
  tasks_.spawn(std::move(name), std::move(task));
}

// ---------------------------------------------------------------- board

HealthBoard Runtime::health_board(const std::shared_ptr<Store>& db) const {
  // `db` must not be null. The cards come from that database, while the sample and the
  // investigation state are the runtime's own, whichever database is passed.
  std::optional<Sample> last = latest();
  return make_board(open_cards(*db), std::move(last), investigating(), cards_.model_ready(db),
                    sampling_.seen());
}

std::string Runtime::health_board_text(const std::shared_ptr<Store>& db) const {
  return board_text_->text(*db, latest(), investigating(), cards_.model_ready(db),
                           sampling_.seen());
}

asio::awaitable<void> Runtime::register_client(std::shared_ptr<LiveSocket> ws) {
  // The hub calls this after the connection is accepted, so the board is as fresh as possible and
  // later broadcasts queue behind it. With no uid given, this client receives the messages of all
  // users.
  auto first = [this] {
    return dump_json(json::object{{"type", "board"}, {"board", to_json(health_board())}});
  };
  asio::awaitable<void> reg = hub_.register_client(std::move(ws), first);
  co_await std::move(reg);
}

asio::awaitable<void> Runtime::register_client(std::shared_ptr<LiveSocket> ws, UserScope who) {
  // Holding the store itself ties the first board to this client's user, even if the current user
  // changes while the connection is being accepted.
  auto first = [this, db = who.store] {
    return dump_json(json::object{{"type", "board"}, {"board", to_json(health_board(db))}});
  };
  asio::awaitable<void> reg = hub_.register_client(std::move(ws), first, who.uid());
  co_await std::move(reg);
}

}  // namespace vexmoor
