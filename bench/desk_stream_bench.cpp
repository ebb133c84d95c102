// The streamed desk turn over loopback, without a model (the local desk
// turn), on the real board with a signed-in user:
//
//   1. request to "done": POST /api/agent/chat/stream with the replay pause
//      set to 0 (pacing excluded), read until the "done" record; p50 and p90
//      over the runs. Target: p50 <= 15 ms.
//   2. 20 concurrent streams, started again as each ends, while a live
//      client on /ws/live records when each "sample" arrives; the largest
//      gap between two samples. Target: at most 1.2 s.
//      Beside it, where a late sample lost its time: the largest gap
//      between the sample readings themselves (the tick's timer and its
//      worker hop), the longest way from a reading to the client, and how
//      late a probe posted to the event loop every 5 ms ran.
//
//   ./build/bench/bench_desk_stream [--runs 200] [--seconds 6] [--streams 20]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_test_client.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "vexmoor/app/app.hpp"
#include "vexmoor/app/board_assembly.hpp"
#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/base/json_read.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/runtime/runtime.hpp"

namespace {

using namespace vexmoor;
using Steady = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr const char* PROJECT = "vexmoor-desk-bench";

class QuietMachine : public collector::Collector {
 public:
  Sample take() override {
    Sample s;
    s.ts = unix_now();
    s.cpu = 8.0;
    s.ram_percent = 30.0;
    s.ram_used_bytes = 4ll << 30;
    s.ram_total_bytes = 16ll << 30;
    s.disk_percent = 40.0;
    return s;
  }
};

// One streamed turn read to its "done" record; false when it did not end so.
bool stream_turn(unsigned short port, const std::string& token, const std::string& message) {
  testing::HttpConnection c(port, "127.0.0.1", 30.0);
  const std::string body = dump_json(json::object{{"message", message}});
  const std::string req = "POST /api/agent/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "X-Vexmoor-Key: " + testing::test_access_key() + "\r\n"
                          "Authorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(c.socket(), asio::buffer(req));
  std::string got;
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = c.socket().read_some(asio::buffer(buf), ec);
    if (ec || n == 0) return false;
    got.append(buf, n);
    if (got.find("\"type\":\"done\"") != std::string::npos) return true;
    if (got.find("\"type\":\"error\"") != std::string::npos) return false;
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  double seconds = 6.0;
  int streams = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--streams") streams = std::atoi(argv[i + 1]);
  }
  ::setenv("VEXMOOR_CLOUD_URL", "", 1);
  ::setenv("OPENROUTER_API_KEY", "", 1);
  observability::set_sink([](std::string_view) {});  // quiet: only the results are printed

  testing::TestRsaKey key("desk-bench-key");
  testing::LoopbackServer jwks([&](const testing::LoopbackRequest&) {
    return testing::LoopbackResponse::json(testing::jwks_json(key));
  });
  ::setenv(auth::JWKS_URL_SETTING, jwks.url("/jwks").c_str(), 1);
  auth::TokenVerifier::Options vo;
  vo.project_id = PROJECT;
  auth::set_default_verifier(std::make_shared<auth::TokenVerifier>(vo));
  const auto now = static_cast<std::int64_t>(unix_now());
  const std::string token = testing::sign_rs256(
      key, json::object{{"iss", std::string(auth::ISSUER_PREFIX) + PROJECT},
                        {"aud", PROJECT},
                        {"sub", "bench"},
                        {"user_id", "bench"},
                        {"email", "bench@example.com"},
                        {"iat", now - 60},
                        {"auth_time", now - 60},
                        {"exp", now + 3600}});

  testing::TempDir dir("vx-desk-bench");
  app::BoardOptions bo;
  bo.collector = std::make_shared<QuietMachine>();
  bo.session_locked = [] { return false; };
  app::AppOptions ao;
  ao.web_dist = dir.path() / "no-web-dist";
  ao.data_dir = dir.path();
  ao.lifespan = app::board_lifespan(bo);
  auto board = app::create_app(std::move(ao));
  app::mount_board(*board);
  auto server = std::make_unique<testing::TestServer>(board->http);
  const unsigned short port = server->port();
  Runtime& rt = *board->state.runtime;
  rt.desk_turns().set_replay_pace(0.0);

