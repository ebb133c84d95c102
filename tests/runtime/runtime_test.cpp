/*
 * Drives a whole Runtime with scripted samples, in-memory sockets and a clock set by hand, then
 * checks what it stores, sends and starts. A test calls make_runtime, usually signs a user in, and
 * feeds samples through tick, which runs one sampling pass on the fixture's io_context and drains
 * what that pass spawned. The fixture gives the loop no thread of its own, so work on it advances
 * inside the testing helpers, and the test decides the order of events. Results come from the
 * runtime's accessors, from the messages a MemorySocket kept and from the recorded investigation
 * arguments. A few tests use real threads or real waiting, because there timing or locking is the
 * subject.
 */
#include "vexmoor/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/runtime_harness.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/agent/host.hpp"
#include "vexmoor/platform/process.hpp"
#include "vexmoor/runtime/incidents.hpp"
#include "vexmoor/runtime/session_lock.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {
namespace {

namespace fs = std::filesystem;
using testing::parse_obj;
using testing::MemorySocket;
using testing::ScriptedCollector;
using namespace std::chrono_literals;

// Base for sample timestamps. It is unrelated to the fixture's wall value: cooldowns and rollups
// are checked against sample time, the heartbeat against wall, so a test can move one without the
// other.
constexpr double T0 = 1'800'000'000.0;

fs::path make_temp_dir() { return testing::make_temp_dir("vexmoor-rt"); }

// The baseline that starts nothing, even when a heartbeat is due. Tests change one field of it, so
// whatever then happens is caused by that field.
Sample quiet_sample(double ts) {
  Sample s;
  s.ts = ts;
  s.cpu = 5;
  s.ram_percent = 30;
  s.ram_used_bytes = 1 << 30;
  // The LL matters: 8 << 30 is 2^33, which does not fit a 32-bit int, while the 1 << 30 above
  // still does.
  s.ram_total_bytes = 8LL << 30;
  s.disk_percent = 40;
  s.processes.push_back(ProcessSnap{.pid = 10, .name = "idle", .cpu = 1.0, .rss = 1000});
  return s;
}

// A sample whose hung windows each give one "hung:<name>" event, in order.
Sample hung_sample(double ts, std::vector<std::pair<std::int64_t, std::string>> hung) {
  Sample s = quiet_sample(ts);
  for (auto& [pid, name] : hung) {
    // The pid goes into both lists. hung_pids marks it as hung, and the process entry is the one
    // place that holds the name the fingerprint is built from.
    s.hung_pids.push_back(pid);
    s.processes.push_back(ProcessSnap{.pid = pid, .name = name, .cpu = 0.0, .rss = 1000});
  }
  return s;
}

std::string type_of(const std::string& text) {
  // Copied into a std::string because the parsed object is a temporary. A message with no string
  // under "type" throws, which fails the test.
  return std::string(parse_obj(text).at("type").as_string());
}

// Owns everything the runtime borrows: the loop, the worker pool, the boot database and a scratch
// directory. The runtime is not built in SetUp because tests choose between running with and
// without a data directory.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    boot = std::make_shared<Store>(dir / "boot.db");
    collector = std::make_shared<ScriptedCollector>();
  }
  void TearDown() override {
    // Order matters here. The runtime goes first, while the loop and pool it was built on still
    // exist; joining the pool then lets running workers finish before their files are deleted.
    rt.reset();
    pool.join();
    // With an error_code, a failed removal does not throw. The fixture still holds the boot
    // database open at this point, and some platforms refuse to delete an open file.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Passing false keeps signed-in users on the boot database, since there is no directory to put
  // their own files in. The short send timeout and small queue are what the stalled-client and
  // overflow tests count on.
  void make_runtime(bool with_data_dir = true) {
    RuntimeOptions o;
    o.collector = collector;
    if (with_data_dir) o.data_dir = dir;
    // This and the clock below read the fixture's members at call time, so a test locks the
    // session or moves time by plain assignment after the runtime exists.
    o.session_locked = [this] { return locked; };
    o.first_tick_delay_s = 0.0;
    o.live_send_timeout_s = 0.3;
    o.live_queue_max = 8;
    o.clock = [this] { return wall; };
    rt = std::make_unique<Runtime>(loop, pool.get_executor(), boot, std::move(o));
    rt->remember_loop();  // not on the loop: nothing
    // Investigations are recorded rather than run, so the decisions can be
    // checked one by one.
    rt->cards().set_investigate_entry([this](InvestigateArgs a) -> asio::awaitable<Incident> {
      // The stub finishes at once, so after a tick has drained no investigation is left running to
      // hold back the next decision.
      invocations.push_back(a);
      Incident i;
      i.id = new_id();
      i.fingerprint = a.fingerprint;
      co_return i;
    });
  }
  // Queues one sample and runs one pass over it. The drain is needed because client sends and
  // investigations run as tasks of their own and may not be done when the pass itself returns.
  void tick(Sample s) {
    collector->push(std::move(s));
    testing::run_on(loop, rt->sampling().tick());
    testing::drain(loop);
  }
  void sign_in(const std::string& uid) {
    // Email and token are both derived from the uid, so an identity put together from two users
    // can be recognised.
    rt->users().remember_user(auth::AuthUser{uid, uid + "@example.com", "User " + uid}, "tok-" + uid);
  }

  fs::path dir;
  asio::io_context loop;
  asio::thread_pool pool{2};
  std::shared_ptr<Store> boot;
  std::shared_ptr<ScriptedCollector> collector;
  std::unique_ptr<Runtime> rt;
  // Kept in the order the decisions were taken, which the tests rely on when they index into it.
  std::vector<InvestigateArgs> invocations;
  bool locked = false;
  double wall = testing::now_s();  // the runtime's clock
};

