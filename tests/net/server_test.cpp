#include "vexmoor/net/server.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_test_client.hpp"
#include "vexmoor/base/observability.hpp"

namespace vexmoor {

// A small body record for the typed-route tests.
struct EchoIn {
  std::string message;
  std::optional<int> count;
  static constexpr std::array<std::string_view, 1> required_fields{"message"};
};
BOOST_DESCRIBE_STRUCT(EchoIn, (), (message, count))

}  // namespace vexmoor

namespace {

using namespace vexmoor;
using namespace vexmoor::server;
using vexmoor::testing::HttpConnection;
using vexmoor::testing::http_request;
using vexmoor::testing::raw_exchange;
using vexmoor::testing::TestServer;
using vexmoor::testing::WsClient;

int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

std::string thread_name() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : api(app.add_router(true)), live(app.add_router(false)) {
    app.on_start([this](Server&) -> asio::awaitable<void> {
      loop_thread = thread_name();
      co_return;
    });
  }
  void start(ServerOptions o = {}) { server = std::make_unique<TestServer>(app, o); }
  unsigned short port() const { return server->port(); }

  App app;
  Router& api;
  Router& live;
  std::string loop_thread;
  std::unique_ptr<TestServer> server;
};

// ------------------------------------------------------------------ routing

TEST_F(ServerTest, RoutesMatchInOrderWithPathParametersAnd404Or405) {
  api.get("/api/incidents/{incident_id}", [](Request& r) {
    return Response::json({{"id", r.param("incident_id")}});
  });
  api.post("/api/incidents/{incident_id}/fine", [](Request& r) {
    return Response::json({{"fine", r.param("incident_id")}});
  });
  live.get("/api/incidents/{other}", [](Request&) { return Response::json({{"shadowed", true}}); });
  live.get("/files/{rest:path}", [](Request& r) { return Response::json({{"rest", r.param("rest")}}); });
  live.get("/q", [](Request& r) { return Response::json({{"v", r.query("v").value_or("-")}}); });
  start();

  auto a = http_request(port(), "GET", "/api/incidents/a%20b");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json().at("id"), "a b");
  EXPECT_EQ(http_request(port(), "POST", "/api/incidents/x1/fine").json().at("fine"), "x1");

  struct Case {
    std::string method, target;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/api/incidents/", 404},
                                         {"GET", "/api/incidents/a/b", 404},
                                         {"GET", "/nowhere", 404},
                                         {"DELETE", "/api/incidents/x1", 405},
                                         {"GET", "/api/incidents/x1/fine", 405},
                                         {"GET", "/files", 404}}) {
    auto r = http_request(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.json().at("detail"), c.status == 404 ? "Not Found" : "Method Not Allowed");
  }
  EXPECT_EQ(http_request(port(), "DELETE", "/api/incidents/x1").header("allow"), "GET, HEAD");
  EXPECT_EQ(http_request(port(), "GET", "/files/a/b%2Fc.txt").json().at("rest"), "a/b/c.txt");
  EXPECT_EQ(http_request(port(), "GET", "/files/").json().at("rest"), "");
  // A malformed escape stays as written; the well-formed ones are decoded.
  EXPECT_EQ(http_request(port(), "GET", "/files/100%25%zz%41").json().at("rest"), "100%%zzA");
  EXPECT_EQ(http_request(port(), "GET", "/q?v=a%zz%20b+c%4").json().at("v"), "a%zz b c%4");

  auto head = http_request(port(), "HEAD", "/api/incidents/z");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(std::string(R"({"id":"z"})").size()));
}

// ------------------------------------------------------------------ bodies and the guard

