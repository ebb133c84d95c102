// The one central object of the board: it owns the current database, the
// collector, the ring of recent samples, the memory tracker, the rollup
// buffer, the live clients and the signed-in identity, and runs the sampling
// loop that takes one sample a second and decides when to investigate.
//
// Threads: the runtime lives on the server's event loop (one thread runs the
// io_context). The sampling loop, the trigger and heartbeat decisions,
// investigations and every send to a live client run there. Worker threads
// (the server's pool) call in for sign-in bookkeeping and database reads; the
// members they touch are either guarded values (`Guarded`) or atomics, and the
// current database is swapped as a shared pointer, so a database that is
// replaced stays valid until the operations already using it have finished.
//
// Live clients: each client has its own bounded outgoing queue drained by its
// own writer, so a client that stops reading never holds up the sampling loop
// or the other clients. A send that takes longer than `live_send_timeout_s`,
// or a queue that overflows `live_queue_max`, drops that client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "vexmoor/actions/executor.hpp"
#include "vexmoor/actions/registry.hpp"
#include "vexmoor/agent/investigator.hpp"
#include "vexmoor/billing/meter.hpp"
#include "vexmoor/runtime/execution.hpp"
#include "vexmoor/auth/auth_user.hpp"
#include "vexmoor/collector/baseline.hpp"
#include "vexmoor/collector/port.hpp"
#include "vexmoor/collector/triggers.hpp"
#include "vexmoor/base/models.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

namespace asio = boost::asio;

// A value shared between the event loop and worker threads: every access is
// one whole read or replacement (or a short edit under the lock).
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard lk(m_);
    return v_;
  }
  void set(T v) {
    std::lock_guard lk(m_);
    v_ = std::move(v);
  }
  // Runs `f(T&)` under the lock and returns its result.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lk(m_);
    return f(v_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lk(m_);
    return f(v_);
  }

 private:
  mutable std::mutex m_;
  T v_{};
};

// The transport under one live client (the server's WebSocket, or a test
// double). Used on the event loop only.
class LiveSocket {
 public:
  virtual ~LiveSocket() = default;
  // Completes the upgrade; throws when it fails.
  virtual asio::awaitable<void> accept() = 0;
  // Sends one text message; throws when it fails. `text` stays alive until
  // the send completes.
  virtual asio::awaitable<void> send_text(const std::string& text) = 0;
  // Breaks the connection at once: a pending send or read then fails.
  virtual void abort() = 0;
};

// What `investigate` is asked to do (the named arguments of an
// investigation). `source` is "trigger", "heartbeat", "whats_wrong" or "chat".
struct InvestigateArgs {
  std::string source;
  std::string trigger_kind;
  std::string trigger_detail;
  std::string fingerprint;
  std::optional<std::string> user_message;
  std::optional<Incident> incident;
  bool chat_imperative = false;
};

struct RuntimeOptions {
  // Source of samples; none: collector::default_collector().
  std::shared_ptr<collector::Collector> collector;
  // Where per-user databases live; none or empty: the runtime never switches
  // databases (and the session marker lives in the configured data folder).
  std::optional<std::filesystem::path> data_dir;
  // Whether the workstation is locked; none: workstation_is_locked().
  std::function<bool()> session_locked;
  // Wait before the first tick; none: 2 s in packaged runs, 0 otherwise.
  std::optional<double> first_tick_delay_s;
  // Live-client bounds: a send slower than this drops the client, as does a
  // queue longer than `live_queue_max` messages.
  double live_send_timeout_s = 5.0;
  std::size_t live_queue_max = 256;
};

class Runtime {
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
  // Cancels the sampling loop and waits until it has ended. Investigations
  // and other tasks already started go on.
  asio::awaitable<void> stop();
  // Captures the event loop when called on it; does nothing elsewhere.
  void remember_loop();
  bool running() const { return _task_running; }

  // ------------------------------------------------------------ state
  // The current database: the boot database until a user signs in, then that
  // user's. Take it at the moment of use and do not keep it.
  std::shared_ptr<Store> store() const { return store_.get(); }
  std::shared_ptr<Store> boot_store() const { return _boot_store; }
  // The settings of the current database, read on every call.
  Settings settings() const { return store()->get_settings(); }
  // The last sample (any thread).
  std::optional<Sample> latest() const { return latest_.get(); }
  const std::optional<std::filesystem::path>& data_dir() const { return _data_dir; }
  asio::io_context& loop() { return loop_; }
  asio::any_io_executor workers() const { return workers_; }

  // Event loop only.
  collector::Ring ring;
  collector::MemoryTracker tracker;
  collector::RollupBuffer rollup;
  std::shared_ptr<collector::Collector> collector;

  std::atomic<bool> investigating{false};
  // Fingerprint -> sample time at which its last automatic investigation
  // started (event loop only).
  std::map<std::string, double> _cooldowns;
  // When the last heartbeat decision was taken (wall clock; event loop only).
  double _hb_at = 0.0;
  bool _was_locked = false;

