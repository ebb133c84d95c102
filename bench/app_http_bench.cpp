// Throughput and tail latency of the board's HTTP application under wrk:
// GET "/" (the page fallback), GET of one static asset and the guarded
// GET /api/health-board with a signed ID token (its key set served by a
// loopback key server) and without one, 64 connections. The signed-in user's
// database holds a few open cards (--cards, default 3) so the board has
// cards to list. The page and both board cases run side by side in each
// round (--rounds, default 3); the last line is the medians of the board's
// and the refusal's rates over the rate of "/". As packaged, the board has a
// cloud service for its activity mirror (a loopback stand-in here; --cloud 0
// runs without one).
//
// Builds a temporary web/dist, serves the real application (create_app, the
// same server as the program) on a free loopback port in this process, runs
// the Debian wrk against it and prints requests per second and p99 latency.
//   ./build/bench/bench_app_http [--seconds 5] [--connections 64] [--threads 2]
//                                [--cards 3] [--rounds 3] [--cloud 1]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/fake_cloud_server.hpp"
#include "../tests/support/http_test_client.hpp"
#include "../tests/support/jwt_signer.hpp"
#include "../tests/support/loopback_server.hpp"
#include "vexmoor/net/server.hpp"
#include "vexmoor/app/app.hpp"
#include "vexmoor/app/board_assembly.hpp"
#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/collector/factory.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/http/http_client.hpp"
#include "vexmoor/store/user_db.hpp"

namespace fs = std::filesystem;
using namespace vexmoor;

namespace {

std::string run_capture(const std::vector<std::string>& args) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::perror("exec wrk");
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("wrk failed:\n" + out);
  return out;
}

// wrk prints latencies as "1.23ms", "456.00us" or "1.02s".
double to_ms(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "us") return v / 1000.0;
  if (unit == "s") return v * 1000.0;
  if (unit == "m") return v * 60000.0;
  return v;
}

// CPU time of this process (the server's loop, its workers and the mirror).
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double report(const std::string& name, const std::string& out, double cpu_s) {
  std::smatch rps, p99, errs, count;
  std::regex rps_re(R"(Requests/sec:\s+([0-9.]+))");
  std::regex p99_re(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)");
  std::regex err_re(R"(Non-2xx or 3xx responses:\s+(\d+))");
  if (!std::regex_search(out, rps, rps_re) || !std::regex_search(out, p99, p99_re)) {
    std::cout << out;
    throw std::runtime_error("could not read wrk's output");
  }
  std::regex count_re(R"((\d+) requests in)");
  const double requests =
      std::regex_search(out, count, count_re) ? std::stod(count[1]) : 0.0;
  std::printf("%-22s %9.0f req/s   p99 %7.3f ms   server CPU %5.1f us/req%s\n", name.c_str(),
              std::stod(rps[1]), to_ms(p99[1], p99[2]), requests > 0 ? cpu_s * 1e6 / requests : 0.0,
              std::regex_search(out, errs, err_re) ? ("   non-2xx: " + errs[1].str()).c_str() : "");
  return std::stod(rps[1]);
}

double run_case(const std::string& name, const std::vector<std::string>& args) {
  const double before = cpu_seconds();
  std::string out = run_capture(args);
  return report(name, out, cpu_seconds() - before);
}