// ---------------------------------------------------------------- sampling

TEST_F(RuntimeTest, TickKeepsRingLatestAndBroadcastsSample) {
  make_runtime();
  auto ws = std::make_shared<MemorySocket>(loop);
  testing::run_on(loop, rt->register_client(ws));
  testing::drain(loop);
  // Samples 0 to 244 go in. For the oldest one left to be number 5, as checked below, the ring
  // must hold 240.
  for (int i = 0; i < 245; ++i) {
    Sample s = quiet_sample(T0 + i);
    s.cpu = i % 100;
    s.processes.clear();
    for (int p = 0; p < 10; ++p)
      s.processes.push_back(ProcessSnap{100 + p, "proc-" + std::to_string(p), 50.0 - p, 1 << 20, "running", false});
    collector->push(s);
  }
  // Nothing is drained between these ticks, and a client's queue holds only 8 messages. For all
  // 245 samples to arrive, the client's writer has to make progress while the ticks run.
  for (int i = 0; i < 245; ++i) testing::run_on(loop, rt->sampling().tick());
  testing::drain(loop);
  EXPECT_EQ(rt->sampling().ring().size(), collector::RING_MAX);
  EXPECT_DOUBLE_EQ(rt->sampling().ring().front().ts, T0 + 5);  // oldest dropped first
  ASSERT_TRUE(rt->latest());
  EXPECT_DOUBLE_EQ(rt->latest()->ts, T0 + 244);
  // One board sent on registration plus 245 samples.
  ASSERT_EQ(ws->sent.size(), 246u);
  EXPECT_EQ(type_of(ws->sent[0]), "board");
  auto last = parse_obj(ws->sent.back());
  EXPECT_EQ(last.at("type").as_string(), "sample");
  EXPECT_DOUBLE_EQ(last.at("ts").as_double(), T0 + 244);
  // The last sample has i = 244, and 244 % 100 is 44.
  EXPECT_DOUBLE_EQ(last.at("gauges").as_object().at("cpu").as_double(), 44.0);
  EXPECT_EQ(last.at("color").as_string(), "green");
  EXPECT_EQ(last.at("whats_wrong").as_string(), "All quiet.");
  // The top processes ride along: the page needs no other request per sample.
  const json::array& procs = last.at("processes").as_array();
  // Ten processes go in and eight come out, so the last one sent is p = 7 with pid 107.
  ASSERT_EQ(procs.size(), 8u);
  EXPECT_EQ(procs[0].at("name").as_string(), "proc-0");
  EXPECT_EQ(procs[7].at("pid").as_int64(), 107);
}

TEST_F(RuntimeTest, TheSampleSaysWhichProcessesNoFixMayTouchAndWhy) {
  make_runtime();
  auto ws = std::make_shared<MemorySocket>(loop);
  testing::run_on(loop, rt->register_client(ws));
  testing::drain(loop);
  // Each row pairs a process with the exact protection text expected, where an empty text means
  // not protected. Five rows stay below the eight processes a message carries, so none is cut and
  // index i means the same row in every list compared below.
  const struct {
    ProcessSnap p;
    std::string want;
  } rows[] = {
      {{.pid = 1, .name = "init"}, "PID 1 is a kernel/system process."},
      {{.pid = platform::own_pid(), .name = "vexmoor"}, "Refusing to touch this health app."},
      {{.pid = 3999991, .name = "lsass.exe"}, "lsass.exe is on the deny list."},
      // A security product only needs the second confirmation: not marked.
      {{.pid = 3999992, .name = "MsMpEng.exe"}, ""},
      {{.pid = 3999993, .name = "make", .user = "ada", .command = "make -j4 all"}, ""},
  };
  Sample s = quiet_sample(T0);
  s.processes.clear();
  for (const auto& r : rows) s.processes.push_back(r.p);
  tick(s);
  // The parsed message needs a name of its own, because sent is a reference into it and would
  // dangle if taken from a temporary.
  const json::object message = parse_obj(ws->sent.back());
  const json::array& sent = message.at("processes").as_array();
  ASSERT_EQ(sent.size(), std::size(rows));
  ASSERT_TRUE(rt->latest());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(sent[i].at("protection").as_string(), rows[i].want) << rows[i].p.name;
    EXPECT_EQ(rt->latest()->processes[i].protection, rows[i].want) << rows[i].p.name;
  }
  EXPECT_EQ(sent[4].at("user").as_string(), "ada");
  EXPECT_EQ(sent[4].at("command").as_string(), "make -j4 all");
  // The ring keeps them too, for the board's later answers.
  EXPECT_EQ(rt->sampling().ring().back().expand().processes[1].protection,
            "Refusing to touch this health app.");
}

TEST_F(RuntimeTest, RollupStoredOnlyWhileSignedIn) {
  make_runtime(false);
  // ts 0..60 closes the first minute on its 61st sample: nobody signed in.
  for (int i = 0; i <= 60; ++i) tick(quiet_sample(T0 + i));
  // The minute did close, but with nobody signed in its row is not written.
  EXPECT_TRUE(boot->samples_since(0).empty());
  sign_in("u1");  // no data directory: stays on the boot database
  ASSERT_EQ(rt->store(), boot);
  // Second minute, this time with a user. These 60 samples run from T0 + 61 to T0 + 120.
  for (int i = 61; i <= 120; ++i) tick(quiet_sample(T0 + i));
  auto rows = boot->samples_since(0);
  ASSERT_EQ(rows.size(), 1u);
  // The row is stamped 60 seconds after the first close at T0 + 60. The unsaved first minute
  // therefore still restarted the count; otherwise a row would have appeared at T0 + 61, right
  // after the sign-in.
  EXPECT_DOUBLE_EQ(rows[0].ts, T0 + 120);
  EXPECT_DOUBLE_EQ(rows[0].cpu, 5.0);
  EXPECT_EQ(rows[0].top.size(), 1u);
}