TEST_F(ServerTest, JsonIsCheckedBeforeTheGuardAndFieldsAfterIt) {
  api.set_guard([](Request& r) {
    if (r.header("authorization") != "Bearer good") throw HttpError(401, "Sign in with Google to continue.");
    r.user = std::string("u1");
  });
  api.post<EchoIn>("/api/echo", [](Request& r, EchoIn in) -> asio::awaitable<Response> {
    co_return Response::json({{"message", in.message},
                              {"count", in.count ? json::value(*in.count) : json::value(nullptr)},
                              {"user", std::any_cast<std::string>(r.user)}});
  });
  start();
  const vexmoor::testing::HeaderList good{{"Authorization", "Bearer good"}};

  auto bad_json = http_request(port(), "POST", "/api/echo", "{nope");
  EXPECT_EQ(bad_json.status, 422);
  auto d = bad_json.json().at("detail").as_array();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].at("type"), "json_invalid");
  EXPECT_EQ(d[0].at("loc").as_array()[0], "body");

  EXPECT_EQ(http_request(port(), "POST", "/api/echo", R"({"count": "x"})").status, 401);
  EXPECT_EQ(http_request(port(), "POST", "/api/echo", R"({"message": "hi"})").json().at("detail"),
            "Sign in with Google to continue.");

  auto fields = http_request(port(), "POST", "/api/echo", R"({"count": "x"})", good);
  EXPECT_EQ(fields.status, 422);
  std::set<std::string> locs;
  json::value fields_body = fields.json();
  for (auto& e : fields_body.at("detail").as_array()) {
    auto& loc = e.at("loc").as_array();
    ASSERT_EQ(loc.size(), 2u);
    EXPECT_EQ(loc[0], "body");
    locs.insert(std::string(loc[1].as_string()));
    EXPECT_TRUE(e.as_object().contains("msg"));
    EXPECT_TRUE(e.as_object().contains("type"));
  }
  EXPECT_EQ(locs, (std::set<std::string>{"message", "count"}));

  auto missing = http_request(port(), "POST", "/api/echo", "", good);
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.json().at("detail").as_array()[0].at("type"), "missing");

  auto ok = http_request(port(), "POST", "/api/echo", R"({"message": "hi", "count": 2, "extra": 1})", good);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), json::parse(R"({"message":"hi","count":2,"user":"u1"})"));
}

TEST_F(ServerTest, GuardAndBlockingHandlersRunOnWorkersAsyncOnesOnTheLoop) {
  std::mutex mu;
  std::string guard_thread, blocking_thread, async_thread;
  api.set_guard([&](Request&) {
    std::lock_guard lk(mu);
    guard_thread = thread_name();
  });
  api.get("/api/blocking", [&](Request&) {
    std::lock_guard lk(mu);
    blocking_thread = thread_name();
    return Response::json({{"ok", true}});
  });
  api.get("/api/async", [&](Request&) -> asio::awaitable<Response> {
    {
      std::lock_guard lk(mu);
      async_thread = thread_name();
    }
    co_return Response::json({{"ok", true}});
  });
  bool open_guard_ran = false;
  live.get("/api/open", [&](Request&) { return Response::json({{"ok", !open_guard_ran}}); });
  start();
  EXPECT_EQ(http_request(port(), "GET", "/api/blocking").status, 200);
  EXPECT_EQ(http_request(port(), "GET", "/api/async").status, 200);
  EXPECT_EQ(http_request(port(), "GET", "/api/open").json().at("ok"), true);
  std::lock_guard lk(mu);
  EXPECT_FALSE(loop_thread.empty());
  EXPECT_EQ(async_thread, loop_thread);
  EXPECT_NE(blocking_thread, loop_thread);
  EXPECT_NE(guard_thread, loop_thread);
  EXPECT_NE(guard_thread, thread_name());
}

TEST_F(ServerTest, AbsentGuardMeansOpen) {
  api.get("/api/x", [](Request&) { return Response::json({{"ok", true}}); });
  start();
  EXPECT_EQ(http_request(port(), "GET", "/api/x").status, 200);
  api.set_guard([](Request&) { throw HttpError(401, "no"); });
  EXPECT_EQ(http_request(port(), "GET", "/api/x").status, 401);
}

// ------------------------------------------------------------------ failures

struct CustomFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(ServerTest, FailuresBecomeStatusesAndUnknownOnesALogged500) {
  app.add_exception_handler([](std::exception_ptr e) -> std::optional<Response> {
    try {
      std::rethrow_exception(e);
    } catch (const CustomFailure&) {
      return Response::error(402, "custom");
    } catch (...) {
      return std::nullopt;
    }
  });
  api.get("/api/http", [](Request&) -> Response {
    throw HttpError(404, "Unknown incident", {{"X-Why", "test"}});
  });
  api.get("/api/custom", [](Request&) -> asio::awaitable<Response> {
    throw CustomFailure("x");
    co_return Response::json({});
  });
  api.get("/api/boom", [](Request&) -> Response { throw std::runtime_error("secret internals"); });
  std::mutex mu;
  std::string logged;
  observability::setup_logging();
  observability::set_sink([&](std::string_view l) {
    std::lock_guard lk(mu);
    logged.append(l);
  });
  start();

