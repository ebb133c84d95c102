// Verified tokens remembered by their hash: until their stated expiry and
// never past it, only what verification accepted, and no more than the
// bound; the guard's quick check refuses a missing token outright.
#include "vexmoor/auth/token_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/jwt_signer.hpp"
#include "support/loopback_server.hpp"
#include "vexmoor/auth/firebase.hpp"

namespace vexmoor::auth {
namespace {

AuthUser user(const std::string& uid) { return AuthUser{uid, uid + "@example.com", "User " + uid}; }

TEST(TokenMemory, RecallsOnlyRememberedTokensBeforeTheirExpiry) {
  double now = 1000.0;
  TokenMemory m(8, [&] { return now; });
  m.remember("token-a", user("a"), 1010.0);
  m.remember("token-late", user("late"), 999.0);  // already expired: not kept
  EXPECT_EQ(m.size(), 1u);

  auto a = m.recall("token-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, user("a"));
  EXPECT_FALSE(m.recall("token-b"));
  EXPECT_FALSE(m.recall("token-"));
  EXPECT_FALSE(m.recall("token-a "));
  EXPECT_FALSE(m.recall(""));
  EXPECT_FALSE(m.recall("token-late"));

  now = 1009.9;
  EXPECT_TRUE(m.recall("token-a"));
  now = 1010.0;  // its expiry: no longer
  EXPECT_FALSE(m.recall("token-a"));
  EXPECT_EQ(m.size(), 0u);
  now = 1000.0;  // dropped, not merely hidden
  EXPECT_FALSE(m.recall("token-a"));
}

TEST(TokenMemory, StaysWithinItsBoundDroppingExpiredThenSoonestFirst) {
  double now = 0.0;
  TokenMemory m(4, [&] { return now; });
  m.remember("short", user("s"), 5.0);
  m.remember("long-1", user("l1"), 100.0);
  m.remember("long-2", user("l2"), 200.0);
  m.remember("long-3", user("l3"), 300.0);
  m.remember("new", user("n"), 50.0);  // full: the soonest ("short") goes
  EXPECT_EQ(m.size(), 4u);
  EXPECT_FALSE(m.recall("short"));
  for (const char* t : {"long-1", "long-2", "long-3", "new"}) EXPECT_TRUE(m.recall(t)) << t;

  now = 150.0;  // "long-1" and "new" expired: both make room before any live one goes
  m.remember("x", user("x"), 400.0);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_TRUE(m.recall("long-2"));
  EXPECT_TRUE(m.recall("long-3"));
  EXPECT_TRUE(m.recall("x"));

  for (int i = 0; i < 1000; ++i) m.remember("many-" + std::to_string(i), user("m"), 1000.0 + i);
  EXPECT_EQ(m.size(), 4u);
  EXPECT_TRUE(m.recall("many-999"));

  TokenMemory none(0, [&] { return now; });
  none.remember("t", user("t"), 1e9);
  EXPECT_EQ(none.size(), 0u);
}

const testing::TestRsaKey& key() {
  static const testing::TestRsaKey k("memory-key");
  return k;
}

class VerifierMemoryTest : public ::testing::Test {
 protected:
  VerifierMemoryTest()
      : jwks_([](const testing::LoopbackRequest&) {
          return testing::LoopbackResponse::json(testing::jwks_json(key()))
              .with_header("Cache-Control", "public, max-age=3600");
        }) {}

  TokenVerifier::Options options() {
    TokenVerifier::Options o;
    o.project_id = "vexmoor-test";
    o.jwks_url = jwks_.url("/jwks");
    o.clock = [this] { return now_.load(); };
    return o;
  }
  std::string token(const std::string& uid, double exp_in, const std::string& aud = "vexmoor-test") {
    const double t = now_.load();
    return testing::sign_rs256(
        key(), boost::json::object{{"iss", "https://securetoken.google.com/" + aud},
                                   {"aud", aud},
                                   {"sub", uid},
                                   {"iat", t - 60},
                                   {"exp", t + exp_in}});
  }

  std::atomic<double> now_{1.8e9};
  testing::LoopbackServer jwks_;
};

TEST_F(VerifierMemoryTest, OnlyAcceptedTokensAreRecalledUntilTheirExpiry) {
  TokenVerifier v(options());
  const std::string good = token("ada", 60);
  EXPECT_FALSE(v.recall(good));  // unknown until verified
  EXPECT_EQ(v.verify(good).uid, "ada");
  auto r = v.recall("  " + good + " ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->uid, "ada");

  // Refused tokens are never remembered.
  const std::string wrong = token("mallory", 60, "another-project");
  EXPECT_THROW(v.verify(wrong), TokenError);
  EXPECT_FALSE(v.recall(wrong));

  // Past its expiry the memory forgets it, though the full check still
  // takes it within the leeway.
  now_ = now_.load() + 61;
  EXPECT_FALSE(v.recall(good));
  EXPECT_EQ(v.verify(good).uid, "ada");
  EXPECT_FALSE(v.recall(good));

  // Another verifier (keys or project replaced) knows nothing of it.
  const std::string fresh = token("ada", 600);
  v.verify(fresh);
  TokenVerifier other(options());
  EXPECT_TRUE(v.recall(fresh));
  EXPECT_FALSE(other.recall(fresh));
}

TEST_F(VerifierMemoryTest, QuickCheckRefusesMissingTokensAndRecallsOnlyVerifiedOnes) {
  set_default_verifier(nullptr);
  for (const char* h : {"", "   ", "Basic abc", "Bearer", "Bearer   "})
    EXPECT_THROW(remembered_user(h), SignInRequired) << h;
  // No verifier made yet: nothing known, nothing created.
  EXPECT_FALSE(remembered_user("Bearer some.token.here"));

  auto v = std::make_shared<TokenVerifier>(options());
  set_default_verifier(v);
  const std::string t = token("ada", 600);
  EXPECT_FALSE(remembered_user("Bearer " + t));
  EXPECT_EQ(user_from_bearer("Bearer " + t).uid, "ada");
  auto u = remembered_user("bearer  " + t);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->uid, "ada");
  set_default_verifier(std::make_shared<TokenVerifier>(options()));
  EXPECT_FALSE(remembered_user("Bearer " + t));
  set_default_verifier(nullptr);
}

}  // namespace
}  // namespace vexmoor::auth