TEST_F(RuntimeTest, SampleLoopPacesAboutOneSecondAndSurvivesCollectorErrors) {
  make_runtime();
  auto ws = std::make_shared<MemorySocket>(loop);
  testing::run_on(loop, rt->register_client(ws));
  collector->push(quiet_sample(T0));
  // Makes the very first collection fail, so the test also shows that an error does not end the
  // loop.
  collector->fail_next(1);
  auto start = std::chrono::steady_clock::now();
  rt->start();
  // First tick fails: the sample arrives a second later, then one per second.
  testing::run_for(loop, 3500ms);
  auto elapsed = std::chrono::steady_clock::now() - start;
  testing::run_on(loop, rt->stop());
  EXPECT_FALSE(rt->running());
  int samples = 0;
  for (auto& m : ws->sent) samples += type_of(m) == "sample";
  // In 3.5 seconds ticks fall at about 0, 1, 2 and 3 seconds: four calls, of which the first
  // yields no sample. The limits of two to four samples leave room for a slow machine.
  EXPECT_GE(collector->calls(), 3);
  EXPECT_GE(samples, 2);
  EXPECT_LE(samples, 4);
  EXPECT_GE(elapsed, 3s);
  // Stopped: no more ticks.
  int calls = collector->calls();
  // Longer than one period, so a loop that survived stop would have called the collector again.
  testing::run_for(loop, 1300ms);
  EXPECT_EQ(collector->calls(), calls);
  auto tasks = rt->started_tasks();
  ASSERT_FALSE(tasks.empty());
  EXPECT_EQ(tasks.front(), "health-loop");
}

// ---------------------------------------------------------------- triggers

TEST_F(RuntimeTest, NobodySignedInStartsNothingAndLeavesCooldownUntouched) {
  make_runtime();
  tick(hung_sample(T0, {{1234, "Editor"}}));
  EXPECT_TRUE(invocations.empty());
  // A cooldown noted here would swallow the same event one second later, when somebody has signed
  // in and it should count.
  EXPECT_TRUE(rt->sampling().cooldowns().empty());
  sign_in("u1");
  tick(hung_sample(T0 + 1, {{1234, "Editor"}}));
  ASSERT_EQ(invocations.size(), 1u);
  EXPECT_EQ(invocations[0].source, "trigger");
  EXPECT_EQ(invocations[0].trigger_kind, "hung");
  // The fingerprint holds the name in lower case, while the detail text keeps it as the process
  // reported it.
  EXPECT_EQ(invocations[0].fingerprint, "hung:editor");
  EXPECT_EQ(invocations[0].trigger_detail, "Editor (pid 1234) is not responding");
  EXPECT_DOUBLE_EQ(rt->sampling().cooldowns().at("hung:editor"), T0 + 1);
  auto tasks = rt->started_tasks();
  EXPECT_EQ(tasks.back(), "invest-hung");
}

TEST_F(RuntimeTest, OneInvestigationPerTickInDetectionOrder) {
  make_runtime();
  sign_in("u1");
  tick(hung_sample(T0, {{200, "alpha"}, {300, "beta"}}));
  ASSERT_EQ(invocations.size(), 1u);
  EXPECT_EQ(invocations[0].fingerprint, "hung:alpha");
  // Beta was passed over, not handled, so it gets no cooldown. That is what lets it start on the
  // next tick, when alpha is cooling down.
  EXPECT_EQ(rt->sampling().cooldowns().count("hung:beta"), 0u);
  tick(hung_sample(T0 + 1, {{200, "alpha"}, {300, "beta"}}));
  ASSERT_EQ(invocations.size(), 2u);
  EXPECT_EQ(invocations[1].fingerprint, "hung:beta");
  tick(hung_sample(T0 + 2, {{200, "alpha"}, {300, "beta"}}));
  EXPECT_EQ(invocations.size(), 2u);  // both cooling down
}

TEST_F(RuntimeTest, CooldownCountsSampleTime) {
  make_runtime();
  sign_in("u1");
  tick(hung_sample(T0, {{200, "alpha"}}));
  ASSERT_EQ(invocations.size(), 1u);
  // The cooldown is 480 seconds: 479 is still inside, and exactly 480 starts again. The wall value
  // stays put throughout, so the elapsed time can only come from the samples.
  tick(hung_sample(T0 + 479, {{200, "alpha"}}));
  EXPECT_EQ(invocations.size(), 1u);
  tick(hung_sample(T0 + 480, {{200, "alpha"}}));
  ASSERT_EQ(invocations.size(), 2u);
  // The second start resets the cooldown to its own sample time.
  EXPECT_DOUBLE_EQ(rt->sampling().cooldowns().at("hung:alpha"), T0 + 480);
}

