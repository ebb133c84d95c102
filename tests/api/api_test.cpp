// The live feed, the sign-in guard and the desktop routes over a real
// loopback server, with ID tokens signed by the tests' own key (served as a
// key set by a loopback key server).
#include "vexmoor/api/api.hpp"
#include "vexmoor/app/board_assembly.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/http_test_client.hpp"
#include "support/jwt_signer.hpp"
#include "support/loopback_server.hpp"
#include "support/ws_client.hpp"
#include "vexmoor/app/app.hpp"
#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/collector/factory.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/runtime/session_lock.hpp"
#include "vexmoor/store/store.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor {
namespace {

namespace fs = std::filesystem;
using testing::now_s;
using testing::parse_obj;
using namespace std::chrono_literals;
using testing::LiveWsClient;

// Serves as the audience and the issuer suffix in claims() and as the verifier's project_id. The
// two sides must agree, or even the valid tokens of these tests are refused.
constexpr const char* PROJECT = "vexmoor-test";
// The one text expected for every refusal by the sign-in guard, whatever is wrong with the token,
// so the answer does not tell the caller which check failed.
const std::string SIGN_IN = "Sign in with Google to continue.";

fs::path make_temp_dir() { return testing::make_temp_dir("vexmoor-api"); }

// A body with one required, bounded field, to show that the guard comes
// before field validation.
struct ProbeIn {
  std::string name;
  static constexpr std::array<std::string_view, 1> required_fields{"name"};
};
// Boost.Describe sees only the members listed here, so a new field of ProbeIn has to be added to
// this list as well.
BOOST_DESCRIBE_STRUCT(ProbeIn, (), (name))

// The key server, the signing key and the verifier of the process.
class Keys {
 public:
  // Only key_ is served in the key set. other_ is generated but left out of it, which makes its
  // signatures come from an unknown key.
  Keys()
      : key_("test-key-1"),
        other_("test-key-2"),
        jwks_([this](const testing::LoopbackRequest&) {
          return testing::LoopbackResponse::json(testing::jwks_json(key_))
              .with_header("Cache-Control", "public, max-age=3600");
        }) {
    // Set before the verifier is built, because the options below give no address and leave it to
    // this setting.
    vexmoor::platform::set_env(auth::JWKS_URL_SETTING, jwks_.url("/jwks").c_str());
    auth::TokenVerifier::Options o;
    o.project_id = PROJECT;  // key-set address: the setting above
    auth::set_default_verifier(std::make_shared<auth::TokenVerifier>(o));
  }
  // The verifier and the setting belong to the whole process, so both are cleared for the next
  // test. This body runs before the members are destroyed, so the key server still answers while
  // the default verifier is being dropped.
  ~Keys() {
    auth::set_default_verifier(nullptr);
    vexmoor::platform::unset_env(auth::JWKS_URL_SETTING);
  }

  // exp_in is in seconds from now and may be negative for a token that has already run out. With
  // now = 1000 and exp_in = -10, iat is 940 and exp is 990, so the token was issued in the past
  // and expired 10 s ago.
  static json::object claims(const std::string& uid, double exp_in = 3600) {
    double now = now_s();
    return json::object{{"iss", std::string(auth::ISSUER_PREFIX) + PROJECT},
                        {"aud", PROJECT},
                        {"sub", uid},
                        {"user_id", uid},
                        {"email", uid + "@example.com"},
                        {"name", "User " + uid},
                        {"iat", static_cast<std::int64_t>(now - 60)},
                        {"auth_time", static_cast<std::int64_t>(now - 60)},
                        {"exp", static_cast<std::int64_t>(now + exp_in)}};
  }
  std::string token(const std::string& uid, double exp_in = 3600) const {
    return testing::sign_rs256(key_, claims(uid, exp_in));
  }
  std::string sign(const json::object& claims) const { return testing::sign_rs256(key_, claims); }
  const testing::TestRsaKey& other_key() const { return other_; }
  const testing::TestRsaKey& key() const { return key_; }

