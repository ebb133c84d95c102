// The local Auth emulator's unsigned tokens: accepted only for an emulator on
// loopback and a "demo-" project, refused everywhere else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "activity/board_fixture.hpp"
#include "support/jwt_signer.hpp"
#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor::auth {
namespace {

// Claims and verifier share this fixed time, so expiry never depends on the real clock. The
// default token runs from 1800000000 to 1800003600.
constexpr double kNow = 1.8e9;
constexpr const char* kDemo = "demo-vexmoor";

// The project goes into both iss and aud, so a token made for another project agrees with itself
// and fails only against the verifier's own project. A negative exp_offset gives a token that has
// already expired.
boost::json::object emulator_claims(const std::string& project = kDemo, double exp_offset = 3600) {
  return {{"iss", "https://securetoken.google.com/" + project},
          {"aud", project},
          {"auth_time", kNow - 60},
          {"user_id", "emu-user"},
          {"sub", "emu-user"},
          {"iat", kNow},
          {"exp", kNow + exp_offset},
          {"email", "ada@example.com"},
          {"firebase", boost::json::object{{"sign_in_provider", "google.com"}}}};
}

// What the emulator issues: alg "none", no kid, an empty signature.
std::string emulator_token(const boost::json::object& claims) {
  // The result ends in its second dot, which leaves the third part empty. Text appended by a
  // caller therefore becomes the signature.
  boost::json::object header{{"alg", "none"}, {"typ", "JWT"}};
  return testing::b64_json(header) + "." + testing::b64_json(claims) + ".";
}

// The host and project are not checked here. The TokenVerifier constructor does that and throws
// std::invalid_argument for a refused pair.
TokenVerifier::Options emulator_options(std::string host = "127.0.0.1:9099", std::string project = kDemo) {
  TokenVerifier::Options o;
  o.project_id = std::move(project);
  o.emulator_host = std::move(host);
  o.clock = [] { return kNow; };
  // Emulator mode never needs a key; a fetch would be a fault.
  o.fetcher = [](const std::string&) -> JwksDocument { throw std::runtime_error("no key fetch expected"); };
  return o;
}

// Sets (or clears) the emulator variable and the project for one test, and
// puts the process-wide verifier back afterwards.
class EmulatorEnv {
 public:
  // The default verifier is dropped last, once the variables and the project are in place, so none
  // made under earlier settings stays in use. A null host means the emulator variable is unset.
  EmulatorEnv(const char* host, std::string project) : saved_(config::current()) {
    // A key fetch must stay on loopback (nothing listens there).
    vexmoor::platform::set_env(JWKS_URL_SETTING, "http://127.0.0.1:9/jwks");
    if (host) vexmoor::platform::set_env(EMULATOR_HOST_SETTING, host);
    else vexmoor::platform::unset_env(EMULATOR_HOST_SETTING);
    config::Config c = saved_;
    // Only the copy is changed; saved_ must keep the earlier configuration for the destructor.
    c.FIREBASE_PROJECT_ID = std::move(project);
    c.GOOGLE_APPLICATION_CREDENTIALS.clear();
    // A frozen configuration is refused as a packaged build whatever the host, which would hide
    // the host and project rules under test.
    c.FROZEN = false;
    config::set_current(c);
    set_default_verifier(nullptr);
  }
  // The default verifier goes after the configuration is back, so later tests cannot meet one that
  // was made for this test's project.
  ~EmulatorEnv() {
    vexmoor::platform::unset_env(EMULATOR_HOST_SETTING);
    vexmoor::platform::unset_env(JWKS_URL_SETTING);
    config::set_current(saved_);
    set_default_verifier(nullptr);
  }