TEST_F(RuntimeTest, SilencedEventsAreSkippedWithoutCooldown) {
  make_runtime();
  sign_in("u1");
  // Fetched after the sign-in, which has switched to the user's own database. Rules and mutes
  // written to the boot database would not reach these decisions.
  auto db = rt->store();
  db->add_rule("ALPHA", "fine by me");                // rule, case-insensitive
  db->add_mute("beta", T0 + 3600, "busy");             // active mute
  db->add_mute("gamma", T0 - 1, "expired");            // expired: silences nothing
  // Gamma comes last in detection order and is still chosen, so silenced events do not use up the
  // one start a tick allows.
  tick(hung_sample(T0, {{200, "alpha"}, {300, "beta"}, {400, "gamma"}}));
  ASSERT_EQ(invocations.size(), 1u);
  EXPECT_EQ(invocations[0].fingerprint, "hung:gamma");
  EXPECT_EQ(rt->sampling().cooldowns().count("hung:alpha"), 0u);
  EXPECT_EQ(rt->sampling().cooldowns().count("hung:beta"), 0u);
}

TEST_F(RuntimeTest, NoDecisionWhileInvestigating) {
  make_runtime();
  sign_in("u1");
  auto ws = std::make_shared<MemorySocket>(loop);
  testing::run_on(loop, rt->register_client(ws));
  // A chat order whose fix is still running keeps an investigation going.
  std::promise<void> release;
  // A shared_future can be copied into the runner. If an assertion leaves the test early,
  // destroying the promise makes the future ready, so the worker wakes and the pool can be joined
  // in TearDown.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> entered{false};
  rt->fixes().set_action_runner(
      [&entered, gate](std::string_view, const json::object&, const actions::ExecuteOptions&) {
        // Set before the wait, on a worker thread, so the test knows the fix is under way and held
        // there.
        entered = true;
        gate.wait();
        return actions::ActionResult::make(actions::ActionStatus::ok,
                                           "Cleared 0 temp items (0 in use).");
      });
  auto recording = [this](InvestigateArgs a) -> asio::awaitable<Incident> {
    invocations.push_back(a);
    co_return Incident{};
  };
  // Clearing the entry brings back the runtime's own investigation, which is needed for the chat
  // order to reach the action runner at all.
  rt->cards().set_investigate_entry(nullptr);
  InvestigateArgs order;
  order.source = "chat";
  order.trigger_kind = "chat";
  order.trigger_detail = "please clear temp files";
  order.user_message = order.trigger_detail;
  order.chat_imperative = true;
  rt->spawn("invest-chat", rt->cards().unattended_investigate(order));
  // Gives the worker up to 500 rounds of 10 ms, about five seconds, and goes on as soon as it has
  // entered.
  for (int i = 0; i < 500 && !entered; ++i) testing::run_for(loop, 10ms);
  ASSERT_TRUE(entered);
  ASSERT_TRUE(rt->cards().investigating());
  // The recorder goes back in while the order is still held, so any decision taken from here on is
  // recorded. The order already running is not affected.
  rt->cards().set_investigate_entry(recording);

  double hb_before = rt->sampling().heartbeat_at();
  wall += 481;  // a heartbeat would be due
  tick(hung_sample(T0, {{200, "alpha"}}));
  EXPECT_TRUE(invocations.empty());
  // An unchanged heartbeat time means the due beat was put off, not used up, so it can still fire
  // once the investigation ends.
  EXPECT_EQ(rt->sampling().heartbeat_at(), hb_before);
  EXPECT_EQ(type_of(ws->sent.back()), "sample");  // samples still flow
  release.set_value();
  for (int i = 0; i < 500 && rt->cards().investigating(); ++i) testing::run_for(loop, 10ms);
  ASSERT_FALSE(rt->cards().investigating());
  tick(hung_sample(T0 + 1, {{200, "alpha"}}));
  // Both decisions are taken again: the trigger, then the due heartbeat.
  ASSERT_EQ(invocations.size(), 2u);
  EXPECT_EQ(invocations[0].fingerprint, "hung:alpha");
  EXPECT_EQ(invocations[1].fingerprint, "heartbeat");
}

TEST_F(RuntimeTest, HeartbeatIntervalGateAndIdentity) {
  make_runtime();
  auto db = rt->store();
  Settings st = db->get_settings();
  st.heartbeat_seconds = 0;  // 0 means the 480-second default
  db->put_settings(st);
  Sample full = quiet_sample(T0);
  full.disk_percent = 95;  // a full disk always justifies the health check
  const double start = rt->sampling().heartbeat_at();
  // Counting from construction means that starting the app does not set off a health check
  // straight away.
  EXPECT_EQ(start, wall);  // the first one is an interval after the start

  wall = start + 470;  // not yet due
  tick(full);
  EXPECT_TRUE(invocations.empty());
  EXPECT_DOUBLE_EQ(rt->sampling().heartbeat_at(), start);

  wall = start + 481;  // due, but nobody signed in: taken, nothing starts
  full.ts += 1;
  tick(full);
  EXPECT_TRUE(invocations.empty());
  // The beat counts as taken although nothing started, so signing in a moment later does not set
  // off an overdue one.
  EXPECT_DOUBLE_EQ(rt->sampling().heartbeat_at(), wall);

  sign_in("u1");
  db = rt->store();
  // Settings live in the database, and the sign-in has just switched to another one, so they are
  // written again.
  db->put_settings(st);
  wall += 481;  // due, signed in, but the machine is fine
  // The disk is at 40 percent here instead of 95. The interval still restarts, so the next check
  // is due 480 seconds from this tick.
  tick(quiet_sample(T0 + 2));
  EXPECT_TRUE(invocations.empty());
  EXPECT_DOUBLE_EQ(rt->sampling().heartbeat_at(), wall);

  wall += 481;
  full.ts = T0 + 3;
  tick(full);
  ASSERT_EQ(invocations.size(), 1u);
  EXPECT_EQ(invocations[0].source, "heartbeat");
  EXPECT_EQ(invocations[0].trigger_kind, "heartbeat");
  EXPECT_EQ(invocations[0].trigger_detail, "Periodic health check");
  EXPECT_EQ(invocations[0].fingerprint, "heartbeat");
  EXPECT_EQ(rt->started_tasks().back(), "invest-heartbeat");
  EXPECT_TRUE(rt->sampling().cooldowns().empty());  // heartbeats have no fingerprint cooldown
}