// Open cards as investigations leave them: a summary, a diagnosis, a
// proposed fix and a short exchange.
void seed_cards(const fs::path& data_dir, const std::string& uid, int n) {
  std::shared_ptr<Store> db = open_user_store(uid, data_dir);
  for (int i = 0; i < n; ++i) {
    Incident x;
    x.id = "benchcard" + std::to_string(100 + i);
    x.created_at = unix_now() - 600 + i;
    x.updated_at = x.created_at;
    x.source = IncidentSource::trigger;
    x.trigger_kind = "cpu_spike";
    x.trigger_detail = "CPU at 97% for 30 s";
    x.fingerprint = "cpu:cc1plus";
    x.status = i == 0 ? IncidentStatus::investigating : IncidentStatus::open;
    x.color = i == 1 ? Color::red : Color::yellow;
    x.summary = "cc1plus is using most of the CPU";
    x.severity = "medium";
    x.root_cause = "A parallel build started by the user.";
    x.is_likely_work = true;
    x.primary_process = "cc1plus";
    x.primary_pid = 4242 + i;
    ProposedAction a;
    a.action_id = "set_priority";
    a.args["pid"] = 4242 + i;
    a.args["level"] = "below_normal";
    a.reason = "Keep the desktop responsive while the build runs";
    x.proposed_actions.push_back(a);
    ChatMessage m;
    m.role = Role::assistant;
    m.content = "cc1plus is using most of the CPU; this looks like your build.";
    x.messages.push_back(m);
    db->create_incident(x);
  }
  db->close();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, connections = 64, threads = 2, cards = 3, rounds = 3, cloud = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--connections") connections = std::atoi(argv[i + 1]);
    else if (a == "--threads") threads = std::atoi(argv[i + 1]);
    else if (a == "--cards") cards = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--cloud") cloud = std::atoi(argv[i + 1]);
  }

  std::string tmpl = (fs::temp_directory_path() / "vx-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path base = tmpl;
  ::setenv("VEXMOOR_DATA_DIR", (base / "data").c_str(), 1);

  fs::path dist = base / "web" / "dist";
  fs::create_directories(dist / "assets");
  std::string index = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vexmoor</title>"
                      "<script type=\"module\" src=\"/assets/index.js\"></script></head>"
                      "<body><div id=\"root\"></div></body></html>\n";
  std::ofstream(dist / "index.html") << index;
  std::string js;
  while (js.size() < 32 * 1024) js += "export const gauge = (v) => Math.round(v * 100) / 100;\n";
  std::ofstream(dist / "assets" / "index.js") << js;

  // The test key's set on loopback, and a token it signed.
  const char* project = "vexmoor-bench";
  vexmoor::testing::TestRsaKey key("bench-key");
  vexmoor::testing::LoopbackServer jwks([&](const vexmoor::testing::LoopbackRequest&) {
    return vexmoor::testing::LoopbackResponse::json(vexmoor::testing::jwks_json(key))
        .with_header("Cache-Control", "public, max-age=3600");
  });
  ::setenv(auth::JWKS_URL_SETTING, jwks.url("/jwks").c_str(), 1);
  {
    auth::TokenVerifier::Options vo;
    vo.project_id = project;
    auth::set_default_verifier(std::make_shared<auth::TokenVerifier>(vo));
  }
  const double now = unix_now();
  const std::string token = vexmoor::testing::sign_rs256(
      key, boost::json::object{{"iss", std::string(auth::ISSUER_PREFIX) + project},
                               {"aud", project},
                               {"sub", "bench-user"},
                               {"iat", static_cast<std::int64_t>(now - 60)},
                               {"exp", static_cast<std::int64_t>(now + 3600)}});

  seed_cards(base / "data", "bench-user", cards);
  vexmoor::testing::FakeCloudServer cloud_service;
  if (cloud) ::setenv("VEXMOOR_CLOUD_URL", cloud_service.base_url().c_str(), 1);
  else ::setenv("VEXMOOR_CLOUD_URL", "", 1);

  int status = 0;
  {
    app::AppOptions o;
    o.web_dist = dist;
    o.data_dir = base / "data";
    app::BoardOptions bo;
    bo.collector = std::shared_ptr<collector::Collector>(
        collector::default_collector(collector::NATIVE_COLLECTOR));
    o.lifespan = app::board_lifespan(bo);
    auto board = app::create_app(std::move(o));
    app::mount_board(*board);
    observability::set_sink([](std::string_view) {});  // keep the report readable
    server::Server srv(board->http);
    unsigned short port = srv.listen("127.0.0.1", 0);
    std::thread loop([&] { srv.run(); });
    while (!srv.serving()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::string url = "http://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> wrk = {"wrk", "-t", std::to_string(threads), "-c", std::to_string(connections),
                                    "-d", std::to_string(seconds) + "s", "--latency"};
    std::printf("wrk -t%d -c%d -d%ds --latency, server: one loop thread, %u hardware threads, "
                "%d open cards, %s\n",
                threads, connections, seconds, std::thread::hardware_concurrency(), cards,
                cloud ? "a loopback cloud service" : "no cloud service");
    try {
      // Every /api request carries the board's access key, as the page's do.
      const std::string key_header = "X-Vexmoor-Key: " + vexmoor::testing::test_access_key();
      auto with = [&](std::vector<std::string> args, const std::string& path,
                      const std::string& header = "") {
        if (path.rfind("/api/", 0) == 0) {
          args.push_back("-H");
          args.push_back(key_header);
        }
        if (!header.empty()) {
          args.push_back("-H");
          args.push_back(header);
        }
        args.push_back(url + path);
        return args;
      };
      const std::string auth_header = "Authorization: Bearer " + token;
      // One request first signs the user in (and opens their database).
      run_capture({"wrk", "-t", "1", "-c", "1", "-d", "1s", "-H", auth_header, "-H", key_header,
                   url + "/api/health-board"});
      {
        http::Response one = http::get(url + "/api/health-board",
                                       {{"Authorization", "Bearer " + token},
                                        {"X-Vexmoor-Key", vexmoor::testing::test_access_key()}},
                                       10.0);
        if (one.status != 200) throw std::runtime_error("board answered " + std::to_string(one.status));
        std::printf("board body %zu bytes\n", one.body.size());
      }
      // The page and the two board cases side by side in each round, so a
      // change in the machine's load touches all of them; the ratios are
      // the rounds' medians.
      std::vector<double> board_ratio, refusal_ratio;
      for (int round = 1; round <= rounds; ++round) {
        std::printf("round %d\n", round);
        const double page = run_case("GET / (index.html)", with(wrk, "/"));
        if (round == 1) run_case("GET /assets/index.js", with(wrk, "/assets/index.js"));
        const double board_rps =
            run_case("GET /api/health-board", with(wrk, "/api/health-board", auth_header));
        const double refused = run_case("  without a token", with(wrk, "/api/health-board"));
        board_ratio.push_back(board_rps / page);
        refusal_ratio.push_back(refused / page);
      }
      auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      std::printf("health-board / GET /: %.2f   refusal / GET /: %.2f   (medians of %d rounds)\n",
                  median(board_ratio), median(refusal_ratio), rounds);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      status = 1;
    }
    srv.stop();
    loop.join();
  }
  auth::set_default_verifier(nullptr);
  fs::remove_all(base);
  return status;
}
