#include "vexmoor/app/app.hpp"

#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "vexmoor/billing/errors.hpp"
#include "vexmoor/app/listen.hpp"
#include "vexmoor/base/files.hpp"
#include "vexmoor/platform/process.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
using namespace vexmoor;
using vexmoor::testing::ChildProcess;
using vexmoor::testing::HttpConnection;
using vexmoor::testing::http_request;
using vexmoor::testing::raw_exchange;
using vexmoor::testing::TestServer;

namespace {

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vx-app-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

const std::string INDEX = "<!doctype html><title>board</title>";
const std::string APP_JS = "console.log('board')";
const std::string SECRET = "top secret";

// A built interface: index.html, assets/app.js, a top-level file, and
// symbolic links leading out of the folder.
struct WebFixture {
  fs::path base = make_temp_dir();
  fs::path dist = base / "web" / "dist";
  WebFixture() {
    write_text(dist / "index.html", INDEX);
    write_text(dist / "assets" / "app.js", APP_JS);
    write_text(dist / "favicon.svg", "<svg/>");
    write_text(base / "secret.txt", SECRET);
    fs::create_symlink(base / "secret.txt", dist / "leak.txt");
    fs::create_symlink(base / "secret.txt", dist / "assets" / "leak.js");
    fs::create_directory_symlink(base, dist / "assets" / "up");
  }
  ~WebFixture() { fs::remove_all(base); }
};

class AppTest : public ::testing::Test {
 protected:
  void start(std::optional<fs::path> dist, std::string auth_domain = "") {
    app::AppOptions o;
    o.web_dist = dist;
    o.data_dir = data_dir;
    o.auth_domain = auth_domain;
    board = app::create_app(std::move(o));
    board->router.get("/api/credits", [](server::Request&) -> server::Response {
      throw billing::OutOfCredits("no credits left");
    });
    board->router.post("/api/billing-down", [](server::Request&) -> asio::awaitable<server::Response> {
      try {
        throw billing::BillingDown("503");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("model run failed"));
      }
      co_return server::Response::json({});
    });
    board->live_router.get("/api/probe", [](server::Request&) { return server::Response::json({{"ok", true}}); });
    board->live_router.websocket("/ws/probe", [](std::shared_ptr<server::WebSocket> ws) -> asio::awaitable<void> {
      co_await ws->accept();
      while (co_await ws->receive()) {
      }
    });
    server = std::make_unique<TestServer>(board->http);
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(data_dir);
  }
  unsigned short port() const { return server->port(); }

  fs::path data_dir = make_temp_dir();
  std::unique_ptr<app::BoardApp> board;
  std::unique_ptr<TestServer> server;
};

}  // namespace

// ------------------------------------------------------------------ web interface

TEST_F(AppTest, BuiltInterfaceServesFilesAssetsAndTheSinglePageFallback) {
  WebFixture web;
  start(web.dist);
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/", 200, INDEX, "text/html; charset=utf-8"},
      {"/settings", 200, INDEX, "text/html; charset=utf-8"},
      {"/deep/client/route?x=1", 200, INDEX, "text/html; charset=utf-8"},
      {"/assets/app.js", 200, APP_JS, "text/javascript; charset=utf-8"},
      {"/favicon.svg", 200, "<svg/>", "image/svg+xml"},
      {"/assets/missing.js", 404, R"({"detail":"Not Found"})", "application/json"},
      {"/assets/", 404, R"({"detail":"Not Found"})", "application/json"},
      {"/api/nothing-here", 404, R"({"detail":"Not Found"})", "application/json"},
      {"/ws/anything", 404, R"({"detail":"Not Found"})", "application/json"},
      {"/auth/x", 404, R"({"detail":"Not Found"})", "application/json"},
      {"/__/other", 404, R"({"detail":"Not Found"})", "application/json"},
      // The sign-in helper proxy without an auth domain.
      {"/__/auth/handler", 404, "Firebase auth helper is not configured.", "text/plain; charset=utf-8"},
      {"/__/firebase/init.json", 404, "Firebase auth helper is not configured.",
       "text/plain; charset=utf-8"},
      {"/api", 200, INDEX, "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = http_request(port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
  }
  EXPECT_EQ(http_request(port(), "POST", "/__/auth/handler").status, 404);
}

