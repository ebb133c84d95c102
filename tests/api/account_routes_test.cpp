// The account, profile, billing, release and payment-return routes over the
// real board: the cloud service (tests/support/fake_cloud_server.hpp) or
// the billing service (fake_billing_server.hpp) on loopback, or neither.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "activity/board_fixture.hpp"
#include "support/fake_billing_server.hpp"
#include "support/fake_cloud_server.hpp"
#include "vexmoor/api/account_routes.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {
namespace {

using testing::BoardUnderTest;
using testing::FakeCloudServer;
using testing::HeaderList;
using testing::HttpResult;

json::object obj(const HttpResult& r) { return r.json().as_object(); }

std::string detail(const HttpResult& r) {
  auto o = r.json().as_object();
  return o.at("detail").is_string() ? std::string(o.at("detail").as_string()) : std::string();
}

struct AccountRoutes : ::testing::Test {
  testing::SigningKeys keys;
  testing::EnvVars env;
  testing::TempDir dir{"vx-account"};

  void no_services() {
    env.set("VEXMOOR_CLOUD_URL", "");
    env.set("ZORBEL_BILLING_API_KEY", "");
    env.set("OPENROUTER_API_KEY", "");
  }
};

// ------------------------------------------------------------ cloud mode

struct CloudAccount : AccountRoutes {
  FakeCloudServer cloud;
  std::unique_ptr<BoardUnderTest> board;
  std::string token;
  void SetUp() override {
    env.set("VEXMOOR_CLOUD_URL", cloud.base_url());
    env.set("OPENROUTER_API_KEY", "");
    board = std::make_unique<BoardUnderTest>(dir.path());
    token = keys.token("uid-cloud");
  }
  HttpResult get(const std::string& t) { return board->call("GET", t, token); }
  HttpResult post(const std::string& t, const std::string& body) {
    return board->call("POST", t, token, body);
  }
};

TEST_F(CloudAccount, MeEnsuresTheCustomerAndConsentIsStored) {
  auto me = get("/api/me");
  ASSERT_EQ(me.status, 200) << me.body;
  auto o = obj(me);
  EXPECT_EQ(o.at("uid"), "uid-cloud");
  EXPECT_EQ(o.at("email"), "uid-cloud@example.com");
  EXPECT_EQ(o.at("name"), "User uid-cloud");
  EXPECT_TRUE(o.at("consent_at").is_null());
  auto checks = cloud.requests("/v1/me");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].header("Authorization").value_or(""), "Bearer " + token);

  auto refused = post("/api/consent", R"({"accepted": false})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(detail(refused), CONSENT_REQUIRED);
  EXPECT_TRUE(obj(get("/api/me")).at("consent_at").is_null());

  const double before = unix_now();
  auto given = post("/api/consent", "{}");
  ASSERT_EQ(given.status, 200) << given.body;
  double at = obj(given).at("consent_at").to_number<double>();
  EXPECT_GE(at, before - 1);
  EXPECT_EQ(obj(given).at("uid"), "uid-cloud");
  EXPECT_EQ(obj(get("/api/me")).at("consent_at").to_number<double>(), at);
  EXPECT_EQ(board->rt().store()->get_settings().consent_at.value_or(0), at);
  // The customer check ran once for this user.
  EXPECT_EQ(cloud.requests("/v1/me").size(), 1u);
}

