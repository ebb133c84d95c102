// The cost of one sampling tick: the sample handed over from a worker, the
// ring and tracker updated, the board computed from the database (with a few
// open cards), the "sample" message built and sent to every live client, and
// the trigger and heartbeat decisions.
//
//   ./build/bench/bench_runtime_tick
//
// BM_TickInProcessClients: clients whose sends complete at once (the runtime's
// own work). BM_TickWebSocketClients: real WebSocket clients on loopback,
// served by the real server; an iteration ends when every client's message
// has been written to its socket.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/bench_dir.hpp"
#include "tests/support/runtime_harness.hpp"
#include "vexmoor/api/api.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/net/server.hpp"
#include "vexmoor/store/store.hpp"

namespace {

using namespace vexmoor;
namespace fs = std::filesystem;
namespace beast = boost::beast;

fs::path bench_dir() { return vexmoor::bench::bench_dir("vx-runtime-bench"); }

// Every field is a fixed number, so each tick handles the same amount of data and runs can be
// compared; only the timestamp is the caller's.
Sample busy_sample(double ts) {
  Sample s;
  s.ts = ts;
  s.cpu = 23.5;
  s.ram_percent = 61.2;
  // The LL suffix makes the shift 64-bit: 5 << 30 is 5,368,709,120 bytes, more than a 32-bit int
  // can hold.
  s.ram_used_bytes = 5LL << 30;
  s.ram_total_bytes = 16LL << 30;
  s.disk_percent = 71.0;
  s.disk_read_bps = 1.5e6;
  s.disk_write_bps = 3.2e5;
  s.disk_util = 4.0;
  // Twelve processes in falling CPU order, from 20.0 (i = 0) to 9.0 (i = 11), with memory rising
  // from 200 MiB to 310 MiB; the shift by 20 turns MiB into bytes.
  for (int i = 0; i < 12; ++i)
    s.processes.push_back(ProcessSnap{.pid = 1000 + i,
                                      .name = "process-" + std::to_string(i),
                                      .cpu = 20.0 - i,
                                      .rss = (200LL + 10 * i) << 20,
                                      .status = "running"});
  return s;
}

// Adds five open cards, one red and four yellow, each with its own fingerprint, so computing the
// board has rows to read. Callers put the client count in the name, which keeps runs with
// different counts in different files.
std::shared_ptr<Store> board_db(const std::string& name) {
  auto db = std::make_shared<Store>(bench_dir() / name);
  for (int i = 0; i < 5; ++i) {
    Incident c;
    c.id = new_id();
    c.created_at = c.updated_at = 1.8e9 + i;
    c.status = IncidentStatus::open;
    c.color = i == 0 ? Color::red : Color::yellow;
    c.summary = "Card " + std::to_string(i) + " needs a look";
    c.root_cause = "Something used the disk heavily for a while";
    c.fingerprint = "disk_sustain:process-" + std::to_string(i);
    db->create_incident(c);
  }
  return db;
}

// ---------------------------------------------------------------- in-process

void BM_TickInProcessClients(benchmark::State& state) {
  asio::io_context loop;
  asio::thread_pool pool(1);
  auto collector = std::make_shared<vexmoor::testing::ScriptedCollector>();
  collector->push(busy_sample(1.8e9));
  RuntimeOptions o;
  o.collector = collector;
  // A fixed answer keeps the state of the machine's own session out of the measurement.
  o.session_locked = [] { return false; };
  // start() is not called on this runtime, so the ticks measured are the ones the loop below asks
  // for.
  auto rt = std::make_unique<Runtime>(loop, pool.get_executor(),
                                      board_db("inproc-" + std::to_string(state.range(0)) + ".db"),
                                      std::move(o));
  std::vector<std::shared_ptr<vexmoor::testing::MemorySocket>> clients;
  for (int i = 0; i < state.range(0); ++i) {
    clients.push_back(std::make_shared<vexmoor::testing::MemorySocket>(loop));
    vexmoor::testing::run_on(loop, rt->register_client(clients.back()));
  }
  // Work that registration left on the loop runs here, before timing starts, so the first
  // iteration does not pay for it.
  vexmoor::testing::drain(loop);
  for (auto _ : state) {
    vexmoor::testing::run_on(loop, rt->sampling().tick());
    // A tick can finish while sends are still under way, so the loop is driven until none is left.
    // An io_context that ran out of work stays stopped and run_one would return at once, hence
    // restart before each call.
    while (!rt->live().idle()) {
      loop.restart();
      loop.run_one();
    }
    // The sockets keep what they were sent; emptying them stops memory growing with the iteration
    // count, and the pause keeps that out of the result.
    state.PauseTiming();
    for (auto& c : clients) c->sent.clear();
    state.ResumeTiming();
  }
  state.counters["clients"] = static_cast<double>(state.range(0));
  rt.reset();
  pool.join();
}
// Zero clients gives the base cost of a tick; the difference to 1 and 50 is the cost of sending.
BENCHMARK(BM_TickInProcessClients)->Arg(0)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- WebSocket

// Reads every client's messages on its own thread, as browsers would.
class Readers {
 public:
  // Connects and shakes hands synchronously, so the server must already be serving; a failure
  // throws out of the constructor before the thread exists.
  Readers(unsigned short port, int n) {
    for (int i = 0; i < n; ++i) {
      auto ws = std::make_unique<beast::websocket::stream<beast::tcp_stream>>(io_);
      beast::get_lowest_layer(*ws).connect(
          asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
      ws->handshake("127.0.0.1", "/bench/live");
      streams_.push_back(std::move(ws));
      bufs_.emplace_back();
    }
    // A stream and its buffer share an index, and both containers are complete before the first
    // read takes a reference. Reads are queued before the thread starts because run() returns at
    // once when it has no work.
    for (std::size_t i = 0; i < streams_.size(); ++i) read(i);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return without waiting for pending reads. The join must follow, as
  // destroying a joinable thread ends the program and the handlers use the members.
  ~Readers() {
    io_.stop();
    thread_.join();
  }
  std::size_t received() const { return received_; }

 private:
  // Each completed read queues the next for the same stream, so a stream has one read pending at a
  // time. An error, such as a closed connection, ends the chain for that stream alone.
  void read(std::size_t i) {
    streams_[i]->async_read(bufs_[i], [this, i](beast::error_code ec, std::size_t) {
      if (ec) return;
      bufs_[i].clear();
      ++received_;
      read(i);
    });
  }
  asio::io_context io_;
  std::vector<std::unique_ptr<beast::websocket::stream<beast::tcp_stream>>> streams_;
  std::deque<beast::flat_buffer> bufs_;
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

void BM_TickWebSocketClients(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  server::App app;
  asio::thread_pool pool(1);
  // Left empty until the start hook runs, because the runtime needs the server's own loop. The
  // handlers capture it by reference, so it has to outlive the server thread.
  std::unique_ptr<Runtime> rt;
  auto collector = std::make_shared<vexmoor::testing::ScriptedCollector>();
  collector->push(busy_sample(1.8e9));
  auto db = board_db("ws-" + std::to_string(n) + ".db");
  auto& live = app.add_router(false);
  live.websocket("/bench/live", [&](std::shared_ptr<server::WebSocket> ws) -> asio::awaitable<void> {
    auto s = std::make_shared<api::ServerLiveSocket>(ws);
    co_await rt->register_client(s);
    // Incoming messages are discarded; waiting for them keeps the client registered until
    // receive() yields nothing, and then it is dropped.
    while (co_await ws->receive()) {
    }
    rt->live().drop(s);
  });
  app.on_start([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The runtime wants the io_context itself, so it is recovered from the executor; the cast
    // holds only while the server runs on an io_context.
    auto& loop = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    RuntimeOptions o;
    o.collector = collector;
    o.session_locked = [] { return false; };
    rt = std::make_unique<Runtime>(loop, pool.get_executor(), db, std::move(o));
    rt->remember_loop();
  });
  server::Server srv(app);
  // Port 0 lets the system pick a free port, and the returned number is the one the readers
  // connect to.
  unsigned short port = srv.listen("127.0.0.1", 0);
  std::thread th([&] { srv.run(); });
  while (!srv.serving()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    Readers readers(port, n);
    // A finished handshake does not mean the handler has registered its client yet; without this
    // wait the first ticks could reach fewer than n clients.
    while (rt->live().client_count() < static_cast<std::size_t>(n))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One tick on the server's loop, until every client's send completed.
    auto one_tick = [&]() -> asio::awaitable<void> {
      co_await rt->sampling().tick();
      // Posting to the loop gives way to the send completions between checks; a plain busy loop
      // here would hold the loop's thread and idle() would never turn true.
      auto ex = co_await asio::this_coro::executor;
      while (!rt->live().idle()) co_await asio::post(ex, asio::use_awaitable);
    };
    for (auto _ : state) {
      // The tick runs on the server's thread, where the runtime's other work runs, and get()
      // blocks until it is done and rethrows its exception. The handover between threads is part
      // of the measured time.
      auto fut = asio::co_spawn(srv.loop(), one_tick(), asio::use_future);
      fut.get();
    }
    state.counters["clients"] = n;
  }
  // The readers are gone by now. The server thread and then the pool must end before the runtime
  // is destroyed, since both may still be using it.
  srv.stop();
  th.join();
  pool.join();
  rt.reset();
}
// The work happens on the server's thread while this one waits, so CPU time of this thread would
// miss most of it.
BENCHMARK(BM_TickWebSocketClients)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