 private:
  // Declared before jwks_, whose handler reads key_: members are built in this order and destroyed
  // in reverse, so the key outlives the server that publishes it.
  testing::TestRsaKey key_;
  testing::TestRsaKey other_;
  testing::LoopbackServer jwks_;
};

// The board as the application assembles it (routers, guard, routes and the
// lifespan that opens the boot database and starts the runtime), served by
// the real server on a free loopback port, with its own data folder.
class Board {
 public:
  // An empty focus_token means that no focus token is expected at all. with_window decides whether
  // show_window is set, and live_send_timeout_s bounds a send to one live client.
  struct Options {
    std::string focus_token;
    bool with_window = false;
    double live_send_timeout_s = 5.0;
  };

  Board() : Board(Options{}) {}
  explicit Board(Options opt) : dir_(make_temp_dir()) {
    app::BoardOptions bo;
    bo.collector = std::shared_ptr<collector::Collector>(
        collector::default_collector(collector::NATIVE_COLLECTOR));
    // Lets a test play the part of the screen lock through set_locked(). The flag is atomic
    // because the test thread changes it while the runtime is running.
    bo.session_locked = [this] { return locked_.load(); };
    bo.live_send_timeout_s = opt.live_send_timeout_s;
    app::AppOptions ao;
    ao.web_dist = dir_ / "no-web-dist";
    ao.data_dir = dir_;
    ao.lifespan = app::board_lifespan(bo);
    app_ = app::create_app(std::move(ao));
    app::mount_board(*app_);
    // The probe goes into the application's own router and asks for no guard itself.
    // GuardComesBeforeFieldValidation relies on the guard covering it all the same.
    app_->router.post<ProbeIn>("/api/test/probe", [](server::Request&, ProbeIn in) {
      return server::Response::json(json::object{{"name", in.name}});
    });
    app_->state.expected_focus_token = opt.focus_token;
    // Without a window show_window stays empty, which is the case the focus route answers with
    // 503.
    if (opt.with_window) app_->state.show_window = [this] { ++shown_; };
    // Started last, so no request can arrive before the routes, the focus token and the window
    // callback are in place.
    server_ = std::make_unique<testing::TestServer>(app_->http);
  }
  ~Board() {
    // The order matters. The server stops first so that no request is running, then the
    // application goes while locked_ and shown_, which its callbacks use through this, still
    // exist. Left to the implicit member order, those two would be destroyed before app_. The
    // folder is removed last because the databases live in it, and the error code keeps a failed
    // delete from throwing out of the destructor.
    server_->stop();
    server_.reset();
    app_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  unsigned short port() const { return server_->port(); }
  // The reference is good only until ~Board resets app_. The store and identity behind it change
  // when another user signs in, so tests ask for them again after each switch.
  Runtime& rt() { return *app_->state.runtime; }
  const fs::path& dir() const { return dir_; }
  void set_locked(bool v) { locked_ = v; }
  int shown() const { return shown_; }

  // An empty token sends no Authorization header at all, rather than a "Bearer" with nothing after
  // it.
  testing::HttpResult get(const std::string& target, const std::string& token = "") {
    testing::HeaderList h;
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return testing::http_request(port(), "GET", target, "", h);
  }
  testing::HttpResult post(const std::string& target, const std::string& body,
                           testing::HeaderList h = {}) {
    return testing::http_request(port(), "POST", target, body, h);
  }

 private:
  fs::path dir_;
  std::unique_ptr<app::BoardApp> app_;
  std::unique_ptr<testing::TestServer> server_;
  std::atomic<bool> locked_{false};
  std::atomic<int> shown_{0};
};

// The token goes into the query without escaping. That works because a JWT consists of base64url
// characters and dots; a test string with "&" or "%" in it would need encoding.
std::string live_target(const std::string& token) { return "/ws/live?token=" + token; }

// Reads frames until one of `type` arrives (or the time runs out).
std::optional<json::object> read_until(LiveWsClient& c, const std::string& type,
                                       std::chrono::milliseconds timeout = 10s) {
  // The timeout covers the whole search, not each frame: with 10 s given, an unwanted frame after
  // 4 s leaves 6 s for the rest. Frames of other types are consumed and lost, so waits have to
  // follow the order in which the frames are sent. A closed socket and a timeout both give
  // nullopt.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto f = c.read(left);
    if (f.kind != LiveWsClient::Kind::text) return std::nullopt;
    auto o = parse_obj(f.text);
    if (o.at("type").as_string() == type) return o;
  }
  return std::nullopt;
}

class ApiTest : public ::testing::Test {
 protected:
  // Built before the test body and destroyed after it, so the verifier is in place before a Board
  // starts and stays until that Board is gone.
  Keys keys;
};

// ---------------------------------------------------------------- live feed

TEST_F(ApiTest, ValidTokenGetsBoardFirstThenSamplesEverySecond) {
  Board board;
  LiveWsClient c;
  ASSERT_TRUE(c.connect(board.port(), live_target(keys.token("alice")))) << c.error();
  auto first = c.read();
  ASSERT_EQ(first.kind, LiveWsClient::Kind::text);
  auto o = parse_obj(first.text);
  EXPECT_EQ(o.at("type").as_string(), "board");
  const auto& b = o.at("board").as_object();
  for (const char* k : {"color", "whats_wrong", "gauges", "open_incidents", "sample",
                        "investigating", "model_ready"})
    EXPECT_TRUE(b.contains(k)) << k;

  // Client text is ignored: no answer, and the socket stays open.
  ASSERT_TRUE(c.send_text("keep-alive"));
  std::vector<double> ts;
  auto t0 = std::chrono::steady_clock::now();
  // Any frame other than a sample fails here, including an answer to the text just sent.
  while (ts.size() < 3) {
    auto f = c.read(5s);
    ASSERT_EQ(f.kind, LiveWsClient::Kind::text);
    auto m = parse_obj(f.text);
    ASSERT_EQ(m.at("type").as_string(), "sample") << f.text;
    EXPECT_TRUE(m.at("gauges").as_object().contains("disk_busy"));
    EXPECT_TRUE(m.contains("color") && m.contains("whats_wrong"));
    ts.push_back(m.at("ts").as_double());
  }
  // The first sample may come at once, but the third follows it by about two seconds. Arrivals at
  // 0.1, 1.1 and 2.1 s take 2.1 s in all, so the 1.5 s bound leaves room for jitter and still
  // catches a burst.
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(took, 1500ms);  // about one a second, not a burst
  EXPECT_NEAR(ts[2] - ts[1], 1.0, 0.5);
  EXPECT_EQ(board.rt().identity().uid, "alice");
  c.close();
  // The server notices the close in its own time, so the count is polled for up to 100 x 20 ms = 2
  // s.
  for (int i = 0; i < 100 && board.rt().live().client_count() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(board.rt().live().client_count(), 0u);
}

TEST_F(ApiTest, BadTokensAreRefusedAlikeOnSocketAndGuard) {
  Board board;
  // Each altered claim set starts from a valid one and breaks a single thing, so a refusal can be
  // put down to that thing.
  json::object wrong_aud = Keys::claims("mallory");
  wrong_aud["aud"] = "another-project";
  json::object wrong_iss = Keys::claims("mallory");
  wrong_iss["iss"] = "https://securetoken.google.com/another-project";
  json::object no_uid = Keys::claims("mallory");
  // claims() writes the user id into both fields, so both have to go for the token to name nobody.
  no_uid.erase("sub");
  no_uid.erase("user_id");
  struct Case {
    std::string name;
    std::optional<std::string> token;  // none: no token parameter at all
  };
  // The token that is 10 s too old is refused here, while one 3 s too old passes in the next test:
  // together they pin the leeway between those values. The HS256 and unsigned tokens are given the
  // id of the served key, so an unknown id cannot be the reason for their refusal.
  std::vector<Case> cases = {
      {"no token", std::nullopt},
      {"empty", ""},
      {"garbage", "not-a-token"},
      {"expired 10 s ago", keys.token("mallory", -10)},
      {"wrong audience", keys.sign(wrong_aud)},
      {"wrong issuer", keys.sign(wrong_iss)},
      {"no user id", keys.sign(no_uid)},
      {"HS256", testing::sign_hs256("secret", Keys::claims("mallory"), "test-key-1")},
      {"unsigned", testing::unsigned_token(Keys::claims("mallory"), "test-key-1")},
      {"unknown key", testing::sign_rs256(keys.other_key(), Keys::claims("mallory"))},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LiveWsClient c;
    std::string target = k.token ? live_target(*k.token) : "/ws/live";
    // Two outcomes count as a refusal: the upgrade itself fails, or the socket opens and is closed
    // with 4401 before any text frame is sent.
    if (c.connect(board.port(), target)) {
      auto f = c.read(5s);
      EXPECT_EQ(f.kind, LiveWsClient::Kind::closed) << f.text;
      EXPECT_EQ(f.close_code, 4401);
    }  // a refused upgrade leaves no subscription either

    // "no token" and "empty" are the same request here, since get() leaves the header out for an
    // empty token. They differ only on the socket.
    auto r = board.get("/api/health-board", k.token.value_or(""));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json().at("detail").as_string(), SIGN_IN);
  }
  // Checked after all the cases: none of them may have left a subscriber behind or signed its user
  // in.
  EXPECT_EQ(board.rt().live().client_count(), 0u);
  EXPECT_EQ(board.rt().identity().uid, "");

  // Other schemes and a bare "Bearer" are refused the same way.
  for (std::string h : {"Basic abc", "Bearer", "Bearer   "}) {
    auto r = testing::http_request(board.port(), "GET", "/api/health-board", "",
                                   {{"Authorization", h}});
    EXPECT_EQ(r.status, 401) << h;
    EXPECT_EQ(r.json().at("detail").as_string(), SIGN_IN);
  }
}

TEST_F(ApiTest, TokenExpiredWithinTheLeewayIsAccepted) {
  Board board;
  // Made after the Board has started, so that startup time does not use up the leeway. The same
  // token serves for the rest of the test and keeps ageing, so slow steps must not be added before
  // the last request.
  std::string t = keys.token("alice", -3);
  auto r = board.get("/api/health-board", t);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json().as_object().contains("open_incidents"));
  LiveWsClient c;
  ASSERT_TRUE(c.connect(board.port(), live_target(t)));
  auto f = c.read();
  ASSERT_EQ(f.kind, LiveWsClient::Kind::text);
  EXPECT_EQ(parse_obj(f.text).at("type").as_string(), "board");
  // The lower-case scheme counts as well.
  auto r2 = testing::http_request(board.port(), "GET", "/api/health-board", "",
                                  {{"authorization", "bearer " + t}});
  EXPECT_EQ(r2.status, 200);
}

