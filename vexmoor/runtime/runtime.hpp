// The one central object of the board: it owns the services and hands each
// out by an accessor: the sampling loop (sampling.hpp), the live clients
// (live_hub.hpp), who is signed in and whose database is current
// (users.hpp, identity.hpp), the cards (cards.hpp), the fixes and the action
// log (fixes.hpp), the confirm tokens (confirms.hpp), what a desk turn shows
// while it works (desk_delivery.hpp), the desk turns (desk_turns.hpp) and
// the activity mirror (mirror.hpp). What a service uses of the runtime is
// its interface in hosts.hpp, which the runtime implements. It also holds
// the task group every coroutine it starts belongs to.
//
// Threads: the runtime lives on the server's event loop (one thread runs the
// io_context). The sampling loop, the trigger and heartbeat decisions,
// investigations and every send to a live client run there; actions run on
// a worker thread while their caller suspends (the fixes service decides).
// Worker threads call in for sign-in bookkeeping and database reads; what
// they touch is guarded or atomic, and the current database is swapped as a
// shared pointer, so a database that is replaced stays valid until the
// operations already using it have finished.
//
// Requests never work in "the current database": each carries its user's
// `UserScope` (the guard's `users().remember_user` answers it) and passes it
// to the services' operations. `current_scope()` serves the runtime's own
// work (sampling, triggers, heartbeat), which follows the current user: the
// last one signed in.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "vexmoor/activity/port.hpp"
#include "vexmoor/auth/auth_user.hpp"
#include "vexmoor/base/models.hpp"
#include "vexmoor/billing/meter.hpp"
#include "vexmoor/collector/port.hpp"
#include "vexmoor/runtime/board.hpp"
#include "vexmoor/runtime/cards.hpp"
#include "vexmoor/runtime/confirms.hpp"
#include "vexmoor/runtime/desk_delivery.hpp"
#include "vexmoor/runtime/desk_turns.hpp"
#include "vexmoor/runtime/execution.hpp"
#include "vexmoor/runtime/fixes.hpp"
#include "vexmoor/runtime/guarded.hpp"
#include "vexmoor/runtime/hosts.hpp"
#include "vexmoor/runtime/identity.hpp"
#include "vexmoor/runtime/live_hub.hpp"
#include "vexmoor/runtime/mirror.hpp"
#include "vexmoor/base/on_worker.hpp"
#include "vexmoor/runtime/ports.hpp"
#include "vexmoor/runtime/sampling.hpp"
#include "vexmoor/runtime/task_group.hpp"
#include "vexmoor/runtime/user_scope.hpp"
#include "vexmoor/runtime/users.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

struct RuntimeOptions {
  // Source of samples; none: collector::default_collector().
  std::shared_ptr<collector::Collector> collector;
  // Where per-user databases live; none or empty: the runtime never switches
  // databases (and the session marker lives in the configured data folder).
  std::optional<std::filesystem::path> data_dir;
  // Whether the workstation is locked; none: workstation_is_locked().
  std::function<bool()> session_locked;
  // Wait before the first tick; none: 2 s in packaged runs, 0.2 s otherwise.
  std::optional<double> first_tick_delay_s;
  // Live-client bounds: a send slower than this drops the client, as does a
  // queue longer than `live_queue_max` messages.
  double live_send_timeout_s = 5.0;
  std::size_t live_queue_max = 256;
  // Wall-clock time (heartbeat pacing, token expiry, card times); none:
  // unix_now.
  Clock clock;
  // Runs an allowlisted action; none: actions::execute.
  ActionRunner action_runner;
  // The activity mirror; none: activity::build_activity_cloud().
  std::shared_ptr<activity::ActivityCloud> activity;
  MirrorOptions mirror;
  // Told when an investigation leaves a card open (event loop).
  CardObserver card_opened;
};

