// The desktop Google hand-off (slot, routes, pages) and the sign-in helper
// proxy against a real TLS upstream on loopback whose certificate a test CA
// signed, trusted through CURL_CA_BUNDLE.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "support/test_pki.hpp"
#include "vexmoor/app/app.hpp"
#include "vexmoor/auth/google_handoff.hpp"
#include "vexmoor/auth/helper_proxy.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace vexmoor;
using vexmoor::testing::ChildProcess;
using vexmoor::testing::HttpConnection;
using vexmoor::testing::http_request;
using vexmoor::testing::raw_exchange;
using vexmoor::testing::TestPki;
using vexmoor::testing::TestServer;

namespace {

// The template string is filled in by mkdtemp, which also creates the directory, so the returned
// path exists and is unique to this call.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vx-signin-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// The HTTPS stand-in for the auth domain (a real TLS server process).
struct Upstream {
  // Declared before the process, so the certificate files are made before the server starts and
  // outlive it.
  TestPki pki;
  std::unique_ptr<ChildProcess> proc;
  int port = 0;
  Upstream() {
    proc = std::make_unique<ChildProcess>(
        "/usr/bin/env", std::vector<std::string>{"python3", VEXMOOR_TEST_DIR "/app/signin_upstream.py",
                                                 pki.cert.string(), pki.key.string()});
    // The script prints its port once it has one, so waiting for that text also waits until the
    // port is known.
    if (!proc->wait_for_output("port ")) throw std::runtime_error("upstream did not start");
    std::string out = proc->out();
    // Skips the five characters of "port "; stoi then stops at the first non-digit, so "port 4321"
    // followed by a line break gives 4321.
    port = std::stoi(out.substr(out.find("port ") + 5));
  }
  // The port is part of the auth domain here, so the proxy's rewriting has to match host and port
  // together.
  std::string domain() const { return "localhost:" + std::to_string(port); }
};

// Header lines of a raw answer, repeats kept, names lower-cased.
std::vector<std::pair<std::string, std::string>> raw_headers(const std::string& raw) {
  // Kept as a list of pairs and not a map, because Set-Cookie may occur several times and each
  // line counts. The answer must contain the blank line that ends the headers.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t end = raw.find("\r\n\r\n");
  // Starts after the status line. The last header's line end is also where the blank line begins,
  // so the position then moves past the end and the loop stops.
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    std::size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    // Only the first colon splits the line, so a value such as a URL with a port stays whole.
    auto colon = line.find(':');
    out.emplace_back(text::lower_ascii(line.substr(0, colon)),
                     std::string(text::trim_ascii(line.substr(colon + 1))));
    pos = eol + 2;
  }
  return out;
}

// Runs a complete board on a fresh data directory. A test calls start first, with the auth domain
// it wants, since port(), host() and get() all need the running server.
class SigninApp : public ::testing::Test {
 protected:
  void start(std::string auth_domain) {
    app::AppOptions o;
    // Nothing creates this directory, so the board runs without a built web front end.
    o.web_dist = data_dir / "no-web";
    o.data_dir = data_dir;
    o.auth_domain = auth_domain;
    board = app::create_app(std::move(o));
    // The server works on the HTTP app that the board owns. The board is therefore declared first
    // and destroyed last.
    server = std::make_unique<TestServer>(board->http);
  }
  void TearDown() override {
    // The server is stopped before its data directory is deleted, so no request is still being
    // served from it.
    server.reset();
    fs::remove_all(data_dir);
  }
  unsigned short port() const { return server->port(); }
  std::string host() const { return "localhost:" + std::to_string(port()); }
  // Opens a new connection for each call and names the board as localhost in the Host header. That
  // same name is the origin the proxy's rewritten redirects are expected to carry.
  vexmoor::testing::HttpResult get(const std::string& target, const vexmoor::testing::HeaderList& h = {}) {
    HttpConnection c(port());
    vexmoor::testing::HeaderList headers = {{"Host", host()}};
    headers.insert(headers.end(), h.begin(), h.end());
    return c.request("GET", target, "", headers);
  }

  // Made while the fixture is constructed, so it is there by the time a derived fixture's SetUp
  // calls start.
  fs::path data_dir = make_temp_dir();
  std::unique_ptr<app::BoardApp> board;
  std::unique_ptr<TestServer> server;
};

}  // namespace

// ------------------------------------------------------------------ the slot

