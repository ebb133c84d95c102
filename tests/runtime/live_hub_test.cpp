// The live hub's writers: several sends under way at once for a socket that
// keeps its own line of sends, in order, under the queue bound and the
// progress bound; and the order of a burst over the real server's /ws/live.
#include "vexmoor/runtime/live_hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/http_test_client.hpp"
#include "support/runtime_harness.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/app/app.hpp"
#include "vexmoor/app/board_assembly.hpp"
#include "vexmoor/base/json_read.hpp"

namespace vexmoor {
namespace {

using namespace std::chrono_literals;

// A socket whose sends wait until the test finishes them, oldest first.
// `started` is the order the messages reached the socket (its wire order).
class LineSocket : public LiveSocket {
 public:
  LineSocket(asio::io_context& loop, std::size_t window) : loop_(loop), window_(window) {}

  asio::awaitable<void> accept() override { co_return; }
  asio::awaitable<void> send_text(const std::string& text) override {
    if (aborted) throw std::runtime_error("aborted");
    started.push_back(text);
    max_under_way = std::max(max_under_way, ++under_way);
    auto gate = std::make_shared<asio::steady_timer>(loop_, asio::steady_timer::time_point::max());
    gates_.push_back(gate);
    co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    --under_way;
    if (aborted) throw std::runtime_error("aborted while sending");
    if (fail_next) {
      fail_next = false;
      throw std::runtime_error("send failed");
    }
    sent.push_back(text);
  }
  std::size_t sends_in_flight() const override { return window_; }
  void abort() override {
    aborted = true;
    for (auto& g : gates_) g->cancel();
    gates_.clear();
  }
  // Lets the oldest `n` sends under way finish.
  void finish(std::size_t n) {
    for (; n > 0 && !gates_.empty(); --n) {
      gates_.front()->cancel();
      gates_.pop_front();
    }
  }

  std::vector<std::string> started;
  std::vector<std::string> sent;
  std::size_t under_way = 0;
  std::size_t max_under_way = 0;
  bool aborted = false;
  bool fail_next = false;

 private:
  asio::io_context& loop_;
  std::size_t window_;
  std::deque<std::shared_ptr<asio::steady_timer>> gates_;
};

std::string numbered(int i) { return dump_json(json::object{{"type", "board"}, {"n", i}}); }

class LiveHubTest : public ::testing::Test {
 protected:
  void make_hub(double send_timeout_s, std::size_t queue_max) {
    hub = std::make_unique<LiveHub>(loop, tasks, send_timeout_s, queue_max);
  }
  std::shared_ptr<LineSocket> connect(std::size_t window) {
    auto ws = std::make_shared<LineSocket>(loop, window);
    testing::run_on(loop, hub->register_client(ws, [] { return numbered(-1); }));
    return ws;
  }
  void broadcast(int from, int to) {
    asio::post(loop, [this, from, to] {
      for (int i = from; i < to; ++i) hub->broadcast(json::object{{"type", "board"}, {"n", i}});
    });
    settle();
  }
  void settle() { testing::run_for(loop, 20ms); }
  void TearDown() override {
    // Nothing left waiting on the loop when it goes.
    for (auto& ws : sockets) ws->abort();
    settle();
    hub.reset();
  }