TEST_F(RuntimeTest, PlaceholderInvestigationOpensAndAnnouncesCard) {
  make_runtime();
  // Without an entry, investigate takes the runtime's own path, which opens a card in the store.
  rt->cards().set_investigate_entry(nullptr);
  sign_in("u1");
  auto ws = std::make_shared<MemorySocket>(loop);
  testing::run_on(loop, rt->register_client(ws));
  InvestigateArgs a;
  a.source = "whats_wrong";
  a.trigger_kind = "manual";
  a.trigger_detail = "User asked what's wrong";
  Incident card = testing::run_on(loop, rt->cards().investigate(a));
  testing::drain(loop);
  // No fingerprint was given, so it is made from the source and the trigger kind.
  EXPECT_EQ(card.fingerprint, "whats_wrong:manual");
  EXPECT_EQ(card.source, IncidentSource::whats_wrong);
  EXPECT_TRUE(rt->store()->get_incident(card.id));
  EXPECT_FALSE(rt->cards().investigating());
  // The first message is the board from registration. The investigation adds at least three: the
  // card twice, then a new board.
  ASSERT_GE(ws->sent.size(), 4u);
  EXPECT_EQ(type_of(ws->sent[1]), "incident");
  EXPECT_EQ(type_of(ws->sent[2]), "incident");
  EXPECT_EQ(type_of(ws->sent[3]), "board");
}

// ---------------------------------------------------------------- live clients

TEST_F(RuntimeTest, BoardIsFirstAndAFailingClientIsDroppedAlone) {
  make_runtime();
  auto a = std::make_shared<MemorySocket>(loop);
  auto b = std::make_shared<MemorySocket>(loop);
  testing::run_on(loop, rt->register_client(a));
  testing::run_on(loop, rt->register_client(b));
  testing::drain(loop);
  EXPECT_TRUE(a->accepted);
  // Still one message after the second client joined: the board goes to the newcomer alone.
  ASSERT_EQ(a->sent.size(), 1u);
  auto first = parse_obj(a->sent[0]);
  EXPECT_EQ(first.at("type").as_string(), "board");
  EXPECT_TRUE(first.at("board").as_object().contains("open_incidents"));
  EXPECT_EQ(rt->live().client_count(), 2u);

  b->fail = true;
  tick(quiet_sample(T0));
  EXPECT_EQ(rt->live().client_count(), 1u);
  tick(quiet_sample(T0 + 1));
  // The board and two samples. The failing client keeps just its board, because the send that
  // failed is not recorded.
  EXPECT_EQ(a->sent.size(), 3u);
  EXPECT_EQ(b->sent.size(), 1u);
  // The failed send has already removed this client.
  rt->live().drop(b);  // dropping an absent client is no error
  rt->live().drop(a);
  EXPECT_EQ(rt->live().client_count(), 0u);
  tick(quiet_sample(T0 + 2));
  EXPECT_EQ(a->sent.size(), 3u);  // removed at once: nothing more is sent
}

TEST_F(RuntimeTest, StalledClientNeverHoldsTheTickAndIsDroppedAfterTheBound) {
  make_runtime();
  auto good = std::make_shared<MemorySocket>(loop);
  auto stuck = std::make_shared<MemorySocket>(loop);
  // Set before registering, so that even the first board never finishes sending.
  stuck->stall = true;
  testing::run_on(loop, rt->register_client(stuck));
  testing::run_on(loop, rt->register_client(good));
  // The stalled send never completes; each tick still finishes at once.
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    tick(quiet_sample(T0 + i));
    // Shorter than the 0.3 second send timeout, so a tick that waited for the stuck client would
    // be caught.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
  }
  EXPECT_EQ(good->sent.size(), 4u);
  // The stuck client is still counted, as its send has not yet reached the bound.
  EXPECT_EQ(rt->live().client_count(), 2u);
  testing::run_for(loop, 500ms);  // past the 0.3 s send bound
  EXPECT_TRUE(stuck->aborted);
  EXPECT_EQ(rt->live().client_count(), 1u);
  tick(quiet_sample(T0 + 3));
  EXPECT_EQ(good->sent.size(), 5u);
}

TEST_F(RuntimeTest, OverflowingQueueDropsTheClient) {
  make_runtime();
  auto stuck = std::make_shared<MemorySocket>(loop);
  stuck->stall = true;
  testing::run_on(loop, rt->register_client(stuck));
  // The first message is in flight; eight more fill the queue; the ninth
  // overflows it.
  testing::on_loop(loop, [&] {
    // The board from registration is in flight and takes no queue place, so these eight fill the
    // queue exactly and the client stays.
    for (int i = 0; i < 8; ++i) rt->broadcast(json::object{{"type", "board"}, {"n", i}});
  });
  EXPECT_EQ(rt->live().client_count(), 1u);
  testing::on_loop(loop, [&] { rt->broadcast(json::object{{"type", "board"}, {"n", 8}}); });
  // Overflow drops the client at once, without waiting for the send timeout.
  EXPECT_EQ(rt->live().client_count(), 0u);
  EXPECT_TRUE(stuck->aborted);
}