  // Shared with worker threads.
  Guarded<std::map<std::string, json::object>> _confirms;
  Guarded<std::set<std::string>> _confirm_inflight;
  Guarded<std::optional<json::object>> last_pending;
  Guarded<std::vector<AgentTrace>> _traces;
  Guarded<std::string> current_uid, current_email, current_name, current_id_token;
  Guarded<std::string> current_turn_key;
  Guarded<std::set<std::string>> _customers_ensured, _hydrated_uids;

  // Whether a language model is configured (the investigator's readiness).
  bool model_ready() const;

  // ------------------------------------------------------------ board
  // The current HealthBoard (any thread).
  HealthBoard health_board() const;

  // ------------------------------------------------------------ live clients
  // Event loop: accepts the connection, adds it to the set and queues the
  // "board" message for it before anything else.
  asio::awaitable<void> register_client(std::shared_ptr<LiveSocket> ws);
  // Removes the client; an absent client is no error.
  void drop(const std::shared_ptr<LiveSocket>& ws);
  // Event loop: queues the payload, as one JSON text, for every client in
  // order; never waits for a client. Called elsewhere it hands over to the
  // loop like _schedule_broadcast.
  void broadcast(const json::object& payload);
  // Any thread, never waits: hands the broadcast to the captured event loop;
  // dropped while the loop has not been captured yet.
  void _schedule_broadcast(json::object payload);
  // Event loop: true when every client's queue is empty and no send is
  // in flight.
  bool live_idle() const;
  // Connected live clients (any thread).
  std::size_t client_count() const { return client_count_; }

  // ------------------------------------------------------------ sampling
  // One tick of the sampling loop, without the pacing (tests drive it).
  asio::awaitable<void> _tick();
  // The trigger decision for the newest sample.
  void _maybe_trigger(const Sample& sample);
  // The periodic health-check decision.
  void _maybe_heartbeat(const Settings& settings);

  // ------------------------------------------------------------ investigations
  // Opens (or reopens) a card and investigates it; returns the card as
  // stored at the end.
  asio::awaitable<Incident> investigate(InvestigateArgs args);
  // Runs investigate for a trigger or heartbeat; billing refusals end it
  // quietly, other failures are logged.
  asio::awaitable<void> _unattended_investigate(InvestigateArgs args);
  // When set, investigate runs this instead of its own body (tests).
  std::function<asio::awaitable<Incident>(InvestigateArgs)> investigate_entry;

  // Starts `task` on the event loop under `name` (recorded in started_tasks).
  void _spawn(std::string name, asio::awaitable<void> task);
  // Names of the tasks started so far (the most recent 64), oldest first.
  std::vector<std::string> started_tasks() const { return started_tasks_.get(); }

  // ------------------------------------------------------------ identity
  // Records the verified user (any thread); a new uid switches the current
  // database to that user's own file. An empty token keeps the previous one.
  void remember_user(const auth::AuthUser& user, const std::string& id_token = "");
  void _switch_user_store(const std::string& uid);
  void clear_user();
  void sign_out_session();
  // The "session_lock" message on the rising edge of the lock, else none.
  std::optional<json::object> poll_session_lock();
  bool session_invalidate_pending() const;
  // The one-time pull of the user's mirrored activity (event loop).
  asio::awaitable<void> ensure_activity_hydrated();
  // The database's activity hook.
  void _on_store_activity(const std::string& kind, const json::value& payload);

  // Runs `f` on a worker thread and resumes on the event loop with its
  // result (or its exception). Pass a named function object: GCC 12
  // destroys a lambda temporary inside a co_await expression twice.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> on_worker(F f);

  // ============================================================ cards and fixes
  // Investigations, the card answers, fix execution, confirm tokens and the
  // desk-turn delivery that actions use (incidents.cpp, execution.cpp).

  // The one investigator, built with the runtime (it reads the model setting
  // of the boot database then).
  std::unique_ptr<agent::InvestigatorHost> _agent_host;
  std::unique_ptr<agent::Investigator> investigator;
  void _init_investigator();
  // What the credit meter reads and writes of this runtime.
  billing::MeterPorts _meter_ports();

  // The body of one investigation, steps 1 to 11 (run under the meter).
  asio::awaitable<Incident> _investigation_body(InvestigateArgs args);
  // Appends a proposal to a stored card (nothing when it is gone); no broadcast.
  void attach_proposal(const std::string& incident_id, const ProposedAction& fix);
  // One pass over a process: {pid, name, cpu, rss, status, exe, cmdline,
  // create_time, username} or {pid, error}. `cpu` is the newest sample's
  // reading of that process when it has one, else 0.0.
  json::object process_detail(std::int64_t pid);
  // The user's card answers (event loop). Fine and busy give none for an
  // unknown card; the other two {status "error", detail "Unknown incident"}.
  std::optional<Incident> mark_fine(const std::string& incident_id);
  std::optional<Incident> mark_busy(const std::string& incident_id);
  json::object open_fix_chat(const std::string& incident_id);
  json::object fix_incident(const std::string& incident_id);
  // The text reads as an order.
  bool looks_imperative(std::string_view text) const;

