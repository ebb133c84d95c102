/*
 * Checks signed-token verification against a key server on loopback, with a clock that the tests
 * move by hand. A test signs claims with one of two shared RSA keys, gives them to a
 * TokenVerifier, and then looks at the user or refusal and at how often the key set was fetched.
 * Moving the clock and changing the served answer drive the caching, refetch and retry rules.
 * Later tests install the verifier as the process-wide default to check the bearer guard and its
 * log lines, and must remove it before the fixture goes away. The last test needs no server and
 * covers where the project id comes from.
 */
#include "vexmoor/auth/firebase.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/jwt_signer.hpp"
#include "support/loopback_server.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor::auth {
namespace {

using testing::LoopbackRequest;
using testing::LoopbackResponse;
using testing::LoopbackServer;
using testing::TestRsaKey;

// Used for the verifier's project and for iss and aud in the claims, so unchanged claims match.
constexpr const char* kProject = "vexmoor-test";

// Keys are slow to make; share them across tests.
const TestRsaKey& key_a() {
  // Made at first use and kept until the process ends; C++ makes this initialisation thread-safe.
  static const TestRsaKey k("key-a");
  return k;
}
// The fixture does not publish this key at first, so it serves as the unknown key until a test
// serves it.
const TestRsaKey& key_b() {
  static const TestRsaKey k("key-b");
  return k;
}

class FirebaseTest : public ::testing::Test {
 protected:
  // The handler builds its answer from the fields below under mu_, so a test can change what is
  // served while the server is running. A status other than 200 sends a plain body with no keys.
  FirebaseTest()
      : server_([this](const LoopbackRequest&) {
          std::lock_guard lock(mu_);
          if (status_ != 200) return LoopbackResponse::text("down", status_);
          LoopbackResponse r = LoopbackResponse::json(jwks_);
          // An empty string leaves the header out altogether instead of sending it blank.
          if (!cache_control_.empty()) r.with_header("Cache-Control", cache_control_);
          return r;
        }) {
    // Each test starts with key-a published for an hour, so the first verify accounts for one
    // fetch.
    serve(testing::jwks_json(key_a()), "public, max-age=3600, must-revalidate");
  }

  // Replaces the whole answer under one lock, so no request sees new keys with an old header. A
  // verifier that holds cached keys notices only at its next fetch.
  void serve(std::string jwks, std::string cache_control, int status = 200) {
    std::lock_guard lock(mu_);
    jwks_ = std::move(jwks);
    cache_control_ = std::move(cache_control);
    status_ = status;
  }

  // The clock captures the fixture, so a verifier made from these options must not be used after
  // the test ends.
  TokenVerifier::Options options() {
    TokenVerifier::Options o;
    o.project_id = kProject;
    o.jwks_url = server_.url("/jwks");
    o.clock = [this] { return now_.load(); };
    return o;
  }

  // Times are taken from now_ at the moment of the call. Claims made after a test moves the clock
  // are therefore fresh, and expiry does not disturb the cache tests.
  boost::json::object claims(double iat_offset = 0, double exp_offset = 3600) {
    double t = now_.load();
    return {{"iss", std::string("https://securetoken.google.com/") + kProject},
            {"aud", kProject},
            {"auth_time", t - 60},
            {"user_id", "user-1"},
            {"sub", "user-1"},
            {"iat", t + iat_offset},
            {"exp", t + exp_offset},
            {"email", "ada@example.com"},
            {"name", "Ada"},
            {"firebase", boost::json::object{{"sign_in_provider", "google.com"}}}};
  }

  // Counts the /jwks path only; the handler itself answers every path with the same key set.
  std::size_t jwks_requests() const { return server_.request_count("/jwks"); }