TEST_F(ApiTest, ARememberedTokenStillSignsItsUserBackInAndOthersAreCheckedInFull) {
  Board board;
  const std::string alice = keys.token("alice");
  const std::string bob = keys.token("bob");
  // The repeats send the identical token, so the later ones can be answered from memory. Only the
  // outcome is checked: 200 and the right identity.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(board.get("/api/health-board", alice).status, 200);
  EXPECT_EQ(board.rt().identity().uid, "alice");

  // Bob in between: Alice's remembered token switches the board back.
  ASSERT_EQ(board.get("/api/health-board", bob).status, 200);
  EXPECT_EQ(board.rt().identity().uid, "bob");
  // If a remembered token skipped the sign-in step as well as the check, this request would be
  // answered from Bob's database.
  ASSERT_EQ(board.get("/api/health-board", alice).status, 200);
  EXPECT_EQ(board.rt().identity().uid, "alice");
  EXPECT_EQ(board.rt().store()->path(), config::user_db_path("alice", board.dir()));

  // Signed out: the same token signs her in again.
  ASSERT_EQ(board.post("/api/auth/sign-out", "", {{"Authorization", "Bearer " + alice}}).status, 200);
  EXPECT_EQ(board.rt().identity().uid, "");
  ASSERT_EQ(board.get("/api/health-board", alice).status, 200);
  EXPECT_EQ(board.rt().identity().uid, "alice");
  EXPECT_EQ(board.rt().identity().id_token, alice);

  // A token of the same user under an unknown key is judged in full.
  auto forged = board.get("/api/health-board",
                          testing::sign_rs256(keys.other_key(), Keys::claims("alice")));
  // Same user and same kind of claims, but another signature. What is remembered must be tied to
  // the exact token and not to the user id, or this one would pass.
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.json().at("detail").as_string(), SIGN_IN);
  // As is a request without any token, after all of these.
  EXPECT_EQ(board.get("/api/health-board").status, 401);
  // The refusals in between must not have cost Alice her sign-in.
  EXPECT_EQ(board.get("/api/health-board", alice).status, 200);
}