 private:
  config::Config saved_;
};

// Each row is checked twice: by emulator_refusal, which returns the reason as text, and by the
// constructor, which must agree by throwing or not throwing.
TEST(EmulatorHost, OnlyLoopbackHostsAndDemoProjectsAreAccepted) {
  struct Case {
    const char* host;
    const char* project;
    bool frozen;
    const char* refusal_part;  // nullptr: accepted
  } cases[] = {
      {"127.0.0.1:9099", "demo-vexmoor", false, nullptr},
      {"localhost:9099", "demo-x", false, nullptr},
      {"[::1]:9099", "demo-x", false, nullptr},
      {" 127.0.0.1:9099 ", "demo-x", false, nullptr},
      {"10.0.0.5:9099", "demo-x", false, "must be on this machine"},
      {"127.0.0.2:9099", "demo-x", false, "must be on this machine"},
      {"0.0.0.0:9099", "demo-x", false, "must be on this machine"},
      {"localhost.example.com:9099", "demo-x", false, "must be on this machine"},
      {"emulator:9099", "demo-x", false, "must be on this machine"},
      {"127.0.0.1", "demo-x", false, "not host:port"},
      {"127.0.0.1:", "demo-x", false, "not host:port"},
      {"127.0.0.1:99999", "demo-x", false, "not host:port"},
      {"127.0.0.1:90a", "demo-x", false, "not host:port"},
      {"[::1", "demo-x", false, "not host:port"},
      {"127.0.0.1:9099", "vexmoor-prod", false, "not a demo project"},
      {"127.0.0.1:9099", "demo-", false, "not a demo project"},
      {"127.0.0.1:9099", "", false, "not a demo project"},
      {"127.0.0.1:9099", "xdemo-vexmoor", false, "not a demo project"},
      {"127.0.0.1:9099", "demo-vexmoor", true, "packaged build"},
  };
  // An empty reason means accepted. Otherwise only a part of the text is compared, so the wording
  // around it may change.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.project);
    std::string why = emulator_refusal(c.host, c.project, c.frozen);
    if (!c.refusal_part) {
      EXPECT_EQ(why, "");
      EXPECT_NO_THROW(TokenVerifier(emulator_options(c.host, c.project)));
    } else {
      EXPECT_NE(why.find(c.refusal_part), std::string::npos) << why;
      // The options carry no frozen flag, so the packaged row can be checked through
      // emulator_refusal alone. Its host and project are the same as in the accepted first row.
      if (!c.frozen) EXPECT_THROW(TokenVerifier(emulator_options(c.host, c.project)), std::invalid_argument);
    }
  }
}

// Only the signature check is waived for the emulator. Project, expiry and user are checked as for
// any token, and the form must be exactly alg "none" with an empty third part.
TEST(EmulatorTokens, AcceptedAgainstALoopbackEmulatorWithTheUsualClaimChecks) {
  TokenVerifier v(emulator_options());
  AuthUser u = v.verify(emulator_token(emulator_claims()));
  EXPECT_EQ(u.uid, "emu-user");
  EXPECT_EQ(u.email, "ada@example.com");

  // Everything but the signature is still checked.
  EXPECT_THROW(v.verify(emulator_token(emulator_claims("demo-other"))), TokenError);
  // Expired by 60 seconds, far beyond the few seconds of leeway the verifier gives.
  EXPECT_THROW(v.verify(emulator_token(emulator_claims(kDemo, -60))), TokenError);
  // Both names are removed so that no claim is left to give a user id.
  auto no_user = emulator_claims();
  no_user.erase("sub");
  no_user.erase("user_id");
  EXPECT_THROW(v.verify(emulator_token(no_user)), TokenError);
  // "none" with a signature attached, and a signed token, are not the emulator's.
  EXPECT_THROW(v.verify(emulator_token(emulator_claims()) + "c2ln"), TokenError);
  // Static because an RSA key is slow to make.
  static const testing::TestRsaKey key("emu-key");
  // The claims are the accepted ones, so the refusal comes from the signed form alone.
  EXPECT_THROW(v.verify(testing::sign_rs256(key, emulator_claims())), TokenError);
}

TEST(EmulatorTokens, RefusedWhenTheVariableIsUnset) {
  EmulatorEnv env(nullptr, kDemo);
  // With no emulator asked for there is nothing to refuse at startup; the token itself must fail
  // later.
  EXPECT_EQ(emulator_startup_refusal(), "");
  TokenVerifier::Options o;
  o.project_id = kDemo;
  o.clock = [] { return kNow; };
  // If a key were asked for, this fetch would fail, and verify must still report a TokenError and
  // not the runtime_error.
  o.fetcher = [](const std::string&) -> JwksDocument { throw std::runtime_error("unreachable key server"); };
  TokenVerifier direct(o);
  EXPECT_THROW(direct.verify(emulator_token(emulator_claims())), TokenError);
  // The process-wide guard refuses it too.
  EXPECT_THROW(user_from_bearer("Bearer " + emulator_token(emulator_claims())), SignInRequired);
}