TEST_F(CloudAccount, BillingObjectsPassThroughUnchanged) {
  json::object wallet{{"balance", 41.25}, {"held", 1}, {"currency", "credits"}};
  json::object ledger{{"entries", json::array{json::object{{"credits", -1}, {"reason", "llm"}}}}};
  json::object catalog{{"items", json::array{json::object{{"sku", "credits_500"}, {"price", 9.5}}}}};
  json::object verified{{"verified", true}, {"sku", "credits_100"}, {"balance", 141}};
  cloud.set_answer("/v1/wallet", wallet);
  cloud.set_answer("/v1/ledger", ledger);
  cloud.set_answer("/v1/catalog", catalog);
  cloud.set_answer("/v1/payments/verify", verified);
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    json::object expected;
  };
  const Case cases[] = {
      {"GET", "/api/billing/wallet", "", wallet},
      {"GET", "/api/billing/ledger", "", ledger},
      {"GET", "/api/billing/catalog", "", catalog},
      {"POST", "/api/billing/verify", R"({"sku": " credits_100 ", "token": " pay_1 "})", verified},
  };
  for (const auto& c : cases) {
    auto r = board->call(c.method, c.target, token, c.body);
    ASSERT_EQ(r.status, 200) << c.target << " " << r.body;
    EXPECT_EQ(obj(r), c.expected) << c.target;
  }
  auto v = cloud.requests("/v1/payments/verify");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(json::parse(v[0].body), (json::object{{"sku", "credits_100"}, {"token", "pay_1"}}));

  // Checkout: the addresses come from the origin the page used.
  const std::string host = "localhost:" + std::to_string(board->port());
  auto co = board->call("POST", "/api/billing/checkout", token, R"({"sku": "credits_100"})",
                        {{"Host", host}});
  ASSERT_EQ(co.status, 200) << co.body;
  auto sent = json::parse(cloud.requests("/v1/checkout").at(0).body).as_object();
  EXPECT_EQ(sent.at("sku"), "credits_100");
  EXPECT_EQ(sent.at("success_url"), json::value("http://" + host + "/#/profile"));
  EXPECT_EQ(sent.at("cancel_url"), json::value("http://" + host + "/#/profile"));
  EXPECT_EQ(obj(co).at("handled_by"), "/v1/checkout");  // the cloud's object itself
  const std::string own = "http://127.0.0.1:" + std::to_string(board->port());
  auto given = board->call("POST", "/api/billing/checkout", token,
                           dump_json(json::object{{"sku", "credits_100"},
                                                  {"success_url", own + "/#/ok"},
                                                  {"cancel_url", ""}}));
  ASSERT_EQ(given.status, 200) << given.body;
  sent = json::parse(cloud.requests("/v1/checkout").at(1).body).as_object();
  EXPECT_EQ(sent.at("success_url"), json::value(own + "/#/ok"));
  // The test client names the host without a port: the board's own port.
  EXPECT_EQ(sent.at("cancel_url"), json::value(own + "/#/profile"));
}

TEST_F(CloudAccount, ReturnAddressesAreTheBoardsOwnOriginAndPort) {
  const std::string p = std::to_string(board->port());
  const std::string other = std::to_string(board->port() == 65535 ? 1 : board->port() + 1);
  struct Case {
    std::string url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + p + "/#/profile", true},
      {"http://127.0.0.1:" + p, true},
      {"HTTP://127.0.0.1:" + p + "?x=1", true},
      {"http://127.0.0.1:" + other + "/#/profile", false},  // another server on this machine
      {"http://127.0.0.1/#/profile", false},
      {"https://127.0.0.1:" + p + "/", false},
      {"http://localhost:" + p + "/", false},  // another name may reach another socket
      {"http://127.0.0.1:" + p + "0/", false},
      {"http://127.0.0.1:" + p + "@evil.example/", false},
      {"http://127.0.0.1:" + p + "/ x", false},
      {"https://evil.example/", false},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    for (const char* field : {"success_url", "cancel_url"}) {
      auto r = post("/api/billing/checkout",
                    dump_json(json::object{{"sku", "credits_100"}, {field, c.url}}));
      if (c.accepted) {
        EXPECT_EQ(r.status, 200) << c.url << " " << r.body;
        ++sent;
        auto body = json::parse(cloud.requests("/v1/checkout").back().body).as_object();
        EXPECT_EQ(body.at(field), json::value(c.url));
      } else {
        EXPECT_EQ(r.status, 400) << c.url << " " << r.body;
        EXPECT_EQ(detail(r), "invalid " + std::string(field)) << c.url;
      }
    }
  }
  EXPECT_EQ(cloud.requests("/v1/checkout").size(), sent);
  // A Host that names another port than the one the request came in on.
  auto moved = board->call("POST", "/api/billing/checkout", token, R"({"sku":"credits_100"})",
                           {{"Host", "127.0.0.1:" + other}});
  EXPECT_NE(moved.status, 200) << moved.body;
  EXPECT_EQ(cloud.requests("/v1/checkout").size(), sent);
}