TEST_F(RuntimeTest, ScheduleBroadcastFromAnotherThread) {
  make_runtime();
  auto a = std::make_shared<MemorySocket>(loop);
  // Before the loop is captured, the message is dropped.
  rt->live().schedule_broadcast(json::object{{"type", "agent"}, {"n", 0}});
  testing::run_on(loop, rt->register_client(a));  // captures the loop
  std::thread t([&] { rt->live().schedule_broadcast(json::object{{"type", "agent"}, {"n", 1}}); });
  // Joining first ensures the message has been handed over before the loop runs again. It reaches
  // the socket only once the loop does run.
  t.join();
  testing::run_for(loop, 50ms);
  // The board and message 1. Message 0 is gone for good, not held back until the loop is known.
  ASSERT_EQ(a->sent.size(), 2u);
  EXPECT_EQ(type_of(a->sent[0]), "board");
  EXPECT_EQ(parse_obj(a->sent[1]).at("n").as_int64(), 1);
}

// ---------------------------------------------------------------- identity and lock

TEST_F(RuntimeTest, UsersSwitchToTheirOwnDatabases) {
  make_runtime();
  ASSERT_EQ(rt->store(), boot);
  sign_in("alice");
  auto alice_db = rt->store();
  EXPECT_NE(alice_db, boot);
  EXPECT_EQ(alice_db->path(), config::user_db_path("alice", dir));
  EXPECT_EQ(rt->identity().uid, "alice");
  EXPECT_EQ(rt->identity().id_token, "tok-alice");

  // Same uid again: no switch; an empty token keeps the previous one.
  rt->confirms().set_pending(actions::ActionResult::make(actions::ActionStatus::need_deep, ""));
  // Passes no token, so the stored one must survive, while the email is replaced. The pending
  // approval set above also survives, since the user did not change.
  rt->users().remember_user(auth::AuthUser{"alice", "a2@example.com", "A"});
  EXPECT_EQ(rt->store(), alice_db);
  EXPECT_EQ(rt->identity().id_token, "tok-alice");
  EXPECT_EQ(rt->identity().email, "a2@example.com");
  EXPECT_TRUE(rt->confirms().pending());

  // A marker that tells the two files apart: it must be missing for bob and back when alice
  // returns.
  alice_db->add_rule("alice-rule");
  sign_in("bob");
  auto bob_db = rt->store();
  EXPECT_EQ(bob_db->path(), config::user_db_path("bob", dir));
  EXPECT_TRUE(bob_db->list_rules().empty());
  EXPECT_FALSE(rt->confirms().pending());  // switching clears the pending approval
  EXPECT_FALSE(boot->is_closed());       // the boot database is never closed

  // Sign-out keeps the database; signing in again reopens the user's file.
  rt->users().sign_out_session();
  EXPECT_EQ(rt->identity().uid, "");
  EXPECT_EQ(rt->identity().id_token, "");
  EXPECT_EQ(rt->store(), bob_db);
  sign_in("alice");
  // Compares paths, not pointers, because the file may be open under a new Store.
  EXPECT_EQ(rt->store()->path(), alice_db->path());
  ASSERT_EQ(rt->store()->list_rules().size(), 1u);
  EXPECT_EQ(rt->store()->list_rules()[0].pattern, "alice-rule");
}

TEST_F(RuntimeTest, EachSignInAnswersItsUsersScopeAndASignOutLeavesOthersSignedIn) {
  make_runtime();
  // The returned scope ties an identity to its store, so later calls can name this user even when
  // someone else is current.
  UserScope amber = rt->users().remember_user(auth::AuthUser{"amber", "a@example.com", "A"}, "tok-a");
  EXPECT_EQ(amber.identity.id_token, "tok-a");
  EXPECT_EQ(amber.store->path(), config::user_db_path("amber", dir));
  sign_in("basil");
  // Her database stays open while Basil is current: the same one again.
  EXPECT_EQ(rt->users().user_store("amber", false), amber.store);
  EXPECT_EQ(rt->users().remember_user(auth::AuthUser{"amber", "", ""}, "tok-a").store, amber.store);
  // The line above made amber current again, so basil has to sign in once more before her sign-out
  // is tried.
  sign_in("basil");

  // Her sign-out, with Basil signed in since, signs out only her.
  rt->users().sign_out_session(amber);
  EXPECT_EQ(rt->identity().uid, "basil");
  // With false, a user whose database is not open yields null.
  EXPECT_EQ(rt->users().user_store("amber", false), nullptr);
  // Her next sign-in opens her file afresh.
  UserScope again = rt->users().remember_user(auth::AuthUser{"amber", "", ""}, "tok-a");
  // The test still holds the old store, so its address cannot be reused and a different pointer
  // really means a new object.
  EXPECT_NE(again.store, amber.store);
  EXPECT_EQ(again.store->path(), amber.store->path());
  rt->users().sign_out_session(again);
  EXPECT_EQ(rt->identity().uid, "");
}

TEST_F(RuntimeTest, DeletingOneAccountLeavesAnotherSignedInSinceAndItsDatabase) {
  make_runtime();
  UserScope amber = rt->users().remember_user(auth::AuthUser{"amber", "", ""}, "tok-a");
  amber.store->add_rule("amber-rule");
  sign_in("basil");
  auto basil_db = rt->store();
  basil_db->add_rule("basil-rule");

  // The test keeps its own reference to amber's store, so the deletion cannot depend on the last
  // reference going away.
  rt->users().delete_local_account(amber);
  EXPECT_FALSE(fs::exists(config::user_db_dir("amber", dir)));
  EXPECT_EQ(rt->identity().uid, "basil");
  EXPECT_EQ(rt->store(), basil_db);
  ASSERT_EQ(basil_db->list_rules().size(), 1u);
  EXPECT_EQ(basil_db->list_rules()[0].pattern, "basil-rule");
  // Her next sign-in starts from an empty file of her own.
  UserScope again = rt->users().remember_user(auth::AuthUser{"amber", "", ""}, "tok-a");
  EXPECT_TRUE(again.store->list_rules().empty());
}