  asio::io_context loop;
  TaskGroup tasks{loop};
  std::unique_ptr<LiveHub> hub;
  std::vector<std::shared_ptr<LineSocket>> sockets;
};

TEST_F(LiveHubTest, SendsOverlapUpToTheSocketsWindowAndKeepTheirOrder) {
  for (std::size_t window : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
    SCOPED_TRACE("window " + std::to_string(window));
    make_hub(5.0, 64);
    auto ws = connect(window);
    sockets = {ws};
    broadcast(0, 20);
    std::vector<std::string> expected{numbered(-1)};
    for (int i = 0; i < 20; ++i) expected.push_back(numbered(i));
    // Only the window's worth has reached the socket; the rest waits.
    ASSERT_EQ(ws->started.size(), window);
    EXPECT_EQ(ws->under_way, window);
    EXPECT_FALSE(hub->idle());
    for (int round = 0; round < 30 && ws->sent.size() < expected.size(); ++round) {
      ws->finish(2);
      settle();
      EXPECT_LE(ws->under_way, window);
    }
    EXPECT_EQ(ws->started, expected);
    EXPECT_EQ(ws->sent, expected);
    EXPECT_EQ(ws->max_under_way, window);
    EXPECT_TRUE(hub->idle());
    EXPECT_EQ(hub->client_count(), 1u);
    ws->abort();
    settle();
    hub.reset();
  }
  sockets.clear();
}

TEST_F(LiveHubTest, TheSendBoundIsOnProgressNotOnEachOverlappingSend) {
  make_hub(0.25, 64);
  auto ws = connect(4);
  sockets = {ws};
  broadcast(0, 3);  // four under way with the first message
  ASSERT_EQ(ws->under_way, 4u);
  // One finishes every 0.15 s: the last one was under way for 0.6 s, but the
  // line kept moving, so the client stays.
  for (int i = 0; i < 4; ++i) {
    testing::run_for(loop, 150ms);
    ws->finish(1);
    settle();
  }
  EXPECT_EQ(ws->sent.size(), 4u);
  EXPECT_EQ(hub->client_count(), 1u);
  EXPECT_FALSE(ws->aborted);
  // Now nothing moves: dropped once the bound has passed, not before.
  broadcast(3, 5);
  testing::run_for(loop, 150ms);
  EXPECT_EQ(hub->client_count(), 1u);
  testing::run_for(loop, 250ms);
  EXPECT_EQ(hub->client_count(), 0u);
  EXPECT_TRUE(ws->aborted);
}

TEST_F(LiveHubTest, TheQueueBoundCountsEverythingNotYetSent) {
  // The same client as with one send at a time: one under way, eight waiting,
  // and the tenth unsent message drops it.
  make_hub(5.0, 8);
  auto ws = connect(4);
  sockets = {ws};
  broadcast(0, 8);
  EXPECT_EQ(ws->under_way, 4u);
  EXPECT_EQ(hub->client_count(), 1u);
  broadcast(8, 9);
  EXPECT_EQ(hub->client_count(), 0u);
  EXPECT_TRUE(ws->aborted);
}

TEST_F(LiveHubTest, AFailedSendDropsThatClientAndTheOthersGetEverything) {
  make_hub(5.0, 64);
  auto bad = connect(4);
  auto good = connect(4);
  sockets = {bad, good};
  broadcast(0, 6);
  bad->fail_next = true;
  for (int round = 0; round < 10; ++round) {
    bad->finish(8);
    good->finish(8);
    settle();
  }
  EXPECT_EQ(hub->client_count(), 1u);
  EXPECT_TRUE(bad->aborted);
  EXPECT_TRUE(bad->sent.empty());
  ASSERT_EQ(good->sent.size(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(good->sent[i + 1], numbered(i));
}

// The real socket takes several sends at once: a burst still arrives whole
// and in order.
class QuietCollector : public collector::Collector {
 public:
  Sample take() override {
    Sample s;
    s.ts = unix_now();
    s.cpu = 5.0;
    return s;
  }
};

TEST(LiveHubOverTheServer, ABurstArrivesWholeAndInOrder) {
  testing::EnvVars env;
  env.set("VEXMOOR_CLOUD_URL", "");
  env.set("OPENROUTER_API_KEY", "");
  testing::SigningKeys keys;
  testing::TempDir dir("vx-live-order");
  app::BoardOptions bo;
  bo.collector = std::make_shared<QuietCollector>();
  bo.session_locked = [] { return false; };
  app::AppOptions ao;
  ao.web_dist = dir.path() / "no-web-dist";
  ao.data_dir = dir.path();
  ao.lifespan = app::board_lifespan(bo);
  auto board = app::create_app(std::move(ao));
  app::mount_board(*board);
  auto server = std::make_unique<testing::TestServer>(board->http);
  Runtime& rt = *board->state.runtime;

  testing::WsClient live(server->port(), "/ws/live?token=" + keys.token("orla"), 10.0);
  auto first = live.read();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("\"type\":\"board\""), std::string::npos);
  constexpr int N = 200;  // below the queue bound: nobody is dropped
  const std::string pad(2000, 'x');
  asio::post(rt.loop(), [&rt, &pad] {
    for (int i = 0; i < N; ++i) rt.broadcast(json::object{{"type", "burst"}, {"n", i}, {"pad", pad}});
  });
  std::vector<std::int64_t> got;
  while (got.size() < static_cast<std::size_t>(N)) {
    auto msg = live.read();
    ASSERT_TRUE(msg) << "after " << got.size();
    auto v = parse_json(*msg);
    ASSERT_TRUE(v && v->is_object());
    if (v->as_object().at("type") != "burst") continue;  // the samples go on beside it
    got.push_back(v->as_object().at("n").as_int64());
  }
  for (int i = 0; i < N; ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(rt.live().client_count(), 1u);
  live.close();
  server->stop();
  server.reset();
  board.reset();
}

}  // namespace
}  // namespace vexmoor