  // Warm up: sign-in, the user's database, the desk card.
  for (int i = 0; i < 5; ++i) stream_turn(port, token, "how is the machine");

  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    // A fresh chat now and then, so the chat does not grow without end.
    if (i % 20 == 0) testing::http_request(port, "POST", "/api/agent/session/new", "", {{"Authorization", "Bearer " + token}});
    auto t0 = Steady::now();
    bool ok = stream_turn(port, token, "how is the machine");
    auto t1 = Steady::now();
    if (!ok) {
      ++failed;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::printf("stream_to_done_ms p50=%.2f p90=%.2f max=%.2f runs=%zu failed=%d (target p50 <= 15)\n",
              percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 1.0), ms.size(), failed);

  // The live feed while 20 streams keep going.
  rt.desk_turns().set_replay_pace(0.012);
  testing::WsClient live(port, "/ws/live?token=" + token, 5.0);
  std::vector<Steady::time_point> samples;
  std::vector<double> read_ts;    // the sample's own time: when the tick read the machine
  std::vector<double> delivery;   // reading to arrival at the client, seconds
  std::atomic<bool> stop{false};
  // Loop lag: how late a handler posted to the event loop runs.
  std::vector<double> lag_ms;
  std::thread prober([&] {
    while (!stop) {
      auto posted = std::make_shared<std::atomic<double>>(-1.0);
      auto t0 = Steady::now();
      asio::post(rt.loop(), [posted, t0] {
        posted->store(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      while (posted->load() < 0 && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (posted->load() >= 0) lag_ms.push_back(posted->load());
    }
  });
  std::atomic<int> turns{0}, turn_failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < streams; ++i) {
    clients.emplace_back([&, i] {
      int n = 0;
      while (!stop) {
        // One client starts a fresh chat now and then, as in phase 1.
        if (i == 0 && ++n % 10 == 0)
          testing::http_request(port, "POST", "/api/agent/session/new", "",
                                {{"Authorization", "Bearer " + token}});
        if (stream_turn(port, token, "why is it slow"))
          ++turns;
        else
          ++turn_failures;
      }
    });
  }
  const auto end = Steady::now() + std::chrono::duration<double>(seconds);
  while (Steady::now() < end) {
    auto msg = live.read();
    if (!msg) break;
    if (msg->find("\"type\":\"sample\"") == std::string::npos) continue;
    samples.push_back(Steady::now());
    const double arrived = unix_now();
    if (auto v = parse_json(*msg); v && v->is_object())
      if (const json::value* ts = v->as_object().if_contains("ts"); ts && ts->is_number()) {
        read_ts.push_back(ts->to_number<double>());
        delivery.push_back(arrived - read_ts.back());
      }
  }
  stop = true;
  for (auto& t : clients) t.join();
  prober.join();
  double gap = 0.0;
  for (std::size_t i = 1; i < samples.size(); ++i)
    gap = std::max(gap, std::chrono::duration<double>(samples[i] - samples[i - 1]).count());
  std::printf("sample_gap_s max=%.3f samples=%zu streams=%d turns=%d failed=%d (target <= 1.2)\n",
              gap, samples.size(), streams, turns.load(), turn_failures.load());
  double read_gap = 0.0;
  for (std::size_t i = 1; i < read_ts.size(); ++i) read_gap = std::max(read_gap, read_ts[i] - read_ts[i - 1]);
  std::printf("  reading_gap_s max=%.3f  reading_to_client_s max=%.3f p50=%.3f\n", read_gap,
              percentile(delivery, 1.0), percentile(delivery, 0.5));
  std::printf("  loop_lag_ms p50=%.2f p99=%.2f max=%.2f probes=%zu\n", percentile(lag_ms, 0.5),
              percentile(lag_ms, 0.99), percentile(lag_ms, 1.0), lag_ms.size());

  server->stop();
  server.reset();
  board.reset();
  auth::set_default_verifier(nullptr);
  return 0;
}