TEST(GoogleHandoffTest, ATokenIsPostedAndTakenOnceWithTheSecretWithinItsFiveMinutes) {
  double now = 1000;
  // The slot reads the time through this reference, so adding to the variable moves its clock
  // without any waiting.
  auth::GoogleHandoff slot([&] { return now; });
  // No hand-off begun: nothing is accepted, whatever the secret.
  EXPECT_THROW(slot.take(""), auth::HandoffRefused);
  EXPECT_THROW(slot.put("", "token-zero"), auth::HandoffRefused);

  std::string secret = slot.begin();
  // 43 characters is the length of 32 bytes in base64 without padding.
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_EQ(slot.take(secret), std::nullopt);  // polled before the post: still waiting
  // A wrong secret is tried both longer than the real one and at exactly its length, so a refusal
  // can't rest on the length alone.
  EXPECT_THROW(slot.put(secret + "x", "planted"), auth::HandoffRefused);
  EXPECT_THROW(slot.put(std::string(secret.size(), 'A'), "planted"), auth::HandoffRefused);
  EXPECT_THROW(slot.put("", "planted"), auth::HandoffRefused);
  // A blank token is a different error from a wrong secret, and it does not use up the single
  // post: the next put still succeeds.
  EXPECT_THROW(slot.put(secret, " \t\n "), std::invalid_argument);
  slot.put(secret, "  token-one  ");
  EXPECT_THROW(slot.put(secret, "second-post"), auth::HandoffRefused);  // one post per hand-off
  // A wrong guess leaves the token in place, as the take after it shows.
  EXPECT_THROW(slot.take("wrong"), auth::HandoffRefused);
  EXPECT_EQ(slot.take(secret), "token-one");
  EXPECT_THROW(slot.take(secret), auth::HandoffRefused);  // spent

  // A new hand-off voids the earlier one.
  std::string first = slot.begin();
  std::string second = slot.begin();
  EXPECT_NE(first, second);
  EXPECT_THROW(slot.put(first, "late-window"), auth::HandoffRefused);
  slot.put(second, "current");
  EXPECT_EQ(slot.take(second), "current");

  // Five minutes from the post; a hand-off left unposted also ends.
  std::string late = slot.begin();
  slot.put(late, "late");
  now += 301;
  // The first take after the time has run out still knows the secret but returns nothing, and it
  // ends the hand-off. The second take is therefore refused.
  EXPECT_EQ(slot.take(late), std::nullopt);
  EXPECT_THROW(slot.take(late), auth::HandoffRefused);
  std::string idle = slot.begin();
  now += 301;
  EXPECT_THROW(slot.put(idle, "too-late"), auth::HandoffRefused);

  std::string renewed = slot.begin();
  now += 299;
  slot.put(renewed, "renewed");  // the 300 seconds start again
  // The take comes 598 seconds after begin but only 299 after the post, so it is the post that
  // counts here.
  now += 299;
  EXPECT_EQ(slot.take(renewed), "renewed");
}