TEST_F(ApiTest, GuardComesBeforeFieldValidation) {
  Board board;
  // Unsigned with invalid fields: 401, not 422.
  auto r = board.post("/api/test/probe", R"({"name": 5})");
  // The body is valid JSON with a number where the string belongs, so it gets past parsing and
  // would fail only at the field check.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json().at("detail").as_string(), SIGN_IN);
  // A body that is not JSON at all: 422 before the guard.
  auto r2 = board.post("/api/test/probe", "{not json");
  EXPECT_EQ(r2.status, 422);
  // Signed with invalid fields: 422 with field errors.
  auto r3 = board.post("/api/test/probe", R"({"name": 5})",
                       {{"Authorization", "Bearer " + keys.token("alice")}});
  EXPECT_EQ(r3.status, 422);
  // Field errors come as an array, while the guard's detail is a plain string; this tells the two
  // kinds of answer apart.
  EXPECT_TRUE(r3.json().at("detail").is_array());
  auto r4 = board.post("/api/test/probe", R"({"name": "x"})",
                       {{"Authorization", "Bearer " + keys.token("alice")}});
  // Shows that the handler can be reached, so the earlier refusals were not caused by a route that
  // never works.
  EXPECT_EQ(r4.status, 200);
}

// ---------------------------------------------------------------- users