  // Atomic because verifiers read it through their clock, from several threads in the concurrency
  // test.
  std::atomic<double> now_{1.8e9};
  std::mutex mu_;
  std::string jwks_;
  std::string cache_control_;
  int status_ = 200;
  // Declared last, so it is built after the fields its handler reads and destroyed before them.
  LoopbackServer server_;
};

TEST_F(FirebaseTest, ValidTokenGivesTheUser) {
  TokenVerifier v(options());
  AuthUser u = v.verify(testing::sign_rs256(key_a(), claims()));
  EXPECT_EQ(u.uid, "user-1");
  EXPECT_EQ(u.email, "ada@example.com");
  EXPECT_EQ(u.name, "Ada");
  EXPECT_EQ(jwks_requests(), 1u);
  // Blanks around the token do not matter.
  EXPECT_EQ(v.verify("  " + testing::sign_rs256(key_a(), claims()) + "\n").uid, "user-1");
}

// Each row sets claims first and then erases some. An empty user_id counts as absent, so the last
// row falls through to sub.
TEST_F(FirebaseTest, UserIdComesFromUidThenUserIdThenSub) {
  TokenVerifier v(options());
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    std::vector<const char*> erase;
    const char* uid;
  };
  const std::vector<Case> cases = {
      {{{"uid", "from-uid"}}, {}, "from-uid"},
      {{}, {}, "user-1"},  // user_id
      {{{"sub", "from-sub"}}, {"user_id"}, "from-sub"},
      {{{"user_id", ""}, {"sub", "only-sub"}}, {}, "only-sub"},
  };
  for (const auto& c : cases) {
    auto cl = claims();
    for (auto [k, val] : c.set) cl[k] = val;
    for (auto k : c.erase) cl.erase(k);
    EXPECT_EQ(v.verify(testing::sign_rs256(key_a(), cl)).uid, c.uid);
  }
  // No email or name: empty, not an error.
  auto cl = claims();
  cl.erase("email");
  // A null name is treated like the missing email: it gives an empty string.
  cl["name"] = nullptr;
  AuthUser u = v.verify(testing::sign_rs256(key_a(), cl));
  EXPECT_EQ(u.email, "");
  EXPECT_EQ(u.name, "");
}

// The leeway includes its limit: an expiry 5 seconds ago passes and 6 seconds ago fails. The same
// allowance covers iat and nbf ahead of the clock, where 3 seconds pass and 10 do not. exp must be
// present and be a number, while iat may be missing.
TEST_F(FirebaseTest, TimeClaimsUseFiveSecondsOfLeeway) {
  TokenVerifier v(options());
  struct Case {
    const char* name;
    std::function<void(boost::json::object&, double)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"expired 3 s ago", [](auto& c, double t) { c["exp"] = t - 3; }, true},
      {"expired exactly 5 s ago", [](auto& c, double t) { c["exp"] = t - 5; }, true},
      {"expired 6 s ago", [](auto& c, double t) { c["exp"] = t - 6; }, false},
      {"expired 10 s ago", [](auto& c, double t) { c["exp"] = t - 10; }, false},
      {"no exp", [](auto& c, double) { c.erase("exp"); }, false},
      {"exp not a number", [](auto& c, double t) { c["exp"] = std::to_string(t + 100); }, false},
      {"issued 3 s ahead", [](auto& c, double t) { c["iat"] = t + 3; }, true},
      {"issued 10 s ahead", [](auto& c, double t) { c["iat"] = t + 10; }, false},
      {"no iat", [](auto& c, double) { c.erase("iat"); }, true},
      {"nbf 3 s ahead", [](auto& c, double t) { c["nbf"] = t + 3; }, true},
      {"nbf 10 s ahead", [](auto& c, double t) { c["nbf"] = t + 10; }, false},
      {"auth_time 10 s ahead", [](auto& c, double t) { c["auth_time"] = t + 10; }, false},
      {"integer times", [](auto& c, double t) { c["exp"] = static_cast<std::int64_t>(t) + 60; },
       true},
  };
  for (const auto& c : cases) {
    auto cl = claims();
    // The case gets the same time as the verifier's clock, so its offsets are exact.
    c.change(cl, now_.load());
    std::string token = testing::sign_rs256(key_a(), cl);
    if (c.accepted) {
      EXPECT_NO_THROW(v.verify(token)) << c.name;
    } else {
      EXPECT_THROW(v.verify(token), TokenError) << c.name;
    }
  }
}