TEST_F(RuntimeTest, WithoutDataDirectoryTheBootDatabaseStays) {
  make_runtime(false);
  sign_in("alice");
  EXPECT_EQ(rt->store(), boot);
  // The identity changes even though the database does not.
  EXPECT_EQ(rt->identity().uid, "alice");
}

TEST_F(RuntimeTest, UserDatabaseThatCannotOpenLeavesNobodySignedIn) {
  make_runtime();
  sign_in("bob");
  auto bob_db = rt->store();
  // A plain file where Alice's folder belongs.
  fs::path blocked = config::user_db_dir("alice", dir);
  { std::ofstream(blocked) << "x"; }
  // The failed switch signs bob out too: a failure leaves no identity at all, not the previous
  // one. The store in use remains his, since nothing replaced it.
  EXPECT_ANY_THROW(sign_in("alice"));
  EXPECT_EQ(rt->identity().uid, "");
  EXPECT_EQ(rt->identity().id_token, "");
  EXPECT_EQ(rt->store(), bob_db);
  // Her next request, once the folder can be made, lands in her own database.
  fs::remove(blocked);
  sign_in("alice");
  EXPECT_EQ(rt->identity().uid, "alice");
  EXPECT_EQ(rt->store()->path(), config::user_db_path("alice", dir));
}

TEST_F(RuntimeTest, HydrationRunsOncePerSignInAndAgainAfterALock) {
  make_runtime();
  auto hydrations = [&] {
    testing::drain(loop);
    int n = 0;
    // The task name carries only the start of the uid, "carolina" from "carolina-7".
    for (auto& t : rt->started_tasks()) n += t == "hydrate-carolina";
    return n;
  };
  sign_in("carolina-7");  // the loop is not captured yet: nothing starts
  EXPECT_EQ(hydrations(), 0);
  // Has to run on the loop to capture it; the call in make_runtime ran outside and had no effect.
  testing::on_loop(loop, [&] { rt->remember_loop(); });
  sign_in("carolina-7");
  // The earlier sign-in could not start the hydration, so it was still owed and this one starts
  // it.
  EXPECT_EQ(hydrations(), 1);
  auto first_db = rt->store();
  for (int i = 0; i < 3; ++i) sign_in("carolina-7");  // every request of a session
  EXPECT_EQ(hydrations(), 1);

  // After a lock, the same user's next request reopens the database and
  // hydrates it again.
  locked = true;
  ASSERT_TRUE(rt->users().poll_session_lock());
  sign_in("carolina-7");
  EXPECT_NE(rt->store(), first_db);
  EXPECT_EQ(rt->store()->path(), first_db->path());
  EXPECT_EQ(hydrations(), 2);
}

TEST_F(RuntimeTest, LockRisingEdgeSignsOutOnceAndWritesMarker) {
  make_runtime();
  auto ws = std::make_shared<MemorySocket>(loop);
  testing::run_on(loop, rt->register_client(ws));
  sign_in("alice");
  EXPECT_FALSE(rt->users().poll_session_lock());
  locked = true;
  // The change from unlocked to locked does the work: it signs the user out, writes the marker
  // file and returns the message.
  auto msg = rt->users().poll_session_lock();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->at("type").as_string(), "session_lock");
  EXPECT_EQ(rt->identity().uid, "");
  EXPECT_TRUE(rt->users().session_invalidate_pending());
  EXPECT_EQ(invalidate_path(dir), dir / "session.invalidate");
  {
    // The inner scope closes the file before the later sign-out has to remove it.
    std::ifstream f(invalidate_path(dir));
    std::string body((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(body, "1");
  }
  EXPECT_FALSE(rt->users().poll_session_lock());  // staying locked sends nothing more
  tick(quiet_sample(T0));                 // the tick polls too
  testing::drain(loop);
  int locks = 0;
  for (auto& m : ws->sent) locks += type_of(m) == "session_lock";
  // The first poll both returned the message and sent it to clients. The tick's poll saw a session
  // that was already locked and added nothing.
  EXPECT_EQ(locks, 1);
  locked = false;
  EXPECT_FALSE(rt->users().poll_session_lock());  // unlocking sends nothing
  // Unlocking leaves the marker in place; it takes a sign-out to remove it, even with nobody
  // signed in.
  EXPECT_TRUE(rt->users().session_invalidate_pending());
  rt->users().sign_out_session();
  EXPECT_FALSE(rt->users().session_invalidate_pending());
  rt->users().sign_out_session();  // a missing marker is no error
  EXPECT_FALSE(rt->users().session_invalidate_pending());
}

TEST_F(RuntimeTest, WorkerThreadsSignInWhileTicksRun) {
  make_runtime();
  std::atomic<bool> done{false};
  std::thread guard([&] {
    // The last round has i = 199, which is odd, so alice must be the user left at the end.
    for (int i = 0; i < 200; ++i) {
      std::string uid = (i % 2) ? "alice" : "bob";
      rt->users().remember_user(auth::AuthUser{uid, "", ""}, "tok");
      (void)rt->health_board();
    }
    done = true;
  });
  int i = 0;
  while (!done) tick(quiet_sample(T0 + i++));
  // Joined before the final checks, so no switch can still be under way when they read.
  guard.join();
  EXPECT_EQ(rt->identity().uid, "alice");
  EXPECT_EQ(rt->store()->path(), config::user_db_path("alice", dir));
}

TEST_F(RuntimeTest, AReaderNeverPairsOneUsersTokenWithAnothersUid) {
  make_runtime(false);
  // The writer switches users until the reader has looked often enough.
  std::atomic<bool> enough{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; !enough; ++i) {
      std::string uid = (i % 2) ? "alice" : "bob";
      rt->users().remember_user(auth::AuthUser{uid, uid + "@example.com", uid}, "tok-" + uid);
      ++writes;
    }
  });
  int mismatched = 0, seen = 0;
  // Both floors matter: 20000 reads that saw a user and 1000 switches, so neither thread can
  // finish without the other having worked alongside it.
  while (seen < 20000 || writes < 1000) {
    // One call returns uid, token and email together. Reading them in separate calls could mix two
    // users even if each call were correct.
    Identity id = rt->identity();
    if (id.uid.empty()) continue;
    ++seen;
    if (id.id_token != "tok-" + id.uid || id.email != id.uid + "@example.com") ++mismatched;
  }
  // The writer loops until this is set, so it must come before the join.
  enough = true;
  writer.join();
  EXPECT_EQ(mismatched, 0);
}