  auto h = http_request(port(), "GET", "/api/http");
  EXPECT_EQ(h.status, 404);
  EXPECT_EQ(h.json(), json::parse(R"({"detail":"Unknown incident"})"));
  EXPECT_EQ(h.header("x-why"), "test");
  auto c = http_request(port(), "GET", "/api/custom");
  EXPECT_EQ(c.status, 402);
  EXPECT_EQ(c.json().at("detail"), "custom");
  auto b = http_request(port(), "GET", "/api/boom");
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.json(), json::parse(R"({"detail":"Internal Server Error"})"));
  server->stop();
  observability::set_sink({});
  std::lock_guard lk(mu);
  auto nl = logged.find("request failed");
  ASSERT_NE(nl, std::string::npos) << logged;
  auto line_start = logged.rfind('\n', nl);
  auto line = logged.substr(line_start == std::string::npos ? 0 : line_start + 1);
  line = line.substr(0, line.find('\n'));
  auto o = json::parse(line).as_object();
  EXPECT_EQ(o["level"], "error");
  EXPECT_NE(std::string(o["exc"].as_string()).find("secret internals"), std::string::npos);
}

// ------------------------------------------------------------------ limits and connections

TEST_F(ServerTest, BodiesPastTheLimitGet413) {
  api.post_json("/api/small", [](Request& r) { return Response::json({{"n", r.body().size()}}); });
  api.post("/api/big", [](Request& r) { return Response::json({{"n", r.body().size()}}); })
      .set_max_body(4u << 20);
  start();
  std::string mib(1u << 20, 'x');
  std::string json_mib = "\"" + std::string((1u << 20) - 2, 'a') + "\"";
  EXPECT_EQ(http_request(port(), "POST", "/api/small", json_mib).status, 200);
  auto over = http_request(port(), "POST", "/api/small", mib + "x");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.header("connection"), "close");
  EXPECT_EQ(http_request(port(), "POST", "/api/big", mib + mib).json().at("n"), 2 << 20);

  // A chunked body has no length up front: it is cut when it passes the limit.
  HttpConnection conn(port());
  std::string chunk(64u << 10, 'y');
  std::string req = "POST /api/small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[16];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  for (int i = 0; i < 20; ++i) req += size_line + chunk + "\r\n";
  req += "0\r\n\r\n";
  std::string answer = conn.raw(req);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 80);
}

TEST_F(ServerTest, TwoHostHeadersAreRefusedWhateverTheHostPolicy) {
  int calls = 0;
  api.get("/api/h", [&](Request&) {
    ++calls;
    return Response::json({{"ok", true}});
  });
  start();
  for (const std::string hosts : {"Host: x\r\nHost: x\r\n", "Host: x\r\nhost: y\r\n"}) {
    std::string answer = raw_exchange(port(), "GET /api/h HTTP/1.1\r\n" + hosts + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 80);
    EXPECT_NE(answer.find("More than one Host header"), std::string::npos) << answer;
  }
  EXPECT_EQ(http_request(port(), "GET", "/api/h").status, 200);
  EXPECT_EQ(calls, 1);
}

TEST_F(ServerTest, ExpectContinueIsAnswered) {
  api.post("/api/up", [](Request& r) { return Response::json({{"n", r.body().size()}}); });
  start();
  HttpConnection conn(port());
  asio::write(conn.socket(), asio::buffer(std::string(
      "POST /api/up HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n")));
  char buf[64] = {};
  std::size_t n = conn.socket().read_some(asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n).rfind("HTTP/1.1 100 Continue", 0), 0u);
  asio::write(conn.socket(), asio::buffer(std::string("abc")));
  auto r = conn.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("n"), 3);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsAndHonoursClose) {
  api.get("/api/n", [](Request&) { return Response::json({{"ok", true}}); });
  start();
  HttpConnection conn(port());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(conn.request("GET", "/api/n").status, 200);
  auto last = conn.request("GET", "/api/n", "", {{"Connection", "close"}});
  EXPECT_EQ(last.header("connection"), "close");
  EXPECT_TRUE(conn.closed_by_peer());
}