TEST_F(CloudAccount, OnlyASecurePaymentAddressFromTheCloudIsPassedOn) {
  struct Case {
    const char* name;
    json::object answer;
    bool passed;
  };
  const std::vector<Case> cases = {
      {"https page", {{"url", "https://checkout.example/pay?o=1#top"}}, true},
      {"checkout_url", {{"checkout_url", "https://checkout.example/c/9"}}, true},
      {"loopback stand-in", {{"url", "http://127.0.0.1:9/pay"}}, true},
      {"null url, https checkout_url", {{"url", nullptr}, {"checkout_url", "https://pay.example/"}}, true},
      {"no address at all", {{"id", "chk_1"}}, true},
      {"script", {{"url", "javascript:fetch('/api/agent/retry',{method:'POST'})"}}, false},
      {"script in capitals", {{"url", "JavaScript:alert(1)"}}, false},
      {"script as checkout_url", {{"url", nullptr}, {"checkout_url", "javascript:alert(1)"}}, false},
      {"script behind a good url", {{"url", "https://pay.example/"}, {"checkout_url", "javascript:x"}}, false},
      {"data page", {{"url", "data:text/html,<script>alert(1)</script>"}}, false},
      {"plain http elsewhere", {{"url", "http://pay.example/checkout"}}, false},
      {"leading blank", {{"url", " https://pay.example/"}}, false},
      {"no host", {{"url", "https:///pay"}}, false},
      {"relative", {{"url", "/api/agent/retry"}}, false},
      {"credentials on loopback", {{"url", "http://user@127.0.0.1:9/pay"}}, false},
      {"not text", {{"url", 5}}, false},
  };
  for (const auto& c : cases) {
    cloud.set_answer("/v1/checkout", c.answer);
    auto r = post("/api/billing/checkout", R"({"sku":"credits_100"})");
    if (c.passed) {
      EXPECT_EQ(r.status, 200) << c.name << " " << r.body;
      if (r.status == 200) EXPECT_EQ(obj(r), c.answer) << c.name;
    } else {
      EXPECT_EQ(r.status, 502) << c.name << " " << r.body;
      EXPECT_EQ(detail(r), CHECKOUT_ADDRESS_REFUSED) << c.name;
      EXPECT_EQ(r.body.find("javascript"), std::string::npos) << c.name;
    }
  }
}