TEST_F(AppTest, PathsThatLeaveTheInterfaceFolderAreNeverServed) {
  WebFixture web;
  start(web.dist);
  // Sent raw so that no client tidies the dots away.
  const std::vector<std::string> catch_all = {
      "/../secret.txt", "/..%2fsecret.txt", "/..%2Fsecret.txt", "/%2e%2e/secret.txt",
      "/%2e%2e%2fsecret.txt", "/assets/../../secret.txt", "/leak.txt", "//etc/passwd",
      "/%2fetc%2fpasswd", "/assets/up/secret.txt/../secret.txt", "/index.html%00.js"};
  for (const auto& t : catch_all) {
    std::string answer = raw_exchange(port(), "GET " + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.find(SECRET), std::string::npos) << t;
    EXPECT_EQ(answer.find("root:"), std::string::npos) << t;
    EXPECT_TRUE(answer.rfind("HTTP/1.1 200", 0) == 0 || answer.rfind("HTTP/1.1 404", 0) == 0) << t;
    if (answer.rfind("HTTP/1.1 200", 0) == 0) EXPECT_NE(answer.find(INDEX), std::string::npos) << t;
  }
  const std::vector<std::string> assets = {"/assets/..%2f..%2fsecret.txt", "/assets/%2e%2e/%2e%2e/secret.txt",
                                           "/assets/leak.js", "/assets/up/secret.txt",
                                           "/assets/..%2findex.html"};
  for (const auto& t : assets) {
    std::string answer = raw_exchange(port(), "GET " + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << t << "\n" << answer;
    EXPECT_EQ(answer.find(SECRET), std::string::npos) << t;
  }
}

TEST_F(AppTest, ARebuiltInterfaceIsServedWithinASecond) {
  WebFixture web;
  start(web.dist);
  EXPECT_EQ(http_request(port(), "GET", "/assets/app.js").body, APP_JS);
  write_text(web.dist / "assets" / "app.js", "console.log('rebuilt, longer')");
  write_text(web.dist / "assets" / "new.js", "new");
  fs::remove(web.dist / "favicon.svg");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(http_request(port(), "GET", "/assets/app.js").body, "console.log('rebuilt, longer')");
  EXPECT_EQ(http_request(port(), "GET", "/assets/new.js").body, "new");
  EXPECT_EQ(http_request(port(), "GET", "/favicon.svg").body, INDEX);  // gone: the page instead
}

TEST_F(AppTest, MissingIndexGivesTheJsonHint) {
  WebFixture web;
  fs::remove(web.dist / "index.html");
  start(web.dist);
  auto r = http_request(port(), "GET", "/settings");
  EXPECT_EQ(r.status, 200);
  auto o = r.json().as_object();
  EXPECT_EQ(o["ok"], true);
  EXPECT_EQ(std::string(o["ui"].as_string()), app::UI_MISSING_INDEX);
  EXPECT_EQ(http_request(port(), "GET", "/assets/app.js").body, APP_JS);
}

TEST_F(AppTest, WithoutAnInterfaceOnlyTheRootAnswers) {
  start(data_dir / "no-such-dist");
  auto r = http_request(port(), "GET", "/");
  EXPECT_EQ(r.status, 200);
  auto o = r.json().as_object();
  EXPECT_EQ(o["ok"], true);
  EXPECT_EQ(o["bind"], "localhost:8765");
  EXPECT_EQ(std::string(o["ui"].as_string()), app::UI_MISSING_DIST);
  EXPECT_EQ(http_request(port(), "GET", "/settings").status, 404);
  EXPECT_EQ(http_request(port(), "GET", "/assets/app.js").status, 404);
}

// ------------------------------------------------------------------ errors and CORS

TEST_F(AppTest, BillingFailuresAnswer402And503EvenWhenWrapped) {
  start(std::nullopt);
  auto a = http_request(port(), "GET", "/api/credits");
  EXPECT_EQ(a.status, 402);
  EXPECT_EQ(a.json(), json::parse(R"({"detail":"Out of credits. Buy more on Profile."})"));
  auto b = http_request(port(), "POST", "/api/billing-down");
  EXPECT_EQ(b.status, 503);
  EXPECT_EQ(b.json(), json::parse(R"({"detail":"Billing is unavailable. Try again in a moment."})"));
}

TEST_F(AppTest, CrossOriginPolicy) {
  start(std::nullopt, "board-auth.example.com");
  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://localhost:5173", true},        {"http://127.0.0.1:5173", true},
      {"https://board-auth.example.com", true}, {"http://board-auth.example.com", false},
      {"http://localhost", true},             {"https://localhost:8443", true},
      {"http://127.0.0.1:9", true},           {"http://localhost.evil.com", false},
      {"http://localhost:80x", false},        {"http://127.0.0.2:5173", false},
      {"ftp://localhost", false},             {"https://evil.example", false},
      {"http://localhost:", false},           {"http://127.0.0.1:65535", true},
      {"http://127.0.0.1:99999999999999", false}, {"http://localhost:65536", false},
      {"http://localhost:0", false},          {"http://127.0.0.1:4294967297", false},
  };
  for (const auto& c : cases) {
    auto pre = http_request(port(), "OPTIONS", "/api/credits", "",
                            {{"Origin", c.origin},
                             {"Access-Control-Request-Method", "PATCH"},
                             {"Access-Control-Request-Headers", "X-Custom, Authorization"}});
    EXPECT_EQ(pre.status, c.allowed ? 200 : 400) << c.origin;
    EXPECT_EQ(pre.header("access-control-allow-origin"), c.allowed ? c.origin : "") << c.origin;
    if (c.allowed) {
      EXPECT_EQ(pre.header("access-control-allow-credentials"), "true");
      EXPECT_EQ(pre.header("access-control-allow-headers"), "X-Custom, Authorization");
      EXPECT_NE(pre.header("access-control-allow-methods").find("PATCH"), std::string::npos);
    } else {
      // A refused preflight grants nothing.
      for (const char* h : {"access-control-allow-methods", "access-control-allow-credentials",
                            "access-control-allow-headers", "access-control-max-age"})
        EXPECT_FALSE(pre.has_header(h)) << c.origin << " " << h;
    }
    auto simple = http_request(port(), "GET", "/", "", {{"Origin", c.origin}});
    EXPECT_EQ(simple.header("access-control-allow-origin"), c.allowed ? c.origin : "") << c.origin;
  }
  EXPECT_TRUE(app::loopback_origin("http://127.0.0.1"));
  EXPECT_FALSE(app::loopback_origin("http://[::1]:5173"));
}