  // Runs one fix under the consent rules (event loop or a worker thread).
  json::object try_execute(const ProposedAction& action, const TryExecuteArgs& args);
  json::object _pending_admin(const ProposedAction& action, const actions::ActionDef& spec,
                              const std::optional<std::string>& incident_id,
                              const std::string& source, const json::object& result);
  json::object _remember_result(const ProposedAction& action, json::object result,
                                const TryExecuteArgs& args);
  json::object _apply_known_lesson(const ProposedAction& failed, const ErrorLesson& lesson,
                                   json::object failed_result, const TryExecuteArgs& args);
  // Confirm tokens: issued into memory and the database; consumed from both.
  std::string issue_confirm(const ProposedAction& action,
                            const std::optional<std::string>& incident_id);
  std::optional<json::object> consume_confirm(const std::string& token);
  std::optional<json::object> _confirm_from_hitl(const std::string& token);
  std::optional<json::object> _pending_from_open_hitl(const AgentSession& session) const {
    return vexmoor::_pending_from_open_hitl(session);
  }
  // Writes an action-log row; announced ("action_log") only on the loop.
  ActionLogRow _log(const std::string& action_id, const std::string& source,
                    const std::string& status, const std::optional<std::string>& incident_id,
                    const std::string& detail, const std::string& undo_hint);
  // Runs an allowlisted action; empty means actions::execute (tests set it).
  std::function<json::object(std::string_view, const json::object&,
                             const actions::ExecuteOptions&)>
      action_runner;

  // Desk-turn fields and delivery, safe from any thread.
  Guarded<std::string> _draft_reply;
  Guarded<std::optional<std::string>> _turn_assistant_id;
  std::atomic<bool> _streamed_tokens{false};
  Guarded<std::shared_ptr<StreamBus>> _stream_bus;
  void note_trace(const AgentTrace& trace);
  std::vector<AgentTrace> take_traces();
  void show_term(const ProposedAction& action, std::string_view status,
                 std::string_view output = {}, std::string_view hint = {});
  void show_term(std::string_view command, std::string_view status, std::string_view output = {},
                 std::string_view hint = {});
  void _push_stream(json::object event);
  void _push_agent_session();
  void _persist_draft_reply();

 private:
  struct LiveClient;
  asio::awaitable<void> _loop();
  void _enqueue(const std::shared_ptr<LiveClient>& c, std::shared_ptr<const std::string> text);
  asio::awaitable<void> _pump(std::shared_ptr<LiveClient> c);
  void _drop_client(const std::shared_ptr<LiveClient>& c, bool abort_socket);
  void _attach_hook(const std::shared_ptr<Store>& s);

  asio::io_context& loop_;
  asio::any_io_executor workers_;
  RuntimeOptions options_;
  Guarded<std::shared_ptr<Store>> store_;
  std::shared_ptr<Store> _boot_store;
  std::optional<std::filesystem::path> _data_dir;
  std::function<bool()> _session_locked;
  Guarded<std::optional<Sample>> latest_;
  std::atomic<bool> _aio{false};  // the event loop has been captured
  std::mutex identity_mu_;        // one sign-in change at a time

  // Live clients (event loop only).
  std::unordered_map<LiveSocket*, std::shared_ptr<LiveClient>> sockets_;
  std::atomic<std::size_t> client_count_{0};

  // The sampling loop task.
  std::atomic<bool> _task_running{false};
  bool stopping_ = false;
  asio::cancellation_signal stop_signal_;
  std::unique_ptr<asio::steady_timer> done_timer_;
  Guarded<std::vector<std::string>> started_tasks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

template <class F>
asio::awaitable<std::invoke_result_t<F>> Runtime::on_worker(F f) {
  // Not a coroutine itself: the work and its result travel in handlers, posted
  // to the pool and back to the awaiting coroutine's executor.
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [workers = workers_](auto handler, F fn) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(workers, [handler = std::move(handler), fn = std::move(fn), ex]() mutable {
            std::exception_ptr e;
            try {
              fn();
            } catch (...) {
              e = std::current_exception();
            }
            asio::post(ex, [handler = std::move(handler), e]() mutable { std::move(handler)(e); });
          });
        },
        asio::use_awaitable, std::move(f));
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        [workers = workers_](auto handler, F fn) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(workers, [handler = std::move(handler), fn = std::move(fn), ex]() mutable {
            std::exception_ptr e;
            R r{};
            try {
              r = fn();
            } catch (...) {
              e = std::current_exception();
            }
            asio::post(ex, [handler = std::move(handler), e, r = std::move(r)]() mutable {
              std::move(handler)(e, std::move(r));
            });
          });
        },
        asio::use_awaitable, std::move(f));
  }
}

}  // namespace vexmoor