TEST_F(ApiTest, TwoUsersSwitchTheBoardBetweenTheirDatabases) {
  Board board;
  std::string alice = keys.token("alice");
  std::string bob = keys.token("bob");
  ASSERT_EQ(board.get("/api/health-board", alice).status, 200);
  // Taken after the request above, because that request is what makes Alice's database the current
  // one. The pointer still refers to her store when the board later moves to Bob's.
  auto alice_db = board.rt().store();
  EXPECT_EQ(alice_db->path(), config::user_db_path("alice", board.dir()));
  Incident card;
  card.id = new_id();
  card.created_at = card.updated_at = now_s();
  card.status = IncidentStatus::open;
  card.color = Color::red;
  card.summary = "Alice's laptop is hot";
  alice_db->create_incident(card);

  auto a = board.get("/api/health-board", alice).json().as_object();
  ASSERT_EQ(a.at("open_incidents").as_array().size(), 1u);
  EXPECT_EQ(a.at("whats_wrong").as_string(), "Alice's laptop is hot");
  EXPECT_EQ(a.at("color").as_string(), "red");

  // Bob's request is enough to switch the board. Alice's red card must not show through in the
  // list or the headline.
  auto b = board.get("/api/health-board", bob).json().as_object();
  EXPECT_TRUE(b.at("open_incidents").as_array().empty());
  EXPECT_EQ(b.at("whats_wrong").as_string(), "All quiet.");
  EXPECT_EQ(board.rt().identity().uid, "bob");
  EXPECT_EQ(board.rt().store()->path(), config::user_db_path("bob", board.dir()));

  // A live socket with Alice's token switches the board back, like a REST call.
  LiveWsClient c;
  ASSERT_TRUE(c.connect(board.port(), live_target(alice)));
  auto f = c.read();
  ASSERT_EQ(f.kind, LiveWsClient::Kind::text);
  auto first = parse_obj(f.text);
  ASSERT_EQ(first.at("type").as_string(), "board");
  // The single card proves that the switch to Alice's database came before the first frame was put
  // together; Bob's board would have none.
  EXPECT_EQ(first.at("board").as_object().at("open_incidents").as_array().size(), 1u);
  EXPECT_EQ(board.rt().identity().uid, "alice");
  EXPECT_EQ(board.rt().identity().id_token, alice);
}

TEST_F(ApiTest, LiveSocketWhoseUserDatabaseCannotOpenIsNotToldToSignIn) {
  Board board;
  // A plain file where the user's folder belongs: the database cannot open.
  fs::path blocked = config::user_db_dir("alice", board.dir());
  // Only the parent is created, which leaves the last path component free to become a regular
  // file. The braces around the stream close it, so the file is on disk before the client
  // connects.
  fs::create_directories(blocked.parent_path());
  { std::ofstream(blocked) << "x"; }
  LiveWsClient c;
  // The upgrade has to succeed in this case, because a close code can be delivered only over an
  // open WebSocket.
  ASSERT_TRUE(c.connect(board.port(), live_target(keys.token("alice")))) << c.error();
  auto f = c.read(5s);
  EXPECT_EQ(f.kind, LiveWsClient::Kind::closed) << f.text;
  EXPECT_EQ(f.close_code, 1011);  // the token was good: not 4401
  EXPECT_EQ(board.rt().live().client_count(), 0u);
}