// The sub rows leave user_id as "user-1", so a usable sub is required even when another claim
// could name the user. The message tells that refusal apart from the project ones.
TEST_F(FirebaseTest, ClaimsThatNameAnotherProjectOrNoUserAreRefused) {
  TokenVerifier v(options());
  struct Case {
    const char* name;
    std::function<void(boost::json::object&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"wrong audience", [](auto& c) { c["aud"] = "other-project"; }, "invalid token"},
      {"audience as list", [](auto& c) { c["aud"] = boost::json::array{kProject}; },
       "invalid token"},
      {"no audience", [](auto& c) { c.erase("aud"); }, "invalid token"},
      {"wrong issuer",
       [](auto& c) { c["iss"] = "https://securetoken.google.com/other-project"; },
       "invalid token"},
      {"issuer with trailing slash",
       [](auto& c) { c["iss"] = std::string("https://securetoken.google.com/") + kProject + "/"; },
       "invalid token"},
      {"missing sub", [](auto& c) { c.erase("sub"); }, "token has no uid"},
      {"empty sub", [](auto& c) { c["sub"] = ""; }, "token has no uid"},
      {"sub not text", [](auto& c) { c["sub"] = 42; }, "token has no uid"},
  };
  for (const auto& c : cases) {
    auto cl = claims();
    c.change(cl);
    try {
      v.verify(testing::sign_rs256(key_a(), cl));
      // Reached only when verify did not throw. It records the failure and lets the remaining rows
      // run.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const TokenError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

// The header must say exactly RS256 and name a published key, and the signature must fit that key
// and this payload. Each row breaks one of these, or the three-part form itself.
TEST_F(FirebaseTest, OnlyRs256WithTheRightKeyIsAccepted) {
  TokenVerifier v(options());
  const auto cl = claims();
  // The HMAC secret a confused verifier would use: the public key's text.
  std::string secret = testing::jwks_json(key_a());
  std::string good = testing::sign_rs256(key_a(), cl);
  std::string tampered = good;
  {
    // Change the payload, keep the signature.
    auto d1 = good.find('.');
    auto d2 = good.find('.', d1 + 1);
    auto other = claims();
    other["sub"] = "mallory";
    other["user_id"] = "mallory";
    // Keeps the header with its dot and everything from the second dot on. For "h.p.s", d1 is 1
    // and d2 is 3, giving "h." + new payload + ".s".
    tampered = good.substr(0, d1 + 1) + testing::b64_json(other) + good.substr(d2);
  }
  struct Case {
    const char* name;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"HS256", testing::sign_hs256(secret, cl, "key-a")},
      {"HS256 with n as secret", testing::sign_hs256(key_a().jwk()["n"].as_string(), cl, "key-a")},
      {"none", testing::unsigned_token(cl, "key-a")},
      {"RS512 header", testing::sign_with_header(key_a(), {{"alg", "RS512"}, {"kid", "key-a"}}, cl)},
      {"lower-case alg", testing::sign_with_header(key_a(), {{"alg", "rs256"}, {"kid", "key-a"}}, cl)},
      {"no alg", testing::sign_with_header(key_a(), {{"kid", "key-a"}}, cl)},
      {"no kid", testing::sign_with_header(key_a(), {{"alg", "RS256"}}, cl)},
      {"crit header",
       testing::sign_with_header(key_a(),
                                 {{"alg", "RS256"}, {"kid", "key-a"}, {"crit", boost::json::array{"x"}}},
                                 cl)},
      {"signed by another key under key-a's id", testing::sign_rs256(key_b(), cl, "key-a")},
      {"payload changed after signing", tampered},
      {"signature cut", good.substr(0, good.size() - 4)},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"four parts", good + ".x"},
      {"not a token", "hello"},
  };
  for (const auto& c : cases) {
    try {
      v.verify(c.token);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const TokenError& e) {
      // One message for every row, so the caller does not learn which check failed.
      EXPECT_STREQ(e.what(), "invalid token") << c.name;
    }
  }
  // The refusals above must not have spoiled the cached key for a good token.
  EXPECT_EQ(v.verify(good).uid, "user-1");
}

TEST_F(FirebaseTest, EmptyTokenAndMissingProject) {
  TokenVerifier v(options());
  try {
    // Blanks are trimmed first, so a blank token counts as empty.
    v.verify("   ");
    FAIL();
  } catch (const TokenError& e) {
    EXPECT_STREQ(e.what(), "empty token");
  }
  auto o = options();
  o.project_id.clear();
  TokenVerifier no_project(o);
  try {
    no_project.verify(testing::sign_rs256(key_a(), claims()));
    FAIL();
  } catch (const TokenError& e) {
    EXPECT_STREQ(e.what(), "FIREBASE_PROJECT_ID is not set");
  }
  // Both refusals come before any key is looked up, so the key server sees no request.
  EXPECT_EQ(jwks_requests(), 0u);
}

// Key ids are chosen by whoever sends the token, so unknown ones must not each cause a fetch. The
// count goes from 1 to 2 after 31 seconds and then stays there through twenty more unknown ids.
TEST_F(FirebaseTest, UnknownKeyIdRefetchesOnceThenIsRateLimited) {
  TokenVerifier v(options());
  ASSERT_NO_THROW(v.verify(testing::sign_rs256(key_a(), claims())));
  ASSERT_EQ(jwks_requests(), 1u);
  // key-b is not published: one refetch is allowed only after the spacing.
  now_ = now_ + 31;
  EXPECT_THROW(v.verify(testing::sign_rs256(key_b(), claims())), TokenError);
  EXPECT_EQ(jwks_requests(), 2u);
  // A flood of made-up key ids right after does not reach the key server.
  for (int i = 0; i < 20; ++i)
    EXPECT_THROW(v.verify(testing::sign_rs256(key_b(), claims(), "made-up-" + std::to_string(i))),
                 TokenError);
  EXPECT_EQ(jwks_requests(), 2u);
  // Known keys keep working meanwhile.
  EXPECT_NO_THROW(v.verify(testing::sign_rs256(key_a(), claims())));
  // Only 31 seconds of the hour have passed, so key-a is still answered from the cache.
  EXPECT_EQ(jwks_requests(), 2u);
}

TEST_F(FirebaseTest, RotatedInKeyIsFoundByRefetch) {
  TokenVerifier v(options());
  ASSERT_NO_THROW(v.verify(testing::sign_rs256(key_a(), claims())));
  now_ = now_ + 600;  // well inside max-age
  // The verifier is not told of the new set. The unknown id key-b makes it fetch again, although
  // the cached set has not expired.
  serve(testing::jwks_json(key_a(), key_b()), "public, max-age=3600");
  AuthUser u = v.verify(testing::sign_rs256(key_b(), claims()));
  EXPECT_EQ(u.uid, "user-1");
  EXPECT_EQ(jwks_requests(), 2u);
  // Both keys are now cached.
  EXPECT_NO_THROW(v.verify(testing::sign_rs256(key_a(), claims())));
  EXPECT_NO_THROW(v.verify(testing::sign_rs256(key_b(), claims())));
  EXPECT_EQ(jwks_requests(), 2u);
}

// With max-age=100 the set is still used at 99 seconds and fetched again at 101.
TEST_F(FirebaseTest, CacheHonoursMaxAge) {
  serve(testing::jwks_json(key_a()), "public, max-age=100, must-revalidate, no-transform");
  TokenVerifier v(options());
  const double t0 = now_.load();
  EXPECT_NO_THROW(v.verify(testing::sign_rs256(key_a(), claims())));
  EXPECT_EQ(jwks_requests(), 1u);
  now_ = t0 + 99;
  EXPECT_NO_THROW(v.verify(testing::sign_rs256(key_a(), claims())));
  EXPECT_EQ(jwks_requests(), 1u);
  now_ = t0 + 101;
  EXPECT_NO_THROW(v.verify(testing::sign_rs256(key_a(), claims())));
  EXPECT_EQ(jwks_requests(), 2u);
  // A key dropped from the set stops working once the cache expires.
  serve(testing::jwks_json(key_b()), "max-age=100");
  // The second fetch was at t0 + 101, so its 100 seconds end at t0 + 201 and this is just past
  // them.
  now_ = t0 + 202;
  EXPECT_THROW(v.verify(testing::sign_rs256(key_a(), claims())), TokenError);
  EXPECT_EQ(jwks_requests(), 3u);
}

// Age counts against max-age: 100 - 60 leaves 40 seconds, so 39 is served from the cache and 41
// fetches again.
TEST_F(FirebaseTest, AgeSpentInCachesShortensTheKeySetsLife) {
  server_.set_handler([](const LoopbackRequest&) {
    return LoopbackResponse::json(testing::jwks_json(key_a()))
        .with_header("Cache-Control", "public, max-age=100")
        .with_header("Age", "60");
  });
  TokenVerifier v(options());
  const double t0 = now_.load();
  EXPECT_NO_THROW(v.verify(testing::sign_rs256(key_a(), claims())));
  now_ = t0 + 39;
  EXPECT_NO_THROW(v.verify(testing::sign_rs256(key_a(), claims())));
  EXPECT_EQ(jwks_requests(), 1u);
  now_ = t0 + 41;
  EXPECT_NO_THROW(v.verify(testing::sign_rs256(key_a(), claims())));
  EXPECT_EQ(jwks_requests(), 2u);
}

// A failed fetch refuses the token and is itself remembered for a short time, so an outage does
// not turn each sign-in into a request. Six seconds later the next verify tries again and
// succeeds.
TEST_F(FirebaseTest, KeyServerFailureRefusesAndIsRetriedLater) {
  serve("", "", 503);
  TokenVerifier v(options());
  std::string token = testing::sign_rs256(key_a(), claims());
  EXPECT_THROW(v.verify(token), TokenError);
  EXPECT_EQ(jwks_requests(), 1u);
  // Within the retry spacing nothing is fetched.
  EXPECT_THROW(v.verify(token), TokenError);
  EXPECT_EQ(jwks_requests(), 1u);
  serve(testing::jwks_json(key_a()), "max-age=3600");
  now_ = now_ + 6;
  token = testing::sign_rs256(key_a(), claims());
  EXPECT_EQ(v.verify(token).uid, "user-1");
  EXPECT_EQ(jwks_requests(), 2u);
}

TEST_F(FirebaseTest, UnreachableKeyServerRefuses) {
  auto o = options();
  {
    LoopbackServer gone;
    o.jwks_url = gone.url("/jwks");
  }  // closed: connection refused
  TokenVerifier v(o);
  // A failed connection must also surface as TokenError, so callers have one refusal to handle.
  EXPECT_THROW(v.verify(testing::sign_rs256(key_a(), claims())), TokenError);
}

// Eight threads verify twenty times each, so all 160 must succeed. Those that arrive during the
// first fetch must use its result and not start their own.
TEST_F(FirebaseTest, ConcurrentFirstUsesShareOneFetch) {
  TokenVerifier v(options());
  std::string token = testing::sign_rs256(key_a(), claims());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j)
        if (v.verify(token).uid == "user-1") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 160);
  EXPECT_EQ(jwks_requests(), 1u);
}