TEST(EmulatorTokens, StartIsRefusedAndTokensFailForANonLoopbackHostOrANonDemoProject) {
  struct Case {
    const char* host;
    const char* project;
  } cases[] = {{"192.168.1.20:9099", kDemo}, {"example.com:9099", kDemo}, {"127.0.0.1:9099", "vexmoor-prod"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.project);
    // Built anew in each round and undone at the end of it, so one case's settings do not reach
    // the next.
    EmulatorEnv env(c.host, c.project);
    EXPECT_NE(emulator_startup_refusal(), "");
    // The claims name the case's own project, so aud and iss are not what gets the token refused.
    boost::json::object claims = emulator_claims(c.project);
    EXPECT_THROW(user_from_bearer("Bearer " + emulator_token(claims)), SignInRequired);
  }
  // The same variable on loopback with a demo project: the guard accepts.
  EmulatorEnv ok("127.0.0.1:9099", kDemo);
  EXPECT_EQ(emulator_startup_refusal(), "");
  boost::json::object live = emulator_claims();
  // The process-wide verifier is made from the settings and runs on the real clock, so the claims'
  // times are moved from kNow to the present.
  const double now = static_cast<double>(std::time(nullptr));
  live["iat"] = now;
  live["auth_time"] = now - 60;
  live["exp"] = now + 3600;
  EXPECT_EQ(user_from_bearer("Bearer " + emulator_token(live)).uid, "emu-user");
}

// Tokens go through the whole board to /api/me, so an odd expiry must end as a 401 and not as a
// server error or a signed-in user.
TEST(EmulatorTokens, ExpiriesBeyondAnyRealTimeAreRefusedByTheBoard) {
  testing::EnvVars env;
  env.set("VEXMOOR_CLOUD_URL", "");
  env.set("OPENROUTER_API_KEY", "");
  env.set("ZORBEL_BILLING_API_KEY", "");
  testing::TempDir dir{"vx-emu-exp"};
  TokenVerifier::Options o = emulator_options();
  o.clock = [] { return unix_now(); };
  set_default_verifier(std::make_shared<TokenVerifier>(o));
  // Declared before the board and so destroyed after it: the verifier stays in place for as long
  // as the board lives, even when the test ends early.
  struct Reset {
    ~Reset() { set_default_verifier(nullptr); }
  } reset;
  testing::BoardUnderTest board(dir.path());
  // Whole seconds, so std::to_string gives plain digits and ".5" can be appended to make a
  // fraction.
  const auto now = static_cast<std::int64_t>(unix_now());
  // The claims as text: JSON numbers no double holds are the point.
  auto token = [&](const std::string& exp) {
    const std::string claims =
        R"({"iss":"https://securetoken.google.com/demo-vexmoor","aud":"demo-vexmoor",)"
        R"("sub":"emu-exp","user_id":"emu-exp","iat":)" + std::to_string(now - 60) +
        R"(,"auth_time":)" + std::to_string(now - 60) + R"(,"exp":)" + exp + "}";
    return testing::b64_json({{"alg", "none"}, {"typ", "JWT"}}) + "." +
           base64url_encode(claims) + ".";
  };
  struct Case {
    std::string exp;
    int status;
  };
  // 1e999 is beyond a double's range, 1.7e308 just fits, and 18446744073709551615 is the largest
  // unsigned 64-bit integer. The last row is an ordinary number 259200 seconds ahead, so expiry
  // also has an upper limit: one hour passes, three days do not.
  const Case cases[] = {
      {std::to_string(now + 3600), 200},
      {std::to_string(now + 3600) + ".5", 200},
      {"1e999", 401},
      {"1.7e308", 401},
      {"1e20", 401},
      {"18446744073709551615", 401},
      {std::to_string(now + 3 * 86400), 401},
  };
  for (const auto& c : cases) {
    auto r = board.call("GET", "/api/me", token(c.exp));
    EXPECT_EQ(r.status, c.status) << c.exp << " " << r.body;
    // Refused every time, not remembered from an earlier look.
    EXPECT_EQ(board.call("GET", "/api/me", token(c.exp)).status, c.status) << c.exp;
  }
}

}  // namespace
}  // namespace vexmoor::auth