TEST_F(SigninApp, HandOffRoutesNeedTheWindowsSecretAndRefuseBadTokens) {
  start("");
  // Forty characters lies inside the accepted token length, whose edges are probed in the table
  // below.
  const std::string good(40, 'g');
  auto post = [&](const std::string& body, const std::string& secret) {
    // The system browser holds no board key: the hand-off's secret is all.
    return http_request(port(), "POST", "/api/auth/desktop-google", body,
                        {{"X-Handoff-Secret", secret}, {vexmoor::testing::ACCESS_HEADER, ""}});
  };
  // Unlike the post, this leaves the client's access header alone. Taking the token needs the
  // board's key as well as the secret, as the 401 without a key shows.
  auto take = [&](const std::string& secret) {
    return http_request(port(), "GET", "/api/auth/desktop-google", "", {{"X-Handoff-Secret", secret}});
  };
  const std::string body = R"({"google_id_token":")" + good + R"("})";
  // Before any hand-off, and without the board's key to begin one.
  EXPECT_EQ(post(body, "").status, 403);
  // A 403 and not a 401: the board's key was accepted and the missing hand-off is what refuses the
  // request.
  EXPECT_EQ(take("").status, 403);
  auto no_key = http_request(port(), "POST", "/api/auth/desktop-google/begin", "",
                             {{vexmoor::testing::ACCESS_HEADER, ""}});
  EXPECT_EQ(no_key.status, 401);
  EXPECT_EQ(no_key.json().at("detail"), json::value(app::ACCESS_REFUSED));
  auto no_key_take = http_request(port(), "GET", "/api/auth/desktop-google", "",
                                  {{vexmoor::testing::ACCESS_HEADER, ""}});
  EXPECT_EQ(no_key_take.status, 401);

  auto begun = http_request(port(), "POST", "/api/auth/desktop-google/begin");
  ASSERT_EQ(begun.status, 200) << begun.body;
  std::string secret(begun.json().at("handoff").as_string());
  // The secret travels in the URL's fragment, which a browser does not send to the server. The
  // page has to read it from its own address.
  EXPECT_EQ(begun.json().at("url"), json::value("/auth/google-desktop#handoff=" + secret));

  struct Case {
    std::string body;
    int status;
  };
  // The 25 blanks pass the length check and fail only after trimming, hence 400. Lengths 19 and
  // 8193, a wrong type, a missing field and broken JSON are turned down as malformed with 422.
  const std::vector<Case> refused = {
      {R"({"google_id_token":")" + std::string(25, ' ') + R"("})", 400},
      {R"({"google_id_token":")" + std::string(19, 'x') + R"("})", 422},
      {R"({"google_id_token":")" + std::string(8193, 'x') + R"("})", 422},
      {R"({"google_id_token":42})", 422},
      {R"({})", 422},
      {R"(not json)", 422},
  };
  // Sent with the right secret, so the status comes from the body and not from the secret check.
  for (const auto& c : refused) EXPECT_EQ(post(c.body, secret).status, c.status) << c.body.substr(0, 40);
  EXPECT_EQ(post(R"({"google_id_token":")" + std::string(25, ' ') + R"("})", secret).json().at("detail"),
            "Google did not return a session.");
  // Another process without the secret neither plants nor takes.
  auto planted = post(R"({"google_id_token":")" + std::string(40, 'p') + R"("})", "guess");
  EXPECT_EQ(planted.status, 403);
  EXPECT_EQ(planted.json().at("detail"), json::value(auth::HANDOFF_REFUSED));
  EXPECT_EQ(take("guess").status, 403);
  // Nothing refused reached the slot.
  auto waiting = take(secret);
  ASSERT_EQ(waiting.status, 200);
  // Null with status 200 means "not posted yet", so the window can go on polling. It also shows
  // that the refused bodies did not spend the hand-off.
  EXPECT_TRUE(waiting.json().at("google_id_token").is_null());

  auto put = post(body, secret);
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(put.json().at("ok"), true);
  EXPECT_EQ(post(body, secret).status, 403);  // spent for posting
  EXPECT_EQ(take(secret).json().at("google_id_token"), json::value(good));
  EXPECT_EQ(take(secret).status, 403);  // spent
}

// ------------------------------------------------------------------ pages

TEST(SigninPagesTest, HandOffPageCarriesTheConfigurationAndItsReadiness) {
  auth::FirebaseWebConfig full{"key-1", "demo.firebaseapp.com", "demo", "1:2:web:3"};
  std::string page = auth::desktop_google_html(full);
  EXPECT_NE(page.find(R"("ready":true)"), std::string::npos);
  EXPECT_NE(page.find(R"("authDomain":"demo.firebaseapp.com")"), std::string::npos);
  EXPECT_NE(page.find("<title>Vexmoor</title>"), std::string::npos);
  EXPECT_NE(page.find("Continue with Google"), std::string::npos);
  EXPECT_NE(page.find("firebasejs/11.10.0/firebase-auth.js"), std::string::npos);
  // It reads the window's secret from its address and posts with it.
  EXPECT_NE(page.find(R"(.get("handoff"))"), std::string::npos);
  EXPECT_NE(page.find(R"("X-Handoff-Secret": secret)"), std::string::npos);
  // Walks over pointers to the four fields and blanks one at a time in a fresh copy, so each field
  // alone is enough to make the page not ready.
  for (auto missing : {&auth::FirebaseWebConfig::apiKey, &auth::FirebaseWebConfig::authDomain,
                       &auth::FirebaseWebConfig::projectId, &auth::FirebaseWebConfig::appId}) {
    auth::FirebaseWebConfig c = full;
    c.*missing = "";
    std::string p = auth::desktop_google_html(c);
    EXPECT_NE(p.find(R"("ready":false)"), std::string::npos);
    EXPECT_NE(p.find("Firebase is not configured on this machine. Set the VITE_FIREBASE_ values in .env."),
              std::string::npos);
  }
  // A value cannot close the script element it is embedded in.
  auth::FirebaseWebConfig hostile = full;
  // An HTML parser ends a script at the first closing tag, even inside a quoted string. Quoting
  // the value as JSON is not enough, so the tag itself must not appear unchanged.
  hostile.apiKey = "</script><script>alert(1)</script>";
  EXPECT_EQ(auth::desktop_google_html(hostile).find("</script><script>alert"), std::string::npos);
}