TEST_F(FirebaseTest, KeySetAddressComesFromTheSettingWhenNotGiven) {
  // Set before the verifier is made, and on a path of its own, so the count at the end proves that
  // the address came from the setting.
  vexmoor::platform::set_env(JWKS_URL_SETTING, server_.url("/from-setting").c_str());
  auto o = options();
  o.jwks_url.clear();
  TokenVerifier v(o);
  EXPECT_EQ(v.verify(testing::sign_rs256(key_a(), claims())).uid, "user-1");
  vexmoor::platform::unset_env(JWKS_URL_SETTING);
  EXPECT_EQ(server_.request_count("/from-setting"), 1u);
}

TEST_F(FirebaseTest, GuardAcceptsBearerInAnyCaseAndRefusesEverythingElse) {
  // The guard functions take no verifier and use this process-wide one.
  set_default_verifier(std::make_shared<TokenVerifier>(options()));
  std::string token = testing::sign_rs256(key_a(), claims());
  for (std::string scheme : {"Bearer ", "bearer ", "BEARER ", "  Bearer    "}) {
    EXPECT_EQ(user_from_bearer(scheme + token).uid, "user-1") << scheme;
    EXPECT_EQ(require_user(scheme + token + "  ").uid, "user-1") << scheme;
    // bearer_token must give back exactly the token, without the scheme or the blanks on either
    // side.
    EXPECT_EQ(bearer_token(scheme + token + " "), token);
  }
  auto expired = claims();
  // Ten seconds is past the five of leeway.
  expired["exp"] = now_.load() - 10;
  const std::vector<std::string> refused = {
      "",
      "   ",
      "Bearer",
      "Bearer ",
      "Bearer    ",
      "Basic " + token,
      "Bearer" + token,
      "Token " + token,
      "Bearer " + testing::sign_rs256(key_a(), expired),
      "Bearer " + testing::sign_hs256("secret", claims(), "key-a"),
      "Bearer not-a-token",
  };
  // Missing header, wrong scheme and bad token all end in the same message and status 401, so the
  // client sees only that it must sign in.
  for (const auto& header : refused) {
    try {
      require_user(header);
      ADD_FAILURE() << "accepted: " << header;
    } catch (const SignInRequired& e) {
      EXPECT_STREQ(e.what(), "Sign in with Google to continue.");
      EXPECT_EQ(SignInRequired::status, 401);
    }
  }
  EXPECT_EQ(bearer_token("Basic abc"), "");
  EXPECT_EQ(verify_id_token(token).uid, "user-1");
  // The default verifier's clock points into this fixture, so it must be gone before the fixture
  // is destroyed.
  set_default_verifier(nullptr);
}