// The services' interfaces (hosts.hpp) are implemented here, privately where
// an operation is not one of the runtime's own. The agent host's is public:
// `make_agent_host(runtime)` gives the current user's.
class Runtime : public AgentHostPorts,
                private SamplingHost,
                private CardsHost,
                private DeskTurnsHost {
 public:
  // `loop` is the server's event loop; `workers` carries blocking calls.
  Runtime(asio::io_context& loop, asio::any_io_executor workers, std::shared_ptr<Store> store,
          RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // ------------------------------------------------------------ lifecycle
  // On the event loop: captures the loop and starts the sampling loop
  // ("health-loop").
  void start();
  // Cancels every task the runtime started (the sampling loop,
  // investigations, live writers, pulls) and waits until all have ended.
  asio::awaitable<void> stop();
  // Captures the event loop when called on it; does nothing elsewhere.
  void remember_loop() override;
  bool running() const { return sampling_.running(); }

  // ------------------------------------------------------------ state
  // The current database: the boot database until a user signs in, then that
  // user's. Take it at the moment of use and do not keep it.
  std::shared_ptr<Store> store() const override { return users_.store(); }
  // The current user and database, read together.
  UserScope current_scope() const override { return users_.current_scope(); }
  // The last sample (any thread).
  std::optional<Sample> latest() const override { return sampling_.latest(); }
  asio::io_context& loop() override { return loop_; }
  asio::any_io_executor workers() const override { return workers_; }
  // The runtime's clock (unix seconds).
  double now() const override { return clock_(); }

  // The services: routes and tests call their operations, passing the
  // request's `UserScope` (or `current_scope()` for the current user's).
  SamplingLoop& sampling() { return sampling_; }
  const SamplingLoop& sampling() const { return sampling_; }
  LiveHub& live() override { return hub_; }
  Cards& cards() override { return cards_; }
  ModelSetup& models() { return cards_.models(); }
  Fixes& fixes() override { return fixes_; }
  Confirms& confirms() override { return confirms_; }
  DeskDelivery& desk() override { return desk_; }
  IdentityState& identity_state() override { return identity_; }
  Mirror& mirror() { return *mirror_; }
  // Who is signed in and whose database is current (sign-in, sign-out,
  // the session lock, the activity pull, account deletion).
  Users& users() { return users_; }

  // ------------------------------------------------------------ board
  // The current HealthBoard (any thread), of the current database or of `db`.
  HealthBoard health_board() const { return health_board(store()); }
  HealthBoard health_board(const std::shared_ptr<Store>& db) const override;
  // Its JSON text (any thread), kept between calls and made again only when
  // what it shows has changed; reads no file while the open cards are kept.
  std::string health_board_text() const { return health_board_text(store()); }
  std::string health_board_text(const std::shared_ptr<Store>& db) const;

  // ------------------------------------------------------------ live clients
  // Event loop: accepts the connection, adds it to the set and queues the
  // "board" message for it before anything else.
  // With a scope, the client is the user's: it is sent their board and
  // their messages only.
  asio::awaitable<void> register_client(std::shared_ptr<LiveSocket> ws);
  asio::awaitable<void> register_client(std::shared_ptr<LiveSocket> ws, UserScope who);
  // To every client; `to` a user's clients only (and those of no user).
  void broadcast(const json::object& payload) override { hub_.broadcast(payload); }
  void broadcast(const UserScope& to, const json::object& payload) override {
    hub_.broadcast(payload, to.uid());
  }

  // Starts `task` on the event loop under `name` (recorded in
  // started_tasks), in the runtime's task group.
  void spawn(std::string name, asio::awaitable<void> task) override;
  // Names of the tasks started so far (the most recent 64), oldest first.
  std::vector<std::string> started_tasks() const { return tasks_.started(); }

  // ------------------------------------------------------------ identity
  // Who is signed in (any thread), as one value.
  Identity identity() const override { return identity_.get(); }

  // Runs `f` on a worker thread and resumes on the event loop with its
  // result (or its exception). Pass a named function object.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> on_worker(F f) {
    return vexmoor::on_worker(workers_, std::move(f));
  }

  // ------------------------------------------------------------ fixes
  // Event loop: runs one fix under the consent rules; the caller suspends
  // while the action runs on a worker thread.
  asio::awaitable<ActionResult> try_execute(ProposedAction action, TryExecuteArgs args) {
    return fixes_.try_execute(std::move(action), std::move(args));
  }

  // ------------------------------------------------------------ desk turns
  DeskTurns& desk_turns() { return turns_; }
  // A desk chat turn, plain or streamed as events; each with a form for a
  // request's user and one for the current user.
  asio::awaitable<json::object> agent_chat(std::string text,
                                           std::optional<std::string> incident_id = std::nullopt,
                                           bool visible = true) {
    return agent_chat(current_scope(), std::move(text), std::move(incident_id), visible);
  }
  asio::awaitable<json::object> agent_chat(UserScope who, std::string text,
                                           std::optional<std::string> incident_id = std::nullopt,
                                           bool visible = true) {
    return turns_.agent_chat(
        ChatTurnArgs{std::move(text), std::move(incident_id), visible, std::move(who)});
  }
  asio::awaitable<void> agent_chat_events(std::string text, std::optional<std::string> incident_id,
                                          EventSink sink, std::optional<double> pace_s = {}) {
    return agent_chat_events(current_scope(), std::move(text), std::move(incident_id),
                             std::move(sink), pace_s);
  }
  asio::awaitable<void> agent_chat_events(UserScope who, std::string text,
                                          std::optional<std::string> incident_id, EventSink sink,
                                          std::optional<double> pace_s = {}) {
    return turns_.agent_chat_events(
        ChatTurnArgs{std::move(text), std::move(incident_id), true, std::move(who)},
        std::move(sink), pace_s.value_or(turns_.replay_pace()));
  }

 private:
  // What the services use that is not the runtime's own operation.
  std::shared_ptr<Store> open_user_store(const std::string& uid) override {
    return users_.user_store(uid, false);
  }
  std::optional<json::object> poll_session_lock() override { return users_.poll_session_lock(); }
  bool signed_in() const override { return identity_.get().signed_in(); }
  bool investigating() const override { return cards_.investigating(); }
  std::string turn_key() const override { return identity_.turn_key(); }
  void investigate_unattended(std::string name, InvestigateArgs args) override {
    spawn(std::move(name), cards_.unattended_investigate(std::move(args)));
  }
  const collector::Ring& ring() const override { return sampling_.ring(); }
  AgentHostPorts& agent_ports() override { return *this; }
  static UsersOptions users_options(const RuntimeOptions& o, Runtime& rt);

  asio::io_context& loop_;
  asio::any_io_executor workers_;
  Clock clock_;
  std::unique_ptr<BoardText> board_text_ = std::make_unique<BoardText>();

  // Declared in the order they are built; the task group first, so it is
  // let go of last.
  TaskGroup tasks_;
  IdentityState identity_;
  LiveHub hub_;
  Users users_;
  Confirms confirms_;
  DeskDelivery desk_;
  Fixes fixes_;
  SamplingLoop sampling_;
  Cards cards_;
  DeskTurns turns_;
  // Last: its delivery thread ends before anything it reads goes.
  std::unique_ptr<Mirror> mirror_;
};

}  // namespace vexmoor