TEST_F(RuntimeTest, StopCancelsAndAwaitsEveryTaskItStarted) {
  make_runtime();
  sign_in("u1");
  std::atomic<int> ended{0};
  rt->cards().set_investigate_entry([&](InvestigateArgs) -> asio::awaitable<Incident> {
    // Counts in its destructor, so the coroutine is counted when cancellation unwinds it and not
    // only when it returns normally.
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{ended};
    asio::steady_timer forever(co_await asio::this_coro::executor);
    // Far longer than the test, so only cancellation can end this wait.
    forever.expires_after(std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
    co_return Incident{};
  });
  auto ws = std::make_shared<MemorySocket>(loop);
  ws->stall = true;  // a live writer that never finishes its send
  testing::run_on(loop, rt->register_client(ws));
  // start has to run on the loop, hence the small coroutine around it. The lambda is a temporary,
  // but it lives until run_on has returned, so its captures stay valid.
  testing::run_on(loop, [&]() -> asio::awaitable<int> {
    rt->start();
    co_return 0;
  }());
  tick(hung_sample(T0, {{200, "alpha"}}));  // starts one investigation
  ASSERT_EQ(rt->started_tasks().back(), "invest-hung");
  testing::run_for(loop, 50ms);
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(rt->running());

  // What counts is that stop returns with the task ended; the deadline only
  // ends a hang (5 s ran out once with three CI runs sharing the machine).
  testing::run_on(loop, rt->stop(), 30s);
  EXPECT_FALSE(rt->running());
  EXPECT_EQ(ended, 1);  // the investigation ended before stop returned
  // Nothing is left to resume into the runtime.
  rt.reset();
  // Runs the loop once more without the runtime, so a handler left behind would show itself here.
  testing::run_for(loop, 50ms);
}

TEST_F(RuntimeTest, TheAgentsToolsSuspendWhileTheirActionRunsOnAWorker) {
  make_runtime();
  sign_in("u1");
  auto ws = std::make_shared<MemorySocket>(loop);
  testing::run_on(loop, rt->register_client(ws));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> entered{false};
  // Starts as true, so the check below passes only if the runner really ran and found itself off
  // the loop.
  std::atomic<bool> on_loop_thread{true};
  rt->fixes().set_action_runner([&, gate](std::string_view, const json::object&,
                                          const actions::ExecuteOptions&) {
    entered = true;
    on_loop_thread = rt->loop().get_executor().running_in_this_thread();
    gate.wait();
    return actions::ActionResult::make(actions::ActionStatus::ok, "Cleared 0 temp items.");
  });
  std::unique_ptr<agent::InvestigatorHost> host = make_agent_host(*rt);
  std::optional<json::object> result;
  // Kept as a named local because the spawned coroutine uses the lambda's captures after co_spawn
  // has returned.
  auto tool = [&]() -> asio::awaitable<void> {
    asio::awaitable<json::object> run = host->run_action(
        ProposedAction{.action_id = "clear_temp"}, std::nullopt, "chat", true, false);
    result = co_await std::move(run);
  };
  asio::co_spawn(loop, tool(), asio::detached);
  for (int i = 0; i < 500 && !entered; ++i) testing::run_for(loop, 10ms);
  ASSERT_TRUE(entered);
  EXPECT_FALSE(on_loop_thread);
  // The loop is free: a tick runs and its sample goes out.
  ws->sent.clear();
  tick(quiet_sample(T0));
  ASSERT_FALSE(ws->sent.empty());
  EXPECT_EQ(type_of(ws->sent.back()), "sample");
  // Still empty after a full tick, so the tool is suspended on the worker and has not returned
  // early.
  EXPECT_FALSE(result);
  release.set_value();
  // The worker's answer resumes the tool on the loop, so the loop has to be run for the result to
  // appear.
  for (int i = 0; i < 500 && !result; ++i) testing::run_for(loop, 10ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("status").as_string(), "ok");
  EXPECT_EQ(result->at("detail").as_string(), "Cleared 0 temp items.");
  // The runner supplied only a status and a detail; the log id is added on the way back to the
  // agent.
  EXPECT_FALSE(result->at("log_id").as_string().empty());
}

}  // namespace
}  // namespace vexmoor