TEST(SigninPagesTest, HarvestScriptEmbedsTheOriginAsJsonAndRestoreAliasesDefaultKeys) {
  // The origin is given with a trailing slash and embedded without it, so a path can be appended
  // without doubling the slash.
  std::string s = auth::harvest_script("http://localhost:4321/");
  EXPECT_NE(s.find(R"("http://localhost:4321")"), std::string::npos);
  EXPECT_NE(s.find("/auth/restore#"), std::string::npos);
  EXPECT_NE(s.find("tries < 120"), std::string::npos);
  // A quote in the origin has to come out escaped, or it would end the script's string early.
  EXPECT_NE(auth::harvest_script(R"(x"</script>)").find(R"(x\")"), std::string::npos);
  std::string r = auth::restore_html();
  EXPECT_NE(r.find("Opening…"), std::string::npos);
  EXPECT_NE(r.find(":[DEFAULT]"), std::string::npos);
  EXPECT_NE(r.find("firebaseLocalStorageDb"), std::string::npos);
}

TEST(SigninPagesTest, FirebaseAuthHelperPagesAreRecognised) {
  struct Case {
    const char* url;
    bool helper;
  };
  // Both the host and the path count. The Firebase suffix must close the host name and follow a
  // dot, so a longer host and one that merely ends in the same letters both fail. Case is ignored,
  // loopback hosts qualify too, and text that is no URL gives false.
  const Case cases[] = {
      {"https://demo.firebaseapp.com/__/auth/handler?x=1", true},
      {"https://demo.web.app/__/auth/iframe", true},
      {"http://localhost:8765/__/auth/handler", true},
      {"http://127.0.0.1:8765/__/auth/handler", true},
      {"https://DEMO.FirebaseApp.com/__/auth/handler", true},
      {"https://accounts.google.com/o/oauth2/auth", false},
      {"http://localhost:8765/settings", false},
      {"https://firebaseapp.com.evil.example/__/auth/handler", false},
      {"https://evilfirebaseapp.com/__/auth/handler", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::is_firebase_auth_helper(c.url), c.helper) << c.url;
}

TEST_F(SigninApp, PagesAreServedOnTheOpenRouter) {
  start("");
  auto handoff = get("/auth/google-desktop");
  EXPECT_EQ(handoff.status, 200);
  EXPECT_EQ(handoff.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(handoff.body.find("Let’s finish <em>sign-in</em>"), std::string::npos);
  auto restore = get("/auth/restore");
  EXPECT_EQ(restore.status, 200);
  EXPECT_NE(restore.body.find("Opening…"), std::string::npos);
}

// ------------------------------------------------------------------ rewrites

TEST(HelperProxyRewriteTest, LocationsOnTheAuthDomainMoveToTheBoardOrigin) {
  const std::string board = "http://localhost:4321";
  struct Case {
    const char* location;
    const char* out;
  };
  // Only scheme and host are exchanged: path, query and fragment stay as written, with %20 not
  // decoded. A missing path becomes a slash, and port 443 equals no port for https. Other hosts,
  // subdomains and relative locations come back unchanged.
  const Case cases[] = {
      {"https://demo.firebaseapp.com/__/auth/handler?state=1&x=%20#frag",
       "http://localhost:4321/__/auth/handler?state=1&x=%20#frag"},
      {"https://DEMO.firebaseapp.com", "http://localhost:4321/"},
      {"https://demo.firebaseapp.com:443/__/auth/iframe", "http://localhost:4321/__/auth/iframe"},
      {"https://accounts.google.com/o/oauth2/auth?x=1", "https://accounts.google.com/o/oauth2/auth?x=1"},
      {"/__/auth/handler?x=1", "/__/auth/handler?x=1"},
      {"https://sub.demo.firebaseapp.com/x", "https://sub.demo.firebaseapp.com/x"},
  };
  // The board origin is passed with a trailing slash here and without one below; both must give a
  // single slash in the result.
  for (const auto& c : cases)
    EXPECT_EQ(auth::rewrite_helper_location(c.location, board + "/", "demo.firebaseapp.com"), c.out)
        << c.location;
  // An auth domain with a port matches host and port.
  EXPECT_EQ(auth::rewrite_helper_location("https://localhost:9443/p?q", board, "localhost:9443"),
            "http://localhost:4321/p?q");
  // Only the port differs, 9444 against 9443, and that is enough to leave the address alone.
  EXPECT_EQ(auth::rewrite_helper_location("https://localhost:9444/p", board, "localhost:9443"),
            "https://localhost:9444/p");
}

TEST(HelperProxyRewriteTest, CookieDomainsOfTheAuthDomainAreDropped) {
  struct Case {
    const char* cookie;
    const char* out;
  };
  // A browser rejects a cookie whose Domain does not cover the host that sent it, so the auth
  // domain's attribute has to go. Leading dots and case are ignored and subdomains count as well,
  // but the match must fall on a dot: xdemo is kept, and so is the parent domain. What remains is
  // joined again with a semicolon and a space.
  const Case cases[] = {
      {"a=1; Domain=demo.firebaseapp.com; Path=/", "a=1; Path=/"},
      {"a=1;Domain=.demo.firebaseapp.com;Secure", "a=1; Secure"},
      {"a=1; domain=..DEMO.firebaseapp.com", "a=1"},
      {"a=1; Domain=sub.demo.firebaseapp.com; HttpOnly", "a=1; HttpOnly"},
      {"a=1; Domain=other.example; Path=/", "a=1; Domain=other.example; Path=/"},
      {"a=1; Domain=xdemo.firebaseapp.com", "a=1; Domain=xdemo.firebaseapp.com"},
      {"a=1; Domain=firebaseapp.com", "a=1; Domain=firebaseapp.com"},
      {"a=1", "a=1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::rewrite_set_cookie(c.cookie, "demo.firebaseapp.com"), c.out) << c.cookie;
}

// ------------------------------------------------------------------ the proxy

TEST_F(SigninApp, UnconfiguredProxyAnswers404ForEveryMethod) {
  start("");
  // Covers the two bare prefixes as well as paths beneath them, since both forms must be routed.
  for (const char* path : {"/__/auth", "/__/auth/handler", "/__/firebase", "/__/firebase/init.json"}) {
    for (auto method : auth::METHODS) {
      HttpConnection c(port());
      auto r = c.request(std::string(method), path, "", {{"Host", host()}});
      EXPECT_EQ(r.status, 404) << method << " " << path;
      // An answer to HEAD carries no body, so only the status can be checked for it.
      if (method != std::string_view("HEAD"))
        EXPECT_EQ(r.body, "Firebase auth helper is not configured.") << method << " " << path;
    }
  }
}

// Adds a live upstream to the board. The order in SetUp matters: the upstream's port is known only
// once it runs, and the board needs it as part of its auth domain.
class SigninProxy : public SigninApp {
 protected:
  void SetUp() override {
    upstream = std::make_unique<Upstream>();
    vexmoor::platform::set_env("CURL_CA_BUNDLE", upstream->pki.ca.c_str());
    start(upstream->domain());
  }
  void TearDown() override {
    // The variable belongs to the whole process, so it is cleared here to keep the test CA out of
    // later tests.
    vexmoor::platform::unset_env("CURL_CA_BUNDLE");
    SigninApp::TearDown();
  }
  std::unique_ptr<Upstream> upstream;
};

TEST_F(SigninProxy, RequestsAreForwardedWithPathQueryBodyAndWithoutHopHeaders) {
  HttpConnection c(port());
  // TE and Proxy-Authorization concern a single connection and must stop at the proxy, while
  // X-Custom has to pass. The %20 in the query must arrive without being decoded.
  auto r = c.request("POST", "/__/auth/handler?apiKey=k%20y&v=1", R"({"x":1})",
                     {{"Host", host()}, {"X-Custom", "kept"}, {"TE", "trailers"},
                      {"Proxy-Authorization", "Basic secret"}, {"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("x-upstream"), "yes");
  // The upstream answers with a JSON description of the request it received, so the checks below
  // see what the proxy really sent.
  auto echo = r.json().as_object();
  EXPECT_EQ(echo.at("method"), "POST");
  EXPECT_EQ(echo.at("path"), "/__/auth/handler");
  EXPECT_EQ(echo.at("query"), "apiKey=k%20y&v=1");
  EXPECT_EQ(echo.at("body"), R"({"x":1})");
  std::map<std::string, std::string> seen;
  for (const auto& h : echo.at("headers").as_array())
    seen[std::string(h.as_array()[0].as_string())] = std::string(h.as_array()[1].as_string());
  EXPECT_EQ(seen["x-custom"], "kept");
  EXPECT_EQ(seen["host"], upstream->domain());  // the client's own, not the board's
  // Uses count because indexing a map inserts the missing name.
  EXPECT_FALSE(seen.count("te"));
  EXPECT_FALSE(seen.count("proxy-authorization"));

  struct Case {
    const char* target;
    const char* path;
  };
  // Decoding %2F would turn one path segment into two, so the escaped form has to reach the
  // upstream. The bare prefixes must not gain a trailing slash.
  const Case paths[] = {{"/__/firebase", "/__/firebase"},
                        {"/__/auth", "/__/auth"},
                        {"/__/firebase/init.json", "/__/firebase/init.json"},
                        {"/__/auth/a%2Fb", "/__/auth/a%2Fb"}};
  for (const auto& p : paths) {
    auto g = get(p.target);
    ASSERT_EQ(g.status, 200) << p.target;
    EXPECT_EQ(g.json().at("path"), p.path) << p.target;
    EXPECT_EQ(g.json().at("query"), "") << p.target;
  }
}

TEST_F(SigninProxy, AnswersComeBackWithRewrittenRedirectsCookiesAndDecodedBodies) {
  const std::string up = "https://" + upstream->domain();
  // The target is encoded so that its own question mark and fragment stay inside the "to"
  // parameter and don't become part of the outer address.
  auto moved = get("/__/auth/redirect?to=" + http::url_encode(up + "/__/auth/handler?s=1#frag"));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "http://" + host() + "/__/auth/handler?s=1#frag");
  auto away = get("/__/auth/redirect?to=" + http::url_encode("https://accounts.google.com/o?x=1"));
  EXPECT_EQ(away.header("location"), "https://accounts.google.com/o?x=1");

  // Read from the raw socket to see each Set-Cookie line by itself. "Connection: close" makes the
  // board end the exchange after this one answer.
  std::string raw = raw_exchange(port(), "GET /__/auth/cookies?d=." + upstream->domain() +
                                             " HTTP/1.1\r\nHost: " + host() +
                                             "\r\nConnection: close\r\n\r\n");
  std::vector<std::string> cookies;
  for (auto& [k, v] : raw_headers(raw))
    if (k == "set-cookie") cookies.push_back(v);
  // Two cookies must come back as two lines in their order, each without its Domain and with its
  // other attributes kept.
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; Path=/", "b=2; Secure; HttpOnly"}));

  auto zipped = get("/__/auth/gzip");
  EXPECT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.body, "unzipped helper page");
  // The proxy has already unpacked the body, so passing on the encoding header would make the
  // browser unpack it again. The length must likewise be that of the plain text, 20 bytes.
  EXPECT_FALSE(zipped.has_header("content-encoding"));
  EXPECT_EQ(zipped.header("content-length"), std::to_string(zipped.body.size()));

  // An error from the upstream is an answer like any other and passes through with its own status
  // and body. The 502 is kept for an upstream that could not be reached or verified.
  for (int status : {400, 418, 500, 503}) {
    auto e = get("/__/auth/status/" + std::to_string(status));
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(e.body, "upstream says no");
  }
}

TEST_F(SigninProxy, AnUntrustedOrUnreachableUpstreamIs502) {
  // Another CA: the upstream's certificate does not verify.
  vexmoor::platform::set_env("CURL_CA_BUNDLE", upstream->pki.other_ca.c_str());
  // The board has been running since SetUp, yet the changed bundle already applies to this
  // request.
  auto untrusted = get("/__/auth/handler");
  EXPECT_EQ(untrusted.status, 502);
  EXPECT_EQ(untrusted.body, "Unable to reach Google sign-in.");
  vexmoor::platform::set_env("CURL_CA_BUNDLE", upstream->pki.ca.c_str());
  // With the right CA back in place the same board succeeds again, which ties the 502 above to the
  // certificate and not to a broken upstream.
  EXPECT_EQ(get("/__/auth/handler").status, 200);
  upstream->proc.reset();  // the upstream goes away
  auto gone = get("/__/auth/handler");
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "Unable to reach Google sign-in.");
}