TEST_F(FirebaseTest, RefusalsAreLoggedWithoutTheToken) {
  observability::setup_logging();
  std::mutex lines_mu;
  std::vector<std::string> lines;
  // The sink refers to local variables, so it is cleared below before they go out of scope. The
  // lock guards lines between the logging code and the checks.
  observability::set_sink([&](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line);
  });
  set_default_verifier(std::make_shared<TokenVerifier>(options()));
  auto expired = claims();
  expired["exp"] = now_.load() - 60;
  // Three different refusals: an expired token, one signed with HMAC, and one signed by key-b
  // under key-a's id.
  const std::string tokens[] = {testing::sign_rs256(key_a(), expired),
                                testing::sign_hs256("s", claims(), "key-a"),
                                testing::sign_rs256(key_b(), claims(), "key-a")};
  for (const auto& t : tokens) EXPECT_THROW(require_user("Bearer " + t), SignInRequired);
  observability::set_sink({});
  set_default_verifier(nullptr);
  std::lock_guard lock(lines_mu);
  ASSERT_GE(lines.size(), 3u);
  bool saw_expired = false;
  for (const auto& line : lines) {
    saw_expired = saw_expired || line.find("expired") != std::string::npos;
    for (const auto& t : tokens) {
      // Looks for the header part, up to the first dot, and then for the signature after the last
      // one. For "h.p.s" these are "h" and "s".
      EXPECT_EQ(line.find(t.substr(0, t.find('.'))), std::string::npos) << line;
      EXPECT_EQ(line.find(t.substr(t.rfind('.') + 1)), std::string::npos) << line;
    }
  }
  // The log must still give a reason: at least one line says that a token had expired.
  EXPECT_TRUE(saw_expired);
}

TEST(FirebaseProject, ServiceAccountFileSuppliesTheProjectId) {
  namespace fs = std::filesystem;
  const config::Config saved = config::current();
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("vx-sa-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "sa.json";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(file) << R"({"type":"service_account","project_id":"from-file","client_email":"x"})";

  config::Config c = saved;
  c.FIREBASE_PROJECT_ID = "";
  c.GOOGLE_APPLICATION_CREDENTIALS = file.string();
  config::set_current(c);
  EXPECT_EQ(resolve_project_id(), "from-file");

  // The file is still configured here, so this shows that the explicit setting wins over it.
  c.FIREBASE_PROJECT_ID = "explicit";
  config::set_current(c);
  EXPECT_EQ(resolve_project_id(), "explicit");

  c.FIREBASE_PROJECT_ID = "";
  // A file that cannot be read gives an empty project id and not an exception.
  c.GOOGLE_APPLICATION_CREDENTIALS = (dir / "missing.json").string();
  config::set_current(c);
  EXPECT_EQ(resolve_project_id(), "");

  // The configuration is process-wide, so it is put back for the tests that follow.
  config::set_current(saved);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexmoor::auth