TEST_F(ServerTest, StalledClientsAreDisconnected) {
  ServerOptions o;
  o.header_timeout = std::chrono::seconds(1);
  o.keep_alive_timeout = std::chrono::seconds(1);
  api.get("/api/n", [](Request&) { return Response::json({{"ok", true}}); });
  start(o);
  // Half a header, then silence.
  HttpConnection slow(port(), "127.0.0.1", 20.0);
  asio::write(slow.socket(), asio::buffer(std::string("GET /api/n HTTP/1.1\r\nHost")));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  // An idle keep-alive connection as well.
  HttpConnection idle(port(), "127.0.0.1", 20.0);
  EXPECT_EQ(idle.request("GET", "/api/n").status, 200);
  EXPECT_TRUE(idle.closed_by_peer());
}

TEST_F(ServerTest, HundredsOfConcurrentConnectionsWithoutAThreadEach) {
  api.get("/api/n", [](Request&) -> asio::awaitable<Response> { co_return Response::json({{"ok", true}}); });
  start();
  int before = thread_count();
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < 400; ++i) conns.push_back(std::make_unique<HttpConnection>(port()));
  for (auto& c : conns) EXPECT_EQ(c->request("GET", "/api/n").status, 200);
  EXPECT_EQ(server->server().connection_count(), 400u);
  EXPECT_LE(thread_count() - before, 2);
  for (auto& c : conns) EXPECT_EQ(c->request("GET", "/api/n").status, 200);
}

// A client that sends the start of a request and then trickles: one byte
// now and then, or nothing more.
std::unique_ptr<HttpConnection> trickler(unsigned short port, const std::string& start) {
  auto c = std::make_unique<HttpConnection>(port, "127.0.0.1", 20.0);
  asio::write(c->socket(), asio::buffer(start));
  return c;
}