// ------------------------------------------------------------------ who may talk to the board

namespace {

struct RawAnswer {
  int status = 0;
  std::string body;
};

RawAnswer parse_raw(const std::string& answer) {
  RawAnswer a;
  if (answer.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(answer.substr(9, 3));
  auto end = answer.find("\r\n\r\n");
  if (end != std::string::npos) a.body = answer.substr(end + 4);
  return a;
}

// The status line of the answer to `bytes`, read as soon as it arrives.
std::string status_line(unsigned short port, const std::string& bytes) {
  HttpConnection c(port, "127.0.0.1", 5.0);
  asio::write(c.socket(), asio::buffer(bytes));
  std::string got;
  char buf[512];
  while (got.find("\r\n") == std::string::npos) {
    boost::system::error_code ec;
    std::size_t n = c.socket().read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  return got.substr(0, got.find("\r\n"));
}

}  // namespace

TEST_F(AppTest, OnlyTheBoardsOwnHostNamesAreServed) {
  start(std::nullopt);
  const std::string p = std::to_string(port());
  const std::string other = std::to_string(port() == 65535 ? 1 : port() + 1);
  struct Case {
    std::string host_line;  // "" sends no Host at all
    int status;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1", 200},         {"Host: 127.0.0.1:" + p, 200},
      {"Host: localhost:" + p, 200},    {"Host: LocalHost", 200},
      {"Host: [::1]:" + p, 200},        {"Host: [::1]", 200},
      {"Host: evil.example", 421},      {"Host: evil.example:" + p, 421},
      {"Host: localhost:" + other, 421}, {"Host: 127.0.0.1.evil.example:" + p, 421},
      {"Host: localhost:", 421},        {"Host: localhost:" + p + "x", 421},
      {"Host: [::2]:" + p, 421},        {"Host: ::1", 421},
      {"Host: ", 400},                  {"", 400},
      // Two Host lines: no hop may pick one of them.
      {"Host: 127.0.0.1\r\nHost: 127.0.0.1", 400},
      {"Host: 127.0.0.1:" + p + "\r\nHost: evil.example", 400},
      {"Host: evil.example\r\nHost: localhost:" + p, 400},
  };
  for (const auto& c : cases) {
    std::string head = c.host_line.empty() ? "" : c.host_line + "\r\n";
    auto a = parse_raw(raw_exchange(port(), "GET /api/probe HTTP/1.1\r\n" + head + "X-Vexmoor-Key: " +
                                                vexmoor::testing::test_access_key() +
                                                "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(a.status, c.status) << c.host_line;
    auto body = json::parse(a.body);
    if (c.status == 200) EXPECT_EQ(body.at("ok"), true) << c.host_line;
    else EXPECT_TRUE(body.at("detail").is_string()) << c.host_line;
  }
  // The sign-in helper's paths are reached under the board's own name.
  auto proxy = parse_raw(raw_exchange(port(), "GET /__/auth/handler?x=1 HTTP/1.1\r\nHost: localhost:" + p +
                                                  "\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(proxy.status, 404);
  auto rebound = parse_raw(raw_exchange(port(), "GET /__/auth/handler HTTP/1.1\r\nHost: evil.example:" + p +
                                                    "\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(rebound.status, 421);
}

TEST_F(AppTest, WebSocketUpgradesFromARefusedOriginAreRefused) {
  start(std::nullopt);
  const std::string p = std::to_string(port());
  struct Case {
    std::string origin;  // "" sends none
    std::string host;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"", "127.0.0.1:" + p, "HTTP/1.1 101 Switching Protocols"},
      {"http://localhost:5173", "localhost:" + p, "HTTP/1.1 101 Switching Protocols"},
      {"http://127.0.0.1:" + p, "127.0.0.1:" + p, "HTTP/1.1 101 Switching Protocols"},
      {"https://evil.example", "127.0.0.1:" + p, "HTTP/1.1 403 Forbidden"},
      {"null", "127.0.0.1:" + p, "HTTP/1.1 403 Forbidden"},
      {"http://127.0.0.1:99999999999999", "127.0.0.1:" + p, "HTTP/1.1 403 Forbidden"},
      {"", "evil.example:" + p, "HTTP/1.1 421 Misdirected Request"},
  };
  for (const auto& c : cases) {
    std::string req = "GET /ws/probe HTTP/1.1\r\nHost: " + c.host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "X-Vexmoor-Key: " + vexmoor::testing::test_access_key() + "\r\n";
    if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\n";
    EXPECT_EQ(status_line(port(), req + "\r\n"), c.status) << c.origin << " " << c.host;
  }
}

// ------------------------------------------------------------------ the access key

TEST_F(AppTest, TheAccessKeyGuardsEveryApiRouteAndTheSocketButNotThePageOrTheHandOffPost) {
  WebFixture web;
  start(web.dist);
  const std::string key = vexmoor::testing::test_access_key();
  const std::string cookie = "vexmoor_key_" + std::to_string(port());
  const std::string other_port = "vexmoor_key_" + std::to_string(port() == 65535 ? 1 : port() + 1);
  std::string wrong = key;
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  using H = vexmoor::testing::HeaderList;
  const H none = {{vexmoor::testing::ACCESS_HEADER, ""}};
  auto with_cookie = [&](const std::string& c) {
    return H{{vexmoor::testing::ACCESS_HEADER, ""}, {"Cookie", c}};
  };
  struct Case {
    std::string method, target;
    H headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/probe", none, 401},
      {"GET", "/api/probe", {{vexmoor::testing::ACCESS_HEADER, wrong}}, 401},
      {"GET", "/api/probe", {{vexmoor::testing::ACCESS_HEADER, key.substr(1)}}, 401},
      {"GET", "/api/probe", {{vexmoor::testing::ACCESS_HEADER, key}}, 200},
      {"GET", "/api/probe", {{vexmoor::testing::ACCESS_HEADER, " " + key + " "}}, 200},
      {"GET", "/api/probe", with_cookie(cookie + "=" + key), 200},
      {"GET", "/api/probe", with_cookie("theme=dark; " + cookie + "=" + key + "; x=1"), 200},
      {"GET", "/api/probe", with_cookie(cookie + "=" + wrong), 401},
      {"GET", "/api/probe", with_cookie(other_port + "=" + key), 401},
      {"GET", "/api/probe", with_cookie(cookie + "x=" + key), 401},
      // Unknown API paths and the signed-in routes say the same before
      // anything else is looked at.
      {"GET", "/api/nothing-here", none, 401},
      {"GET", "/api/credits", none, 401},
      {"POST", "/api/billing-down", none, 401},
      {"GET", "/api/auth/desktop-google", none, 401},
      {"POST", "/api/auth/desktop-google/begin", none, 401},
      {"POST", "/api/access", none, 401},
      {"GET", "/ws/anything", none, 401},
      // The page, its files and its public settings stay open, and so does
      // the hand-off post, which carries the hand-off's own secret (403).
      {"GET", "/", none, 200},
      {"GET", "/settings", none, 200},
      {"GET", "/assets/app.js", none, 200},
      {"GET", "/web-config.json", none, 200},
      {"GET", "/auth/google-desktop", none, 200},
      {"GET", "/auth/restore", none, 200},
      {"GET", "/api", none, 200},
      {"POST", "/api/auth/desktop-google", none, 403},
  };
  for (const auto& c : cases) {
    std::string body = c.target == "/api/auth/desktop-google" && c.method == "POST"
                           ? R"({"google_id_token":")" + std::string(40, 't') + R"("})"
                           : std::string();
    auto r = http_request(port(), c.method, c.target, body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    if (c.status == 401)
      EXPECT_EQ(r.json().at("detail"), json::value(app::ACCESS_REFUSED)) << c.target;
  }

  // The live socket: refused before the upgrade without the key, upgraded
  // with the cookie the page holds.
  const std::string p = std::to_string(port());
  auto upgrade = [&](const std::string& extra) {
    return status_line(port(), "GET /ws/probe HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                   "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:" + p +
                                   "\r\n" + extra + "\r\n");
  };
  EXPECT_EQ(upgrade(""), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(upgrade("Cookie: " + cookie + "=" + wrong + "\r\n"), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(upgrade("Cookie: " + cookie + "=" + key + "\r\n"), "HTTP/1.1 101 Switching Protocols");

  // A refused request's body is never read: the connection closes after the
  // answer; one without a body keeps its connection.
  HttpConnection keep(port());
  EXPECT_EQ(keep.request("GET", "/api/probe", "", none).status, 401);
  EXPECT_EQ(keep.request("GET", "/api/probe").status, 200);
  HttpConnection with_body(port());
  auto refused = with_body.request("POST", "/api/billing-down", std::string(4096, 'x'), none);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("connection"), "close");
}

TEST_F(AppTest, ThePageTradesTheKeyOnceForAnHttpOnlyStrictCookieOfItsPort) {
  WebFixture web;
  start(web.dist);
  auto traded = http_request(port(), "POST", "/api/access");
  ASSERT_EQ(traded.status, 200) << traded.body;
  EXPECT_EQ(traded.header("set-cookie"), "vexmoor_key_" + std::to_string(port()) + "=" +
                                             vexmoor::testing::test_access_key() +
                                             "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(traded.header("cache-control"), "no-store");
  std::string cookie = traded.header("set-cookie").substr(0, traded.header("set-cookie").find(';'));
  auto later = http_request(port(), "GET", "/api/probe", "",
                            {{vexmoor::testing::ACCESS_HEADER, ""}, {"Cookie", cookie}});
  EXPECT_EQ(later.status, 200);
  auto refused = http_request(port(), "POST", "/api/access", "", {{vexmoor::testing::ACCESS_HEADER, ""}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.has_header("set-cookie"));
}

TEST_F(AppTest, UnknownApiPathsAreNotFoundForEveryMethodWithABuiltInterface) {
  WebFixture web;
  start(web.dist);
  struct Case {
    std::string method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/nothing-here", 404},   {"PUT", "/api/nothing/here", 404},
      {"DELETE", "/ws/anything", 404},      {"POST", "/__/other", 404},
      {"POST", "/auth/x", 404},             {"POST", "/api/credits", 405},  // a GET route
      {"POST", "/settings", 405},           {"GET", "/api/nothing-here", 404},
  };
  for (const auto& c : cases) {
    auto r = http_request(port(), c.method, c.target, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.json().at("detail"), c.status == 404 ? "Not Found" : "Method Not Allowed")
        << c.method << " " << c.target;
  }
}

TEST_F(AppTest, ShutdownDeletesTheListenFile) {
  listen::write_listen_file("127.0.0.1", 1234, std::string("t"), data_dir);
  start(std::nullopt);
  EXPECT_TRUE(fs::exists(data_dir / "board.listen"));
  server->stop();
  EXPECT_FALSE(fs::exists(data_dir / "board.listen"));
}

TEST_F(AppTest, LifespanRunsTheBoardStepsInOrder) {
  std::vector<std::string> steps;
  app::AppOptions o;
  o.data_dir = data_dir;
  o.lifespan.start_board = [&](server::Server& s, app::AppState& st) -> asio::awaitable<void> {
    steps.push_back(st.server == &s ? "start:server" : "start:no-server");
    co_return;
  };
  o.lifespan.stop_board = [&](server::Server&, app::AppState&) -> asio::awaitable<void> {
    steps.push_back(fs::exists(data_dir / "board.listen") ? "stop:listen-left" : "stop:listen-gone");
    co_return;
  };
  board = app::create_app(std::move(o));
  listen::write_listen_file("127.0.0.1", 1234, std::nullopt, data_dir);
  server = std::make_unique<TestServer>(board->http);
  server->stop();
  EXPECT_EQ(steps, (std::vector<std::string>{"start:server", "stop:listen-gone"}));
}

TEST(ServeOnly, PackagedRunWritesTheListenFileWhileServingAndDeletesIt) {
  fs::path dir = make_temp_dir();
  app::ServeOptions o;
  o.host = "127.0.0.1";
  o.frozen = true;
  o.data_dir = dir;
  o.handle_signals = false;
  std::optional<listen::ListenInfo> seen;
  int answered = 0;
  o.on_ready = [&](server::Server& s) {
    seen = listen::read_listen_file(dir);
    // Ask from another thread while the loop serves, then stop.
    std::thread([&, &srv = s] {
      answered = http_request(srv.port(), "GET", "/").status;
      srv.stop();
    }).detach();
  };
  EXPECT_EQ(app::serve_only(std::move(o)), 0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->host, "127.0.0.1");
  EXPECT_GT(seen->port, 0);
  ASSERT_TRUE(seen->focus_token);
  EXPECT_EQ(seen->focus_token->size(), 32u);
  EXPECT_EQ(answered, 200);
  EXPECT_FALSE(fs::exists(dir / "board.listen"));
  fs::remove_all(dir);
}

// ------------------------------------------------------------------ the executable

namespace {

const std::string EXE = std::string(VEXMOOR_BINARY_DIR) + "/vexmoor";

std::map<std::string, std::optional<std::string>> child_env(const fs::path& data_dir) {
  return {{"VEXMOOR_DATA_DIR", data_dir.string()}, {"VEXMOOR_CLOUD_URL", std::nullopt}};
}

// The port from the "serving on" log line.
int served_port(const std::string& out) {
  std::smatch m;
  std::regex re(R"(Vexmoor serving on http://\[?[^\]/]*\]?:(\d+)/)");
  if (!std::regex_search(out, m, re)) return 0;
  return std::stoi(m[1]);
}

// Every line of standard output is one JSON object with ts, level, msg first.
void expect_json_lines(const std::string& out) {
  std::size_t start = 0, lines = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unterminated line";
    std::string line = out.substr(start, nl - start);
    std::error_code ec;
    auto v = json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    auto& o = v.as_object();
    ASSERT_GE(o.size(), 3u);
    auto it = o.begin();
    EXPECT_EQ(it->key(), "ts");
    EXPECT_TRUE(it->value().is_double());
    EXPECT_EQ((++it)->key(), "level");
    EXPECT_EQ((++it)->key(), "msg");
    start = nl + 1;
    ++lines;
  }
  EXPECT_GT(lines, 0u);
}

class CliTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(data_dir); }
  fs::path data_dir = make_temp_dir();
};

}  // namespace

TEST_F(CliTest, RefusesToBindOffLocalhost) {
  for (std::string host : {"0.0.0.0", "192.168.1.10", "::", "example.com"}) {
    ChildProcess p(EXE, {"--host", host}, child_env(data_dir));
    EXPECT_EQ(p.wait(), 1) << host;
    EXPECT_EQ(p.err(), "Refusing to bind off localhost. Use 127.0.0.1.\n");
    EXPECT_EQ(p.out(), "");
  }
}

TEST_F(CliTest, SourceRunServesOnTheFirstFreePortFrom8765AndStopsCleanlyOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    listen::write_listen_file("127.0.0.1", 1, std::nullopt, data_dir);
    ChildProcess p(EXE, {}, child_env(data_dir));
    ASSERT_TRUE(p.wait_for_output("serving on")) << p.err();
    int port = served_port(p.out());
    EXPECT_GE(port, 8765);
    EXPECT_LE(port, 8784);
    auto r = http_request(static_cast<unsigned short>(port), "GET", "/");
    EXPECT_EQ(r.status, 200);
    // A source run serves the source tree's web/dist, a build output that
    // may or may not be there.
    if (fs::exists(fs::path(VEXMOOR_SOURCE_DIR) / "web" / "dist" / "index.html"))
      EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    else
      EXPECT_EQ(r.json().at("bind"), "localhost:8765");
    p.signal(sig);
    EXPECT_EQ(p.wait(), 0) << p.err();
    expect_json_lines(p.out());
    EXPECT_FALSE(fs::exists(data_dir / "board.listen"));  // deleted at shutdown
  }
}

TEST_F(CliTest, EveryServingLaunchMakesAKeyKeepsItOwnerOnlyAndPrintsTheAddressWithIt) {
  std::vector<std::string> keys;
  for (int run = 0; run < 2; ++run) {
    // Without VEXMOOR_ACCESS_KEY: a new random key each launch.
    auto env = child_env(data_dir);
    env["VEXMOOR_ACCESS_KEY"] = std::nullopt;
    ChildProcess p(EXE, {"--port", "0"}, env);
    ASSERT_TRUE(p.wait_for_output("serving on")) << p.err();
    std::smatch m;
    std::string out = p.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(serving on http://127\.0\.0\.1:(\d+)/\?key=([A-Za-z0-9_-]+))")))
        << out;
    const auto port = static_cast<unsigned short>(std::stoi(m[1]));
    const std::string key = m[2];
    EXPECT_EQ(key.size(), 43u);  // 256 bits
    keys.push_back(key);
    EXPECT_EQ(read_file(data_dir / "board.key").value_or(""), key + "\n");
    EXPECT_EQ(fs::status(data_dir / "board.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto refused = http_request(port, "GET", "/api/auth/session-lock", "", {{"X-Vexmoor-Key", ""}});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.json().at("detail"), json::value(app::ACCESS_REFUSED));
    EXPECT_EQ(http_request(port, "GET", "/api/auth/session-lock", "", {{"X-Vexmoor-Key", key}}).status, 200);
    EXPECT_EQ(http_request(port, "GET", "/", "", {{"X-Vexmoor-Key", ""}}).status, 200);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
  EXPECT_NE(keys[0], keys[1]);

  // VEXMOOR_ACCESS_KEY sets it instead; one unfit for an address is refused.
  {
    ChildProcess p(EXE, {"--port", "0"}, child_env(data_dir));
    ASSERT_TRUE(p.wait_for_output("serving on")) << p.err();
    EXPECT_NE(p.out().find("/?key=" + vexmoor::testing::test_access_key() + "\""), std::string::npos) << p.out();
    EXPECT_EQ(read_file(data_dir / "board.key").value_or(""), vexmoor::testing::test_access_key() + "\n");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
  for (std::string bad : {"short-key", "has spaces in it, sixteen+", "semi;colon;cookie;value"}) {
    auto env = child_env(data_dir);
    env["VEXMOOR_ACCESS_KEY"] = bad;
    ChildProcess p(EXE, {"--port", "0"}, env);
    EXPECT_EQ(p.wait(), 1) << bad;
    EXPECT_NE(p.err().find("VEXMOOR_ACCESS_KEY must be 16 or more of the characters A-Z, a-z, 0-9, - and _."),
              std::string::npos)
        << p.err();
  }
}

TEST_F(CliTest, LoopbackNamesAreAcceptedAndPortZeroPicksAFreePort) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
  if ([] { try { listen::ephemeral_port("::1"); return true; } catch (...) { return false; } }())
    hosts.push_back("::1");
  for (const auto& host : hosts) {
    ChildProcess p(EXE, {"--host", host, "--port", "0"}, child_env(data_dir));
    ASSERT_TRUE(p.wait_for_output("serving on")) << host << p.err();
    int port = served_port(p.out());
    ASSERT_GT(port, 0) << p.out();
    HttpConnection c(static_cast<unsigned short>(port), host == "::1" ? "::1" : "127.0.0.1");
    EXPECT_EQ(c.request("GET", "/").status, 200) << host;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
}

TEST_F(CliTest, AppWithNoWindowServesAndWindowModesNeedAWindow) {
  {
    ChildProcess p(EXE, {"--app", "--no-window", "--port", "0"}, child_env(data_dir));
    ASSERT_TRUE(p.wait_for_output("serving on")) << p.err();
    // Serving without a window never maps the window toolkit (tens of MB),
    // unless this build links it in.
    std::string maps = read_file("/proc/" + std::to_string(p.pid()) + "/maps").value_or("");
    ASSERT_NE(maps.find("libc.so"), std::string::npos);
    if (!VEXMOOR_GUI_IN_PROCESS)
      for (const char* lib : {"vexmoor-gui.so", "libwebkit2gtk", "libgtk-3", "libayatana"})
        EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
  {
    // Without a display the attach window cannot open (the window itself is
    // covered by the window tests).
    auto env = child_env(data_dir);
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    ChildProcess p(EXE, {"--app"}, env);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.err().find("The board window component is missing."), std::string::npos) << p.err();
  }
}

TEST_F(CliTest, CommandLineErrorsAndHelp) {
  {
    ChildProcess p(EXE, {"--port", "abc"}, child_env(data_dir));
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(p.err().find("argument --port: invalid int value: 'abc'"), std::string::npos);
  }
  {
    ChildProcess p(EXE, {"--frobnicate"}, child_env(data_dir));
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(p.err().find("unrecognized arguments: --frobnicate"), std::string::npos);
  }
  {
    ChildProcess p(EXE, {"--help"}, child_env(data_dir));
    EXPECT_EQ(p.wait(), 0);
    for (const char* text : {"Vexmoor board (localhost only)", "Bind address (default 127.0.0.1)",
                             "Loopback port (dev default 8765; frozen picks a free port)",
                             "Open the desktop window against an already running board API",
                             "Serve only; do not open a window (even when frozen)",
                             "Start with the window hidden (tray / menu bar only)"})
      EXPECT_NE(p.out().find(text), std::string::npos) << text;
    // Linux has no WebView2.
    EXPECT_EQ(p.out().find("WebView2"), std::string::npos) << p.out();
  }
}

TEST_F(CliTest, PortsOffTheRangeChooseFromTheDefaultPort) {
  // Too large for any port, and for an int: the choice starts at 8765.
  for (std::string port : {"70000", "99999999999"}) {
    ChildProcess p(EXE, {"--port", port}, child_env(data_dir));
    ASSERT_TRUE(p.wait_for_output("serving on")) << port << p.err();
    int served = served_port(p.out());
    EXPECT_GE(served, 8765) << port;
    EXPECT_LE(served, 8784) << port;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
}

TEST_F(CliTest, WindowLaunchHandsOverToARunningBoardAndExitsAtOnce) {
  // A running board that shows its window for the right token.
  server::App running;
  std::atomic<int> focus_calls{0};
  auto& r = running.add_router(false);
  r.get("/", [](server::Request&) { return server::Response::json({{"ok", true}}); });
  r.post("/api/desktop/focus", [&](server::Request& req) {
    ++focus_calls;
    if (req.header("x-focus-token") != "the-token") throw server::HttpError(403, "no");
    return server::Response::json({{"ok", true}});
  });
  TestServer s(running);
  // The file's writer: a real board process of this program and this user.
  fs::path board_dir = make_temp_dir();
  ChildProcess board(EXE, {"--no-window", "--port", "0"}, child_env(board_dir));
  ASSERT_TRUE(board.wait_for_output("serving on")) << board.err();
  auto owned_by = [&](std::int64_t pid) {
    double started = platform::read_process(pid, false).create_time;
    write_text(data_dir / "board.listen",
               R"({"host":"127.0.0.1","port":)" + std::to_string(s.port()) +
                   R"(,"focus_token":"the-token","pid":)" + std::to_string(pid) +
                   R"(,"start_time":)" + std::to_string(started) + "}");
  };
  auto no_display = [&] {
    auto env = child_env(data_dir);
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    return env;
  };

  owned_by(board.pid());
  ChildProcess p(EXE, {"--app"}, child_env(data_dir));
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(focus_calls, 1);
  EXPECT_EQ(p.out(), "");  // no server of its own was started
  EXPECT_EQ(p.err(), "");
  EXPECT_TRUE(fs::exists(data_dir / "board.listen"));  // still the running board's

  // A file whose writer is another program (this test) is stale: whatever
  // answers on its port gets nothing, and the start goes on by itself (here
  // to the missing window).
  owned_by(::getpid());
  ChildProcess stale(EXE, {"--app"}, no_display());
  EXPECT_EQ(stale.wait(), 1);
  EXPECT_NE(stale.err().find("The board window component is missing."), std::string::npos) << stale.err();
  EXPECT_EQ(focus_calls, 1);

  // The same program run by another user is not this board either.
  if (::geteuid() == 0 && fs::exists("/usr/bin/setpriv")) {
    fs::path theirs = make_temp_dir();
    fs::permissions(theirs, fs::perms::all);
    ChildProcess other("/usr/bin/setpriv",
                       {"--reuid=65534", "--regid=65534", "--clear-groups", EXE, "--no-window", "--port", "0"},
                       child_env(theirs));
    ASSERT_TRUE(other.wait_for_output("serving on")) << other.err();
    owned_by(other.pid());
    ChildProcess foreign(EXE, {"--app"}, no_display());
    EXPECT_EQ(foreign.wait(), 1);
    EXPECT_EQ(focus_calls, 1);
    other.signal(SIGTERM);
    other.wait();
    fs::remove_all(theirs);
  }
  board.signal(SIGTERM);
  EXPECT_EQ(board.wait(), 0);
  fs::remove_all(board_dir);
}

TEST_F(CliTest, HelperChildModeComesFirst) {
  // Even with an off-loopback host among its arguments, nothing but the
  // helper runs: too few arguments end it with 2 and no output.
  ChildProcess p(EXE, {"-m", "vexmoor.terminal.helper", "--host"}, child_env(data_dir));
  EXPECT_EQ(p.wait(), 2);
  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(p.err(), "");
}

TEST_F(CliTest, BoardsStartedTogetherFromOnePortEachServeOnAPortOfTheirOwn) {
  // Each sees the same port free, and all but one find it taken when they
  // bind (the board's assembly lies between the choice and the bind).
  for (int round = 0; round < 3; ++round) {
    int base = listen::ephemeral_port("127.0.0.1");
    std::vector<fs::path> dirs;
    std::vector<std::unique_ptr<ChildProcess>> boards;
    for (int i = 0; i < 4; ++i) {
      dirs.push_back(make_temp_dir());
      boards.push_back(std::make_unique<ChildProcess>(
          EXE, std::vector<std::string>{"--port", std::to_string(base)}, child_env(dirs.back())));
    }
    std::set<int> ports;
    for (auto& b : boards) {
      ASSERT_TRUE(b->wait_for_output("serving on")) << "round " << round << ": " << b->err();
      int port = served_port(b->out());
      EXPECT_GE(port, base);
      EXPECT_LE(port, base + 20);
      ports.insert(port);
    }
    EXPECT_EQ(ports.size(), boards.size()) << "round " << round;
    for (auto& b : boards) {
      b->signal(SIGTERM);
      EXPECT_EQ(b->wait(), 0);
    }
    for (auto& d : dirs) fs::remove_all(d);
  }
}

TEST_F(CliTest, TakenPortMovesToTheNextFreeOne) {
  int base = listen::ephemeral_port("127.0.0.1");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor held(io);
  try {
    held = boost::asio::ip::tcp::acceptor(io, {boost::asio::ip::address_v4::loopback(),
                                               static_cast<unsigned short>(base)});
    held.listen();
  } catch (...) {
    GTEST_SKIP() << "port taken meanwhile";
  }
  ChildProcess p(EXE, {"--port", std::to_string(base)}, child_env(data_dir));
  ASSERT_TRUE(p.wait_for_output("serving on")) << p.err();
  int port = served_port(p.out());
  EXPECT_GT(port, base);
  EXPECT_LE(port, base + 19);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}