TEST_F(ApiTest, LockSendsOneSessionLockAndTheMarkerLastsUntilSignOut) {
  Board board;
  std::string alice = keys.token("alice");
  LiveWsClient c;
  ASSERT_TRUE(c.connect(board.port(), live_target(alice)));
  ASSERT_TRUE(read_until(c, "board"));
  auto lock = board.get("/api/auth/session-lock");  // no Authorization needed
  ASSERT_EQ(lock.status, 200);
  EXPECT_FALSE(lock.json().at("invalidate").as_bool());

  board.set_locked(true);
  // No request triggers this frame: the runtime learns of the lock through the session_locked
  // callback and pushes it. Samples that arrive first are skipped.
  ASSERT_TRUE(read_until(c, "session_lock"));
  EXPECT_TRUE(fs::exists(board.dir() / "session.invalidate"));
  // The lock clears the identity on the server but leaves the socket open, which is why samples
  // can still be counted below.
  EXPECT_EQ(board.rt().identity().uid, "");
  EXPECT_TRUE(board.get("/api/auth/session-lock").json().at("invalidate").as_bool());
  // Staying locked sends nothing more: only samples for the next seconds.
  auto until = std::chrono::steady_clock::now() + 2500ms;
  // Samples come about once a second, so 2.5 s is sure to hold at least one, and a read that waits
  // 1.5 s in vain means that the feed has stalled.
  int samples = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto f = c.read(1500ms);
    ASSERT_EQ(f.kind, LiveWsClient::Kind::text);
    auto m = parse_obj(f.text);
    EXPECT_NE(m.at("type").as_string(), "session_lock");
    samples += m.at("type").as_string() == "sample";
  }
  EXPECT_GE(samples, 1);
  board.set_locked(false);
  // Unlocking alone does not take the marker back; the session stays invalid until an accepted
  // sign-out.
  EXPECT_TRUE(board.get("/api/auth/session-lock").json().at("invalidate").as_bool());

  // Sign-out with an expired token is refused and leaves the marker.
  auto refused = board.post("/api/auth/sign-out", "{}",
                            {{"Authorization", "Bearer " + keys.token("alice", -30)}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(board.get("/api/auth/session-lock").json().at("invalidate").as_bool());
  // The lock has already cleared the identity, so it is the token sent with the request that
  // entitles it to sign out.
  auto ok = board.post("/api/auth/sign-out", "{}", {{"Authorization", "Bearer " + alice}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.json().at("ok").as_bool());
  EXPECT_FALSE(board.get("/api/auth/session-lock").json().at("invalidate").as_bool());
  EXPECT_EQ(board.rt().identity().uid, "");
  // Sign-out keeps the user's database open and current.
  EXPECT_EQ(board.rt().store()->path(), config::user_db_path("alice", board.dir()));
}

// ---------------------------------------------------------------- slow clients

// ---------------------------------------------------------------- slow actions

// "sleep" that ignores the request to quit (an ignored SIGTERM stays ignored
// across exec), so quitting it takes the executor's whole grace period.
class StubbornSleep {
 public:
  StubbornSleep() {
    // Other threads may be running at the fork, so until exec the child makes only
    // async-signal-safe calls. _exit rather than exit keeps a failed exec from running the test
    // program's exit handlers and flushing its buffers a second time.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGTERM, SIG_IGN);
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until exec the child still carries the test program's name, and SIGTERM may not be ignored
    // yet. Once the name reads "sleep" both steps are done. The wait gives up after 200 x 10 ms =
    // 2 s without an error, so the caller has to check comm().
    for (int i = 0; i < 200 && comm() != "sleep"; ++i) std::this_thread::sleep_for(10ms);
  }
  // SIGKILL cannot be ignored, so this ends the child even if no quit reached it. The waitpid then
  // collects it, so that no zombie remains.
  ~StubbornSleep() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Reads the kernel's name for the process from /proc, which exists on Linux. If the process is
  // gone the file cannot be opened and the result is empty.
  std::string comm() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(ApiTest, WhileACardsFixRunsTheLoopKeepsAnsweringAndASecondRunIsRefused) {
  Board board;
  const std::string t = keys.token("alice");
  const testing::HeaderList auth{{"Authorization", "Bearer " + t}};
  ASSERT_EQ(board.get("/api/settings", t).status, 200);  // signed in: alice's database
  StubbornSleep child;
  ASSERT_EQ(child.comm(), "sleep");
  Incident card;
  card.id = new_id();
  card.status = IncidentStatus::open;
  card.color = Color::red;
  card.primary_process = "sleep";
  card.primary_pid = child.pid();
  card.proposed_actions = {ProposedAction{.action_id = "quit_process",
                                          .args = {{"pid", child.pid()}, {"name", "sleep"}},
                                          .risk = Risk::quit}};
  // Written straight into the current store, which is Alice's only because of the settings request
  // above.
  board.rt().store()->create_incident(card);
  const std::string run_fix = "/api/incidents/" + card.id + "/run-fix";

  LiveWsClient live;
  ASSERT_TRUE(live.connect(board.port(), live_target(t))) << live.error();
  // Subscribed before the fix starts, so that the "agent" frame which announces it cannot be
  // missed.
  ASSERT_TRUE(read_until(live, "board"));

  // Polled while the other thread runs, hence atomic. The plain `first` is written before the flag
  // is set and is read only after the join.
  std::atomic<bool> fix_done{false};
  testing::HttpResult first;
  // The request returns only when the fix has ended, so it needs a thread of its own. Until the
  // join below the checks must stay EXPECT: an ASSERT would return with the thread still joinable,
  // and its destructor would end the whole program.
  std::thread fixing([&] {
    first = board.post(run_fix, "", auth);
    fix_done = true;
  });
  // The terminal pane shows the quit as running: the action has begun.
  EXPECT_TRUE(read_until(live, "agent"));
  // The child ignores SIGTERM, so the quit is now waiting out its grace period. That wait is the
  // window in which all the following checks have to fit.
  EXPECT_FALSE(fix_done);

  // Each of these answers before the quit has ended.
  EXPECT_TRUE(read_until(live, "sample"));
  EXPECT_FALSE(fix_done) << "no sample arrived while the fix ran";
  auto board_now = board.get("/api/health-board", t);
  EXPECT_EQ(board_now.status, 200);
  EXPECT_FALSE(fix_done) << "the request waited for the fix";
  auto second = board.post(run_fix, "", auth);
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(second.json().at("detail").as_string(), "This card's fix is already running.");
  EXPECT_FALSE(fix_done) << "the refusal waited for the fix";

  fixing.join();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json().at("results").as_array().size(), 1u);
  // One row: the refused second run tried nothing.
  std::size_t rows = 0;
  for (const ActionLogRow& r : board.rt().store()->list_action_log(100))
    rows += r.incident_id.value_or("") == card.id;
  // Rows without an incident count as "" and never match the card's id.
  EXPECT_EQ(rows, 1u);
  // Once the first has ended, the card's fixes can run again.
  EXPECT_EQ(board.post(run_fix, "", auth).status, 200);
}

TEST_F(ApiTest, ClientThatNeverReadsDoesNotDelayTheOthers) {
  Board::Options opt;
  // Shorter than the default 5 s, so the drop comes sooner, but still longer than the 2.5 s gap
  // allowed below.
  opt.live_send_timeout_s = 3.0;
  Board board(opt);
  std::string t = keys.token("alice");
  LiveWsClient stuck;
  // Set before connecting, so the connection starts with a small receive window and the server's
  // sends back up early.
  stuck.set_receive_buffer(4096);
  ASSERT_TRUE(stuck.connect(board.port(), live_target(t)));
  LiveWsClient good;
  ASSERT_TRUE(good.connect(board.port(), live_target(t)));
  ASSERT_TRUE(read_until(good, "board"));
  // Both clients must be subscribed before the flood, or the stuck one would miss it and never
  // block a send.
  for (int i = 0; i < 100 && board.rt().live().client_count() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(board.rt().live().client_count(), 2u);

  // Far more than the socket buffers hold: the stuck client's pipe fills.
  std::string filler(512 * 1024, 'x');
  // 16 messages of 512 KiB make 8 MiB for each client.
  for (int i = 0; i < 16; ++i)
    board.rt().live().schedule_broadcast(json::object{{"type", "agent"}, {"n", i}, {"pad", filler}});

  // The reader keeps getting its samples about once a second meanwhile.
  auto last = std::chrono::steady_clock::now();
  // The braces matter: a duration declared without them starts with an undefined value, and
  // std::max would compare against it.
  std::chrono::steady_clock::duration worst{};
  int samples = 0, floods = 0;
  auto until = last + 5s;
  while (std::chrono::steady_clock::now() < until) {
    auto f = good.read(3s);
    ASSERT_EQ(f.kind, LiveWsClient::Kind::text);
    // A flood message holds the filler plus its JSON wrapping, so it is always longer than the
    // filler alone; samples are far shorter.
    if (f.text.size() > filler.size()) {  // a flood message; not worth parsing
      ++floods;
      continue;
    }
    auto m = parse_obj(f.text);
    if (m.at("type").as_string() != "sample") continue;
    auto now = std::chrono::steady_clock::now();
    // The first sample is left out because its gap would run from the start of the loop and not
    // from another sample.
    if (samples > 0) worst = std::max(worst, now - last);
    last = now;
    ++samples;
  }
  EXPECT_EQ(floods, 16);
  EXPECT_GE(samples, 3);
  // The bound lies below the 3 s send limit on purpose: if a broadcast waited for the stuck
  // client, the good one would see a gap of about 3 s or more.
  EXPECT_LT(worst, 2500ms);
  // The stuck client exceeded the send bound and was dropped.
  for (int i = 0; i < 400 && board.rt().live().client_count() > 1; ++i) std::this_thread::sleep_for(20ms);
  // The wait above allows 400 x 20 ms = 8 s, well beyond the 3 s limit. The client that remains is
  // the one that reads.
  EXPECT_EQ(board.rt().live().client_count(), 1u);
}

// ---------------------------------------------------------------- desktop focus

TEST_F(ApiTest, FocusRequestsNeedTheTokenAndAWindow) {
  {
    Board serve_only;  // no expected token at all
    auto r = serve_only.post("/api/desktop/focus", "{}", {{"X-Focus-Token", "anything"}});
    // This board has no window either, yet the answer is 401 and not 503: the token is checked
    // before the window.
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json().at("detail").as_string(), "Focus token rejected.");
  }
  Board::Options no_window;
  no_window.focus_token = "Zm9jdXMtdG9rZW4tZm9yLXRlc3RzLTAx";
  {
    Board b(no_window);
    auto r = b.post("/api/desktop/focus", "{}", {{"X-Focus-Token", no_window.focus_token}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json().at("detail").as_string(), "No board window to focus.");
  }
  Board::Options with_window = no_window;
  with_window.with_window = true;
  Board b(with_window);
  struct Case {
    std::optional<std::string> header;
    int status;
  };
  const std::string& tok = with_window.focus_token;
  // The refused values are one character short, one too long, and of equal length with a different
  // first character. Blanks around the right token are trimmed, and a header of blanks alone
  // counts as empty.
  std::vector<Case> cases = {
      {std::nullopt, 401},
      {"", 401},
      {"   ", 401},
      {tok.substr(0, tok.size() - 1), 401},
      {tok + "x", 401},
      {"x" + tok.substr(1), 401},
      {"  " + tok + " ", 200},
      {tok, 200},
  };
  int expected_shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    testing::HeaderList h;
    // Keeps a missing header apart from an empty one; both must be refused.
    if (c.header) h.emplace_back("X-Focus-Token", *c.header);
    auto r = b.post("/api/desktop/focus", "{}", h);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      ++expected_shown;
      EXPECT_TRUE(r.json().at("ok").as_bool());
    } else {
      EXPECT_EQ(r.json().at("detail").as_string(), "Focus token rejected.");
    }
  }
  // Two of the eight cases are accepted, so the window is shown twice. A refused request must not
  // bring it to the front.
  EXPECT_EQ(b.shown(), expected_shown);
  // A Firebase session plays no part.
  auto r = b.post("/api/desktop/focus", "{}", {{"Authorization", "Bearer " + keys.token("a")}});
  EXPECT_EQ(r.status, 401);
}

TEST(TokensEqual, ComparesWholeTokens) {
  EXPECT_TRUE(api::tokens_equal("abc", "abc"));
  EXPECT_FALSE(api::tokens_equal("abc", "abd"));
  EXPECT_FALSE(api::tokens_equal("abc", "ab"));
  EXPECT_FALSE(api::tokens_equal("abc", "abcd"));
  // Two empty tokens do not match, although they are equal as strings. Otherwise a board with no
  // focus token set would accept an empty header.
  EXPECT_FALSE(api::tokens_equal("", ""));
}

}  // namespace
}  // namespace vexmoor