TEST_F(ServerTest, ClientsTricklingTheirRequestAreDroppedAtTheMinimumRate) {
  ServerOptions o;
  o.header_timeout = std::chrono::seconds(60);
  o.body_timeout = std::chrono::seconds(60);
  o.receive_grace = std::chrono::milliseconds(500);
  o.min_receive_rate = 1000;
  api.post("/api/up", [](Request& r) { return Response::json({{"n", r.body().size()}}); });
  start(o);
  struct Case {
    std::string name, start;
  };
  const std::vector<Case> cases = {
      {"header", "POST /api/up HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
      {"body", "POST /api/up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    auto slow = trickler(port(), c.start);
    auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    // One byte every 100 ms is 10 bytes a second, far below the minimum.
    for (int i = 0; i < 150 && !closed; ++i) {
      boost::system::error_code ec;
      asio::write(slow->socket(), asio::buffer("x", 1), ec);
      closed = ec.failed();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      char probe;
      slow->socket().non_blocking(true);
      slow->socket().read_some(asio::buffer(&probe, 1), ec);
      slow->socket().non_blocking(false);
      if (ec != asio::error::would_block) closed = true;
    }
    EXPECT_TRUE(closed) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.name;
  }
  // A client at a normal pace is served whole.
  EXPECT_EQ(http_request(port(), "POST", "/api/up", std::string(200000, 'z')).json().at("n"), 200000);
}

TEST_F(ServerTest, ANormalRequestIsServedDuringAFloodOfSlowClients) {
  ServerOptions o;
  o.max_connections = 64;
  o.header_timeout = std::chrono::seconds(60);
  o.body_timeout = std::chrono::seconds(60);
  api.get("/api/n", [](Request&) { return Response::json({{"ok", true}}); });
  start(o);
  // Three times the cap, each holding a started request open.
  std::vector<std::unique_ptr<HttpConnection>> flood;
  for (int i = 0; i < 192; ++i)
    flood.push_back(trickler(port(), i % 2 ? "GET /api/n HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: "
                                           : "POST /api/n HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                             "Content-Length: 1000000\r\n\r\nxyz"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(server->server().connection_count(), 64u + 8u);
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = http_request(port(), "GET", "/api/n");
    EXPECT_EQ(r.status, 200) << round;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << round;
  }
}

TEST(ServerLimits, TheConnectionCapStaysBelowTheDescriptorLimit) {
  App app;
  ServerOptions o;
  o.max_connections = std::size_t(1) << 40;
  Server s(app, o);
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Raised to the hard limit, with the reserve kept free.
  if (rl.rlim_max != RLIM_INFINITY) EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
  ASSERT_NE(rl.rlim_cur, RLIM_INFINITY);
  EXPECT_LT(s.options().max_connections, rl.rlim_cur);
  if (rl.rlim_cur > 2 * o.descriptor_reserve)
    EXPECT_LE(s.options().max_connections + o.descriptor_reserve, rl.rlim_cur);
  EXPECT_GT(s.options().max_connections, 0u);
}

TEST_F(ServerTest, MalformedRequestsGet400) {
  start();
  std::string answer = raw_exchange(port(), "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  std::string huge = raw_exchange(port(), "GET / HTTP/1.1\r\nX-Big: " + std::string(40u << 10, 'h') + "\r\n\r\n");
  EXPECT_EQ(huge.rfind("HTTP/1.1 431", 0), 0u) << huge.substr(0, 40);
}

// ------------------------------------------------------------------ streaming

TEST_F(ServerTest, StreamedResponsesSendEachPieceAtOnce) {
  std::atomic<bool> go_on{false};
  api.post("/api/stream", [&](Request& r) -> asio::awaitable<Response> {
    auto& s = r.stream();
    Headers h{{"Content-Type", "text/event-stream; charset=utf-8"}, {"Cache-Control", "no-cache"}};
    co_await s.begin(200, h);
    co_await s.write(std::string_view("data: {\"type\":\"status\"}\n\n"));
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && !go_on; ++i) {  // waits for the client to have seen the first piece
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await s.write(std::string_view("data: {\"type\":\"done\"}\n\n"));
    co_return Response::streamed_marker();
  });
  start();

  HttpConnection conn(port());
  asio::write(conn.socket(), asio::buffer(std::string("POST /api/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")));
  std::string got;
  char buf[1024];
  while (got.find("status") == std::string::npos) {
    std::size_t n = conn.socket().read_some(asio::buffer(buf));
    got.append(buf, n);
  }
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(got.find("done"), std::string::npos);  // the handler is still waiting
  go_on = true;
  while (got.find("0\r\n\r\n") == std::string::npos) {
    std::size_t n = conn.socket().read_some(asio::buffer(buf));
    got.append(buf, n);
  }
  EXPECT_NE(got.find("done"), std::string::npos);
}

TEST_F(ServerTest, StreamedResponseReadsAsOneChunkedBody) {
  api.post("/api/stream", [](Request& r) -> asio::awaitable<Response> {
    auto& s = r.stream();
    Headers h{{"Content-Type", "text/event-stream; charset=utf-8"}};
    co_await s.begin(200, h);
    for (int i = 0; i < 3; ++i) co_await s.write("data: " + std::to_string(i) + "\n\n");
    co_return Response::streamed_marker();
  });
  api.post("/api/plain", [](Request& r) -> asio::awaitable<Response> {
    co_return Response::error(400, "Empty message");
  });
  start();
  HttpConnection conn(port());
  auto r = conn.request("POST", "/api/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  auto p = conn.request("POST", "/api/plain");  // same connection still usable
  EXPECT_EQ(p.status, 400);
  EXPECT_EQ(p.header("content-type"), "application/json");
}

TEST_F(ServerTest, StreamWritesReportAClientThatWentAway) {
  std::atomic<int> result{-1};
  api.post("/api/stream", [&](Request& r) -> asio::awaitable<Response> {
    auto& s = r.stream();
    co_await s.write(std::string_view("first\n"));
    asio::steady_timer t(co_await asio::this_coro::executor);
    bool ok = true;
    for (int i = 0; i < 400 && ok; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
      ok = co_await s.write(std::string(16 << 10, 'z'));
    }
    result = ok ? 1 : 0;
    co_return Response::streamed_marker();
  });
  start();
  {
    HttpConnection conn(port());
    asio::write(conn.socket(), asio::buffer(std::string("POST /api/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")));
    char buf[256];
    conn.socket().read_some(asio::buffer(buf));
  }  // closed
  for (int i = 0; i < 1000 && result < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(result, 0);
}

// ------------------------------------------------------------------ websocket

TEST_F(ServerTest, WebSocketRefusedWith4401BeforeAcceptance) {
  std::atomic<bool> reached{false};
  live.websocket("/ws/live", [&](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
    if (ws->request().query("token").value_or("").empty()) {
      co_await ws->close(4401);
      co_return;
    }
    reached = true;
    co_await ws->accept();
  });
  start();
  WsClient c(port(), "/ws/live");
  EXPECT_EQ(c.read(), std::nullopt);
  EXPECT_EQ(c.close_code(), 4401);
  WsClient c2(port(), "/ws/live?token=");
  EXPECT_EQ(c2.read(), std::nullopt);
  EXPECT_EQ(c2.close_code(), 4401);
  EXPECT_FALSE(reached);
}

TEST_F(ServerTest, WebSocketSendsKeepOrderAcrossSendersAndReadsText) {
  std::atomic<int> received{0};
  live.websocket("/ws/live", [&](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
    EXPECT_EQ(ws->request().query("token"), "a b");
    co_await ws->accept();
    co_await ws->send("first");
    // Three senders at once; each one's messages stay in its own order and
    // whole messages never interleave.
    auto ex = co_await asio::this_coro::executor;
    for (int s = 0; s < 3; ++s)
      asio::co_spawn(ex, [ws, s]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) co_await ws->send("s" + std::to_string(s) + ":" + std::to_string(i));
      }, asio::detached);
    std::thread([ws] { ws->post("from-thread"); }).join();
    while (auto m = co_await ws->receive()) {
      ++received;
      if (*m == "bye") co_await ws->send("last");
    }
  });
  start();
  WsClient c(port(), "/ws/live?token=a%20b");
  EXPECT_EQ(c.read(), "first");
  std::map<int, int> next;
  bool thread_msg = false;
  for (int n = 0; n < 151; ++n) {
    auto m = c.read();
    ASSERT_TRUE(m);
    if (*m == "from-thread") {
      thread_msg = true;
      continue;
    }
    int s = (*m)[1] - '0';
    int i = std::stoi(m->substr(3));
    EXPECT_EQ(i, next[s]) << *m;
    next[s] = i + 1;
  }
  EXPECT_TRUE(thread_msg);
  c.send("anything");
  c.send("bye");
  EXPECT_EQ(c.read(), "last");
  EXPECT_EQ(received, 2);
  c.send_binary("bin");  // not text: the server ends the socket
  EXPECT_EQ(c.read(), std::nullopt);
}

// The frames of one server message, read off the raw socket after a
// handshake done by hand, so that fragmentation is visible.
struct Frame {
  bool fin;
  int opcode;
  std::size_t length;
};

std::vector<Frame> frames_of_first_message(unsigned short port, const std::string& target) {
  HttpConnection c(port, "127.0.0.1", 10.0);
  asio::write(c.socket(), asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                       "Sec-WebSocket-Version: 13\r\n\r\n"));
  std::string in;
  char buf[8192];
  auto fill = [&](std::size_t n) {
    while (in.size() < n) {
      std::size_t got = c.socket().read_some(asio::buffer(buf));
      in.append(buf, got);
    }
  };
  while (in.find("\r\n\r\n") == std::string::npos) fill(in.size() + 1);
  in.erase(0, in.find("\r\n\r\n") + 4);
  std::vector<Frame> frames;
  for (;;) {
    fill(2);
    Frame f{(in[0] & 0x80) != 0, in[0] & 0x0f, static_cast<std::size_t>(in[1] & 0x7f)};
    std::size_t header = 2;
    if (f.length == 126) {
      fill(4);
      f.length = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
      header = 4;
    } else if (f.length == 127) {
      fill(10);
      f.length = 0;
      for (int i = 2; i < 10; ++i) f.length = (f.length << 8) | static_cast<unsigned char>(in[i]);
      header = 10;
    }
    fill(header + f.length);
    in.erase(0, header + f.length);
    frames.push_back(f);
    if (f.fin) return frames;
  }
}

TEST_F(ServerTest, WebSocketMessagesGoOutAsOneFrameEach) {
  live.websocket("/ws/big", [](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
    co_await ws->accept();
    co_await ws->send(std::string(100000, 'm'));
    while (co_await ws->receive()) {
    }
  });
  start();
  auto frames = frames_of_first_message(port(), "/ws/big");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].fin);
  EXPECT_EQ(frames[0].opcode, 1);  // text
  EXPECT_EQ(frames[0].length, 100000u);
}

TEST_F(ServerTest, WebSocketMessagesPastTheLimitCloseTheSocket) {
  std::atomic<std::size_t> largest{0};
  live.websocket("/ws/in", [&](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
    co_await ws->accept();
    while (auto m = co_await ws->receive()) {
      largest = std::max(largest.load(), m->size());
      co_await ws->send("got " + std::to_string(m->size()));
    }
  });
  ServerOptions o;
  ASSERT_EQ(o.max_websocket_message, 64u << 10);
  start(o);
  WsClient c(port(), "/ws/in");
  c.send(std::string(64u << 10, 'a'));
  EXPECT_EQ(c.read(), "got 65536");
  c.send(std::string((64u << 10) + 1, 'b'));
  EXPECT_EQ(c.read(), std::nullopt);
  EXPECT_EQ(c.close_code(), 1009);  // message too big
  EXPECT_EQ(largest, 64u << 10);
}

TEST_F(ServerTest, PlainGetOnAWebSocketPathIs404) {
  live.websocket("/ws/live", [](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> { co_return; });
  start();
  EXPECT_EQ(http_request(port(), "GET", "/ws/live").status, 404);
}

// ------------------------------------------------------------------ cors

TEST_F(ServerTest, CorsPreflightAndSimpleRequests) {
  app.cors.enabled = true;
  app.cors.allow_origins = {"http://allowed.test"};
  api.set_guard([](Request&) { throw HttpError(401, "Sign in with Google to continue."); });
  api.get("/api/x", [](Request&) { return Response::json({{"ok", true}}); });
  start();

  auto pre = http_request(port(), "OPTIONS", "/api/x", "",
                          {{"Origin", "http://allowed.test"},
                           {"Access-Control-Request-Method", "DELETE"},
                           {"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "http://allowed.test");
  EXPECT_EQ(pre.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "authorization,content-type");
  EXPECT_NE(pre.header("access-control-allow-methods").find("DELETE"), std::string::npos);

  auto denied = http_request(port(), "OPTIONS", "/api/x", "",
                             {{"Origin", "http://evil.test"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(denied.status, 400);
  for (const char* h : {"access-control-allow-origin", "access-control-allow-methods",
                        "access-control-allow-credentials", "access-control-max-age"})
    EXPECT_FALSE(denied.has_header(h)) << h;

  auto simple = http_request(port(), "GET", "/api/x", "", {{"Origin", "http://allowed.test"}});
  EXPECT_EQ(simple.status, 401);  // errors carry the headers too
  EXPECT_EQ(simple.header("access-control-allow-origin"), "http://allowed.test");
  EXPECT_EQ(simple.header("access-control-allow-credentials"), "true");
  auto other = http_request(port(), "GET", "/api/x", "", {{"Origin", "http://evil.test"}});
  EXPECT_FALSE(other.has_header("access-control-allow-origin"));
}

// ------------------------------------------------------------------ lifespan

TEST(ServerLifespan, StartHooksRunBeforeServingAndStopHooksAfterConnectionsEnd) {
  App app;
  std::vector<std::string> steps;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    steps.push_back(std::move(s));
  };
  Router& r = app.add_router(false);
  r.get("/x", [&](Request&) -> asio::awaitable<Response> {
    note("request");
    co_return Response::json({{"ok", true}});
  });
  app.on_start([&](Server&) -> asio::awaitable<void> { note("start-1"); co_return; });
  app.on_start([&](Server&) -> asio::awaitable<void> { note("start-2"); co_return; });
  app.on_stop([&](Server&) -> asio::awaitable<void> { note("stop-1"); co_return; });
  app.on_stop([&]() -> asio::awaitable<void> { note("stop-2"); co_return; });  // no server needed
  {
    TestServer s(app);
    HttpConnection idle(s.port());
    EXPECT_EQ(idle.request("GET", "/x").status, 200);
    s.stop();  // the idle keep-alive connection does not hold the shutdown
    EXPECT_TRUE(idle.closed_by_peer());
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"start-1", "start-2", "request", "stop-1", "stop-2"}));
}

TEST(ServerLifespan, FailingStartHookEndsRunWithTheFailure) {
  App app;
  bool stopped = false;
  app.on_start([](Server&) -> asio::awaitable<void> {
    throw std::runtime_error("no database");
    co_return;
  });
  app.on_stop([&](Server&) -> asio::awaitable<void> { stopped = true; co_return; });
  TestServer s(app);
  auto f = s.failure();
  ASSERT_TRUE(f);
  EXPECT_THROW(std::rethrow_exception(f), std::runtime_error);
  EXPECT_TRUE(stopped);
}

// ------------------------------------------------------------------ static files

TEST(StaticDir, ResolvesOnlyRegularFilesInsideTheFolder) {
  std::string tmpl = (fs::temp_directory_path() / "vx-static-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  fs::path base = tmpl;
  fs::create_directories(base / "dist" / "assets");
  std::ofstream(base / "dist" / "index.html") << "<html>";
  std::ofstream(base / "dist" / "assets" / "app.js") << "js";
  std::ofstream(base / "secret.txt") << "secret";
  fs::create_symlink(base / "secret.txt", base / "dist" / "link-out.txt");
  fs::create_symlink(base / "dist" / "index.html", base / "dist" / "link-in.html");
  StaticDir dir(base / "dist");
  EXPECT_TRUE(dir.resolve("index.html"));
  EXPECT_TRUE(dir.resolve("assets/app.js"));
  EXPECT_TRUE(dir.resolve("link-in.html"));
  for (const std::string& bad : std::vector<std::string>{"../secret.txt", "assets/../../secret.txt", "link-out.txt", "assets",
                          "", "missing.js", std::string("index.html\0x", 12), "/etc/passwd",
                          "..", "assets/./../../dist/../secret.txt"})
    EXPECT_FALSE(dir.resolve(bad)) << bad;
  EXPECT_FALSE(StaticDir(base / "nope").exists());
  fs::remove_all(base);
}

TEST(PathPattern, SegmentsParametersAndRest) {
  PathParams p;
  EXPECT_TRUE(PathPattern("/").match("/", p));
  EXPECT_FALSE(PathPattern("/").match("/x", p));
  EXPECT_TRUE(PathPattern("/a/{id}/b").match("/a/1/b", p));
  EXPECT_EQ(p["id"], "1");
  EXPECT_FALSE(PathPattern("/a/{id}/b").match("/a//b", p));
  EXPECT_FALSE(PathPattern("/a/{id}").match("/a/1/", p));
  EXPECT_TRUE(PathPattern("/{full:path}").match("/", p));
  EXPECT_EQ(p["full"], "");
  EXPECT_TRUE(PathPattern("/{full:path}").match("/x/y/", p));
  EXPECT_EQ(p["full"], "x/y/");
  EXPECT_THROW(PathPattern("no-slash"), std::invalid_argument);
}

}  // namespace

TEST(AccessPolicyTest, TheKeyIsTakenFromTheHeaderOrThePortsCookieOnlyWhereTheRuleCovers) {
  using vexmoor::server::cookie_value;
  struct CookieCase {
    std::vector<std::string_view> headers;
    std::optional<std::string_view> value;
  };
  const std::vector<CookieCase> cookies = {
      {{"k_80=abc"}, "abc"},
      {{"a=1; k_80=abc; b=2"}, "abc"},
      {{"a=1;k_80 = \"abc\" ;b=2"}, "abc"},
      {{"a=1", "k_80=second"}, "second"},
      {{"k_80=first; k_80=later"}, "first"},
      {{"xk_80=abc; k_800=abc; k_8=abc"}, std::nullopt},
      {{"k_80"}, std::nullopt},
      {{""}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cookies)
    EXPECT_EQ(cookie_value(c.headers, "k_80"), c.value) << (c.headers.empty() ? "" : c.headers[0]);

  server::AccessPolicy p;
  p.enabled = true;
  p.key = "the-right-key-123";
  p.header = "X-Key";
  p.cookie_prefix = "k_";
  p.refusal = "needs the key";
  p.covers = [](http::verb, std::string_view path) { return path.rfind("/api/", 0) == 0; };
  auto refused = [&](std::string_view path, std::optional<std::string_view> header,
                     std::vector<std::string_view> cookie) {
    return server::refuse_access(p, http::verb::get, path, header, cookie, 80).has_value();
  };
  EXPECT_TRUE(refused("/api/x", std::nullopt, {}));
  EXPECT_TRUE(refused("/api/x", "the-right-key-12", {}));
  EXPECT_TRUE(refused("/api/x", "", {"k_80="}));
  EXPECT_TRUE(refused("/api/x", std::nullopt, {"k_81=the-right-key-123"}));
  EXPECT_FALSE(refused("/api/x", "the-right-key-123", {}));
  EXPECT_FALSE(refused("/api/x", std::nullopt, {"k_80=the-right-key-123"}));
  EXPECT_FALSE(refused("/page", std::nullopt, {}));
  auto r = server::refuse_access(p, http::verb::get, "/api/x", std::nullopt, {}, 80);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"detail":"needs the key"})");
  p.enabled = false;
  EXPECT_FALSE(refused("/api/x", std::nullopt, {}));
  // An empty key lets nothing through, not everything.
  p.enabled = true;
  p.key.clear();
  EXPECT_TRUE(refused("/api/x", "", {"k_80="}));
}