TEST_F(CloudAccount, RefusalsOfTheBillingRoutes) {
  std::string long_sku(129, 's'), long_token(513, 't');
  struct Case {
    const char* name;
    std::string method, target, body;
    HeaderList headers;
    int status;
    std::string detail;  // empty: field errors
  };
  const std::string out = "Out of credits. Buy more on Profile.";
  const std::string down = "Billing is unavailable. Try again in a moment.";
  const std::vector<Case> cases = {
      {"sku too long", "POST", "/api/billing/checkout", R"({"sku":")" + long_sku + "\"}", {}, 422, ""},
      {"sku empty", "POST", "/api/billing/checkout", R"({"sku":""})", {}, 422, ""},
      {"token too long", "POST", "/api/billing/verify",
       R"({"sku":"a","token":")" + long_token + "\"}", {}, 422, ""},
      {"blank after trim", "POST", "/api/billing/verify", R"({"sku":"  ","token":"x"})", {}, 400,
       std::string(SKU_AND_TOKEN_REQUIRED)},
      {"foreign success address", "POST", "/api/billing/checkout",
       R"({"sku":"a","success_url":"https://evil.example/x"})", {}, 400, "invalid success_url"},
      {"credential in the address", "POST", "/api/billing/checkout",
       R"({"sku":"a","cancel_url":"http://user@localhost/x"})", {}, 400, "invalid cancel_url"},
  };
  for (const auto& c : cases) {
    auto r = board->call(c.method, c.target, token, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (!c.detail.empty()) EXPECT_EQ(detail(r), c.detail) << c.name;
    else EXPECT_TRUE(r.json().as_object().at("detail").is_array()) << c.name;
  }
  EXPECT_TRUE(cloud.requests("/v1/checkout").empty());
  EXPECT_TRUE(cloud.requests("/v1/payments/verify").empty());

  // The cloud's 402 and 5xx.
  struct Failure {
    const char* path;
    const char* target;
    int cloud_status;
    int status;
    std::string detail;
  };
  const Failure failures[] = {
      {"/v1/wallet", "/api/billing/wallet", 402, 402, out},
      {"/v1/ledger", "/api/billing/ledger", 500, 503, down},
      {"/v1/catalog", "/api/billing/catalog", 502, 503, down},
      {"/v1/wallet", "/api/billing/wallet", 503, 503, down},
      // Redirects are not followed: a 3xx is a failure, never an empty answer.
      {"/v1/wallet", "/api/billing/wallet", 302, 503, down},
      {"/v1/catalog", "/api/billing/catalog", 307, 503, down},
      {"/v1/ledger", "/api/billing/ledger", 301, 503, down},
  };
  for (const auto& f : failures) {
    cloud.fail_next(f.path, f.cloud_status);
    auto r = get(f.target);
    EXPECT_EQ(r.status, f.status) << f.target << " " << r.body;
    EXPECT_EQ(detail(r), f.detail) << f.target;
  }
  // The customer check failing: 503 from a billing route, ignored by /api/me
  // and the profile (wallet and ledger null).
  // (A user not yet ensured: the check runs once per user.)
  const std::string fresh = keys.token("uid-fresh");
  cloud.fail_next("/v1/me", 503);
  auto w = board->call("GET", "/api/billing/wallet", fresh);
  EXPECT_EQ(w.status, 503) << w.body;
  EXPECT_EQ(board->call("GET", "/api/billing/wallet", fresh).status, 200);  // tried again
  EXPECT_EQ(cloud.requests("/v1/me").size(), 3u);
  cloud.set_down(503);
  auto me = get("/api/me");
  EXPECT_EQ(me.status, 200) << me.body;
  auto prof = get("/api/profile");
  ASSERT_EQ(prof.status, 200) << prof.body;
  EXPECT_TRUE(obj(prof).at("wallet").is_null());
  EXPECT_TRUE(obj(prof).at("ledger").is_null());
}

TEST_F(CloudAccount, ProfileAndRelease) {
  (void)get("/api/me");
  board->rt().store()->log_action("set_priority", ActionSource::confirm, ActionStatus::ok, std::nullopt, "lowered");
  auto prof = get("/api/profile");
  ASSERT_EQ(prof.status, 200) << prof.body;
  auto p = obj(prof);
  EXPECT_EQ(p.at("user"), (json::object{{"uid", "uid-cloud"},
                                        {"email", "uid-cloud@example.com"},
                                        {"name", "User uid-cloud"}}));
  EXPECT_EQ(p.at("wallet").as_object().at("balance"), 5);
  EXPECT_TRUE(p.at("ledger").as_object().contains("entries"));
  ASSERT_EQ(p.at("actions").as_array().size(), 1u);
  EXPECT_EQ(p.at("actions").as_array()[0].as_object().at("action_id"), "set_priority");
  EXPECT_TRUE(p.at("chats").is_array());
  EXPECT_EQ(p.at("app_version"), "0.1.0");
  EXPECT_EQ(p.at("cloud_url"), json::value(cloud.base_url()));
  EXPECT_EQ(p.at("cloud_ok"), true);
  EXPECT_EQ(p.at("billing_set_up"), true);
  cloud.set_healthy(false);
  EXPECT_EQ(obj(get("/api/profile")).at("cloud_ok"), false);

  auto rel = get("/api/release");
  ASSERT_EQ(rel.status, 200);
  EXPECT_EQ(obj(rel).at("current"), "0.1.0");
  EXPECT_EQ(obj(rel).at("latest"), (json::object{{"version", "0.2.0"}, {"notes", "New"}}));
  EXPECT_TRUE(cloud.requests("/v1/release").at(0).header("Authorization").value_or("").empty());
  cloud.fail_next("/v1/release", 500);
  auto failed = get("/api/release");
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(obj(failed).at("latest").is_null());
}

TEST_F(CloudAccount, PaymentReturn) {
  struct Case {
    const char* name;
    std::string target, body;
    int status;
    std::string detail_or_location;
  };
  const std::string form = "razorpay_payment_id=pay_AbC123&razorpay_signature=s";
  const std::vector<Case> cases = {
      {"valid", "/pay/return?sku=credits_100", form, 303, "/#/profile?paid=pay_AbC123&sku=credits_100"},
      {"field twice: the first", "/pay/return?sku=c1",
       "razorpay_payment_id=pay_1&razorpay_payment_id=pay_2", 303, "/#/profile?paid=pay_1&sku=c1"},
      {"blank field ignored", "/pay/return?sku=c1", "razorpay_payment_id=&razorpay_payment_id=p-2",
       303, "/#/profile?paid=p-2&sku=c1"},
      {"no sku", "/pay/return", form, 400, "invalid sku"},
      {"blank sku", "/pay/return?sku=%20", form, 400, "invalid sku"},
      {"sku with a slash", "/pay/return?sku=a%2Fb", form, 400, "invalid sku"},
      {"sku too long", "/pay/return?sku=" + std::string(129, 'a'), form, 400, "invalid sku"},
      {"no payment", "/pay/return?sku=c1", "razorpay_order_id=o_1", 400, "invalid payment"},
      {"payment with a quote", "/pay/return?sku=c1", "razorpay_payment_id=pay%22x", 400,
       "invalid payment"},
      {"undecodable bytes", "/pay/return?sku=c1", "razorpay_payment_id=pay%FF", 400,
       "invalid payment"},
  };
  for (const auto& c : cases) {
    // No sign-in needed.
    auto r = board->call("POST", c.target, "", c.body,
                         {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (c.status == 303) EXPECT_EQ(r.header("location"), c.detail_or_location) << c.name;
    else EXPECT_EQ(detail(r), c.detail_or_location) << c.name;
  }
}

TEST_F(CloudAccount, SignedOutRoutesRefuse) {
  for (const char* t : {"/api/me", "/api/profile", "/api/billing/wallet", "/api/release"}) {
    auto r = board->call("GET", t, "");
    EXPECT_EQ(r.status, 401) << t;
  }
  auto del = board->call("DELETE", "/api/account", keys.token("uid-cloud", -120));
  EXPECT_EQ(del.status, 401);
}

// ------------------------------------------------------------ no services

TEST_F(AccountRoutes, WithoutCloudOrBillingKey) {
  no_services();
  BoardUnderTest board(dir.path());
  std::string token = keys.token("uid-none");
  auto me = board.call("GET", "/api/me", token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_TRUE(obj(me).at("consent_at").is_null());
  for (auto [m, t, b] : {std::tuple{"GET", "/api/billing/wallet", ""},
                         std::tuple{"GET", "/api/billing/ledger", ""},
                         std::tuple{"GET", "/api/billing/catalog", ""},
                         std::tuple{"POST", "/api/billing/checkout", R"({"sku":"a"})"},
                         std::tuple{"POST", "/api/billing/verify", R"({"sku":"a","token":"b"})"}}) {
    auto r = board.call(m, t, token, b);
    EXPECT_EQ(r.status, 503) << t;
    EXPECT_EQ(detail(r), "Billing is unavailable. Try again in a moment.") << t;
  }
  auto prof = board.call("GET", "/api/profile", token);
  ASSERT_EQ(prof.status, 200) << prof.body;
  EXPECT_EQ(obj(prof).at("cloud_url"), "");
  EXPECT_EQ(obj(prof).at("cloud_ok"), false);
  EXPECT_EQ(obj(prof).at("billing_set_up"), false);
  EXPECT_TRUE(obj(prof).at("wallet").is_null());
  auto rel = board.call("GET", "/api/release", token);
  EXPECT_EQ(obj(rel), (json::object{{"current", "0.1.0"}, {"latest", nullptr}}));
  auto del = board.call("DELETE", "/api/account", token);
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(obj(del), (json::object{{"ok", true}, {"detail", account_wiped()}}));
}

// ------------------------------------------------------------ direct billing

TEST_F(AccountRoutes, DirectBillingCheckoutKeysAndCustomer) {
  if (config::FROZEN) GTEST_SKIP() << "packaged builds never read a billing key";
  testing::FakeBillingServer billing("bill-key");
  env.set("VEXMOOR_CLOUD_URL", "");
  env.set("OPENROUTER_API_KEY", "");
  env.set("ZORBEL_BILLING_API_KEY", "bill-key");
  env.set("ZORBEL_BILLING_URL", billing.base_url());
  BoardUnderTest board(dir.path());
  std::string token = keys.token("uid-direct");
  ASSERT_EQ(board.call("GET", "/api/me", token).status, 200);
  EXPECT_TRUE(billing.has_customer("uid-direct"));
  ASSERT_EQ(billing.calls("grant").size(), 1u);
  EXPECT_EQ(billing.calls("grant")[0].args.at("idempotency_key"), "signup-uid-direct");
  std::set<std::string> keys_seen;
  for (int i = 0; i < 2; ++i) {
    auto r = board.call("POST", "/api/billing/checkout", token, R"({"sku":" credits_100 "})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto calls = billing.calls("create_checkout");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.args.at("sku"), "credits_100");
    EXPECT_EQ(c.args.at("provider"), "razorpay");
    EXPECT_EQ(c.args.at("customer_id"), "uid-direct");
    std::string key(c.args.at("idempotency_key").as_string());
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    keys_seen.insert(key);
  }
  EXPECT_EQ(keys_seen.size(), 2u);
  EXPECT_EQ(board.call("GET", "/api/billing/ledger", token).status, 200);
  EXPECT_EQ(billing.calls("get_ledger").at(0).args.at("limit"), 40);
  // Without a cloud the release check asks nobody.
  EXPECT_TRUE(obj(board.call("GET", "/api/release", token)).at("latest").is_null());
}

TEST(AccountPieces, BoardOrigin) {
  struct Case {
    const char* host;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"localhost:53122", "http://localhost:53122"},
      {"127.0.0.1:8765", "http://127.0.0.1:8765"},
      {"[::1]:8765", "http://[::1]:8765"},
      {"LOCALHOST", "http://localhost"},
      {"evil.example:8765", std::nullopt},
      {"localhost.evil.example", std::nullopt},
      {"localhost:0", std::nullopt},
      {"localhost:99999", std::nullopt},
      {"localhost:", std::nullopt},
      {"localhost/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(board_origin(c.host), c.origin) << c.host;
}

TEST(AccountPieces, OwnOriginCarriesThePortTheRequestCameInOn) {
  struct Case {
    const char* host;
    unsigned short port;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"127.0.0.1", 8765, "http://127.0.0.1:8765"},
      {"127.0.0.1:8765", 8765, "http://127.0.0.1:8765"},
      {"[::1]", 8765, "http://[::1]:8765"},
      {"[::1]:8765", 8765, "http://[::1]:8765"},
      {"localhost:8766", 8765, std::nullopt},
      {"[::1]:8766", 8765, std::nullopt},
      {"evil.example", 8765, std::nullopt},
      {"localhost", 0, "http://localhost"},  // no port known: the Host's own
  };
  for (const auto& c : cases) EXPECT_EQ(own_origin(c.host, c.port), c.origin) << c.host;
}

}  // namespace
}  // namespace vexmoor
