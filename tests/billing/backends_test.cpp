/*
 * Checks both billing backends over loopback HTTP, then the choice between them. Cloud tests point
 * CloudBilling or ping_cloud at a LoopbackServer with a canned answer and read back the requests
 * it recorded. Client tests run BillingClient, bare or wrapped in ZorbelBilling, against a
 * FakeBillingServer that keeps balances, holds and a log of calls. The factory tests set
 * environment variables through EnvGuard before calling build_billing, while billing_mode is
 * checked as a plain table. Servers are locals of their test, so the process environment is the
 * one thing shared between tests, and the guard puts it back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_billing_server.hpp"
#include "support/loopback_server.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/billing/cloud.hpp"
#include "vexmoor/billing/errors.hpp"
#include "vexmoor/billing/factory.hpp"
#include "vexmoor/billing/zorbel.hpp"
#include "vexmoor/billing/zorbel_client.hpp"

namespace vexmoor::billing {
namespace {

using testing::FakeBillingServer;
using testing::LoopbackRequest;
using testing::LoopbackResponse;
using testing::LoopbackServer;

// Comparing parsed objects makes key order irrelevant. Text that is not a JSON object throws here
// and so fails the test.
json::object parse_object(const std::string& s) { return json::parse(s).as_object(); }

// ---------------------------------------------------------------- cloud

struct CloudAnswer {
  const char* name;
  int status;
  std::string body;
  // "empty" means the call succeeds and returns an object without members; the last two stand for
  // the exception type that must be thrown.
  enum { object, empty, out_of_credits, down } expect;
};

// The status alone does not decide: a 200 whose text does not parse is BillingDown, while valid
// JSON that is not an object, such as [1,2], reads as an empty object, just like a 204. A 404 is
// BillingDown even though its body is a proper object.
TEST(CloudBilling, AnswersAreReadByStatusAndBody) {
  const std::vector<CloudAnswer> cases = {
      {"object", 200, R"({"balance":3})", CloudAnswer::object},
      {"no content", 204, "", CloudAnswer::empty},
      {"array", 200, "[1,2]", CloudAnswer::empty},
      {"not json", 200, "<html>", CloudAnswer::down},
      {"payment required", 402, R"({"detail":"x"})", CloudAnswer::out_of_credits},
      {"not found", 404, "{}", CloudAnswer::down},
      {"unauthorised", 401, "{}", CloudAnswer::down},
      {"server error", 500, "{}", CloudAnswer::down},
      {"bad gateway", 502, "", CloudAnswer::down},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds c by reference, which is fine because the server dies at the end of each
    // pass. A fresh server per row also lets the request count below start from zero.
    LoopbackServer server([&](const LoopbackRequest&) {
      LoopbackResponse r = LoopbackResponse::json(c.body, c.status);
      return r;
    });
    // The extra slashes and the blanks around the token are deliberate: the checks below want
    // exactly /v1/wallet and "Bearer tok-1", so the backend has to strip both.
    CloudBilling cloud(server.base_url() + "//", [] { return " tok-1 "; });
    switch (c.expect) {
      case CloudAnswer::object:
        EXPECT_EQ(json::value(cloud.get_wallet("ignored")), json::parse(c.body));
        break;
      case CloudAnswer::empty:
        EXPECT_TRUE(cloud.get_wallet("ignored").empty());
        break;
      case CloudAnswer::out_of_credits:
        EXPECT_THROW(cloud.get_wallet("ignored"), OutOfCredits);
        break;
      case CloudAnswer::down:
        EXPECT_THROW(cloud.get_wallet("ignored"), BillingDown);
        break;
    }
    // One request even for the 500 and 502 rows shows that a failed call is not repeated. It is an
    // ASSERT because front() needs a non-empty list.
    ASSERT_EQ(server.request_count(), 1u);
    const LoopbackRequest r = server.requests().front();
    EXPECT_EQ(r.method, "GET");
    // The id argument "ignored" does not appear in the path.
    EXPECT_EQ(r.path, "/v1/wallet");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

// Only the requests matter here, so one canned answer serves all calls. They are compared by
// position, so a call added in the middle shifts the indexes used further down.
TEST(CloudBilling, EachOperationGoesWhereItShould) {
  LoopbackServer server([](const LoopbackRequest&) { return LoopbackResponse::json(R"({"ok":1})"); });
  CloudBilling cloud(server.base_url(), [] { return "tok"; });
  cloud.ensure_customer("u", "e@x", "N");
  cloud.get_catalog();
  cloud.get_ledger("u", 7);
  cloud.create_checkout("u", "credits_100", "razorpay", "idem");
  // With both URLs given, the body gains success_url and cancel_url; the call above sends the sku
  // alone.
  cloud.create_checkout("u", "credits_100", "razorpay", "idem", "https://ok", "https://no");
  cloud.verify_payment("u", "credits_100", "pay-tok", "razorpay", "idem");
  // Holds are the cloud proxy's business: nothing is sent for these.
  EXPECT_TRUE(cloud.grant("u", "signup", "signup-u").empty());
  EXPECT_TRUE(cloud.finalize_debit("d", "k:fin").empty());
  EXPECT_TRUE(cloud.release_debit("d", "k:rel").empty());
  // Unlike the three calls above, debit throws instead of returning an empty object, so a caller
  // cannot take the answer for a hold.
  EXPECT_THROW(cloud.debit("u", "llm_run", "hold", "k"), BillingDown);

  const auto reqs = server.requests();
  // Ten calls were made but six requests arrived: grant, debit and the two settlement calls stay
  // local.
  ASSERT_EQ(reqs.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET", "/v1/me"},        {"GET", "/v1/catalog"},  {"GET", "/v1/ledger"},
      {"POST", "/v1/checkout"}, {"POST", "/v1/checkout"}, {"POST", "/v1/payments/verify"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].method, want[i].first) << i;
    EXPECT_EQ(reqs[i].path, want[i].second) << i;
  }
  EXPECT_EQ(reqs[2].query, "");  // the ledger limit is not sent
  // Whole objects are compared, so this also proves that the customer id, the provider and the
  // idempotency key are left out of the body.
  EXPECT_EQ(parse_object(reqs[3].body), (json::object{{"sku", "credits_100"}}));
  EXPECT_EQ(parse_object(reqs[4].body),
            (json::object{{"sku", "credits_100"},
                          {"success_url", "https://ok"},
                          {"cancel_url", "https://no"}}));
  EXPECT_EQ(parse_object(reqs[5].body), (json::object{{"sku", "credits_100"}, {"token", "pay-tok"}}));
}

TEST(CloudBilling, SignedOutOrUnreachableIsBillingDown) {
  LoopbackServer server([](const LoopbackRequest&) { return LoopbackResponse::json("{}"); });
  // A token of nothing but blanks is trimmed to nothing and counts as signed out.
  CloudBilling signed_out(server.base_url(), [] { return "   "; });
  EXPECT_THROW(signed_out.get_wallet("u"), BillingDown);
  // A null getter must end in the same BillingDown as a blank token, not in some other exception.
  CloudBilling no_getter(server.base_url(), nullptr);
  EXPECT_THROW(no_getter.get_wallet("u"), BillingDown);
  EXPECT_EQ(server.request_count(), 0u);  // nothing sent without a token

  std::string dead;
  {
    // The server is gone when this block ends, which leaves a well-formed URL with nobody
    // listening behind it.
    LoopbackServer gone_server;
    dead = gone_server.base_url();
  }
  CloudBilling gone(dead, [] { return "tok"; });
  EXPECT_THROW(gone.get_wallet("u"), BillingDown);
}

// The probe reports up only for a 200 whose body is an object with status "ok". Failures come back
// as false rather than as exceptions, even a 402, which get_wallet turns into OutOfCredits.
TEST(CloudBilling, PublicProbes) {
  struct Case {
    int status;
    std::string body;
    bool up;
  };
  const std::vector<Case> cases = {{200, R"({"status":"ok"})", true},
                                   {200, R"({"status":"degraded"})", false},
                                   {200, "[]", false},
                                   {402, R"({"status":"ok"})", false},
                                   {503, R"({"status":"ok"})", false}};
  for (const auto& c : cases) {
    LoopbackServer server([&](const LoopbackRequest&) { return LoopbackResponse::json(c.body, c.status); });
    EXPECT_EQ(ping_cloud(server.base_url() + "/"), c.up) << c.status << " " << c.body;
    // at(0) throws if no request arrived, so the test fails cleanly instead of reading past the
    // end.
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.path, "/health");
    EXPECT_FALSE(r.header("Authorization").has_value());
  }
  LoopbackServer release([](const LoopbackRequest&) {
    return LoopbackResponse::json(R"({"version":"0.2.0"})");
  });
  CloudBilling cloud(release.base_url(), [] { return ""; });  // no token needed
  EXPECT_EQ(cloud.get_release(), (json::object{{"version", "0.2.0"}}));
  EXPECT_EQ(release.requests().at(0).path, "/v1/release");
  EXPECT_FALSE(release.requests().at(0).header("Authorization").has_value());

  // The body is a healthy one but comes after 3 seconds, against a limit of 0.3, so the false
  // below is due to the time limit and not to the answer.
  LoopbackServer hangs([](const LoopbackRequest&) {
    LoopbackResponse r = LoopbackResponse::json(R"({"status":"ok"})");
    r.delay = std::chrono::seconds(3);
    return r;
  });
  EXPECT_FALSE(ping_cloud(hangs.base_url(), 0.3));
}

// ---------------------------------------------------------------- zorbel

TEST(BillingClient, HoldAndSettleAgainstTheService) {
  // Follows one turn from grant to settlement: the sign-up grant brings the balance to 5, the
  // finalized hold costs 1 and leaves 4, and repeated keys change nothing.
  FakeBillingServer service("key-1");
  BillingClient client(service.base_url() + "/", "key-1");
  client.ensure_customer("u1", "a@b.c", "Ann");
  client.grant("u1", "signup", "signup-u1");
  client.grant("u1", "signup", "signup-u1");  // same key: granted once
  EXPECT_EQ(service.balance("u1"), 5);

  json::object h = client.debit("u1", "llm_run", "hold", "turn-1", json::object{{"source", "chat"}});
  const std::string id(h.at("id").as_string());
  // The repeat leaves out the metadata and still gets the first hold back, so the idempotency key
  // alone decides what counts as a replay.
  EXPECT_EQ(client.debit("u1", "llm_run", "hold", "turn-1").at("id"), h.at("id"));  // replay
  EXPECT_EQ(service.hold(id)->status, "held");
  // Settlement carries a key of its own, the turn key plus ":fin", so that it is told apart from
  // the debit it closes.
  client.finalize_debit(id, "turn-1:fin", 10, 20);
  EXPECT_EQ(service.hold(id)->status, "finalized");
  EXPECT_EQ(service.hold(id)->output_tokens, 20);
  EXPECT_EQ(service.balance("u1"), 4);
  client.finalize_debit(id, "turn-1:fin", 10, 20);  // replay: charged once
  EXPECT_EQ(service.balance("u1"), 4);
  EXPECT_EQ(client.get_wallet("u1").at("balance").to_number<double>(), 4);

  // Both debits reached the service, which means that replays are recognised there and not in the
  // client.
  const auto debits = service.calls("debit");
  ASSERT_EQ(debits.size(), 2u);
  EXPECT_EQ(debits[0].args,
            (json::object{{"customer_id", "u1"},
                          {"sku", "llm_run"},
                          {"mode", "hold"},
                          {"idempotency_key", "turn-1"},
                          {"metadata", json::object{{"source", "chat"}}}}));
  EXPECT_EQ(debits[0].authorization, "Bearer key-1");
  // failed and metadata were not passed to the call, yet they are sent as false and null.
  EXPECT_EQ(service.calls("finalize_debit").at(0).args,
            (json::object{{"debit_id", id},
                          {"idempotency_key", "turn-1:fin"},
                          {"input_tokens", 10},
                          {"output_tokens", 20},
                          {"failed", false},
                          {"metadata", nullptr}}));
}

TEST(BillingClient, ActivityOperations) {
  FakeBillingServer service("k");
  BillingClient client(service.base_url(), "k");
  // Records for two customers are needed to show that deleting the activity of u1 leaves that of
  // u2 in place.
  client.upsert_activity("u1", "rule", "r1", 12.5, json::object{{"pattern", "x"}});
  client.upsert_activity("u2", "rule", "r9", 1, json::object{});
  json::object listed = client.list_activity("u1");
  ASSERT_EQ(listed.at("records").as_array().size(), 1u);
  EXPECT_EQ(listed.at("records").as_array()[0].at("payload"), (json::object{{"pattern", "x"}}));
  client.delete_activity("u1");
  EXPECT_TRUE(client.list_activity("u1").at("records").as_array().empty());
  EXPECT_EQ(client.list_activity("u2").at("records").as_array().size(), 1u);
}

// ZorbelBilling narrows client errors to OutOfCredits or BillingDown and nests the original
// inside, so callers handle two types while the HTTP status can still be reached with
// std::rethrow_if_nested.
TEST(ZorbelBilling, FailuresBecomeTheTwoBillingFailuresWithTheCauseKept) {
  FakeBillingServer service("k");
  auto port = std::make_shared<ZorbelBilling>(std::make_shared<BillingClient>(service.base_url(), "k"));
  // Created without a grant, so there is no credit for the debit below.
  port->ensure_customer("poor");
  // No credits: the client's OutOfCreditsError, nested under OutOfCredits.
  try {
    port->debit("poor", "llm_run", "hold", "k1");
    FAIL() << "debit without credits succeeded";
  } catch (const OutOfCredits& e) {
    try {
      // rethrow_if_nested simply returns when nothing is nested; the FAIL after it catches that
      // case.
      std::rethrow_if_nested(e);
      FAIL() << "no cause kept";
    } catch (const OutOfCreditsError& cause) {
      EXPECT_EQ(cause.status(), 402);
    }
  }
  struct Case {
    const char* what;
    int status;
  };
  // A 409 is treated like the 5xx answers.
  for (Case c : {Case{"unavailable", 503}, Case{"refused", 409}, Case{"server error", 500}}) {
    // The failure applies to one call only, so each pass has to set it again.
    service.fail_next("get_wallet", c.status);
    try {
      port->get_wallet("poor");
      FAIL() << c.what;
    } catch (const BillingDown& e) {
      try {
        std::rethrow_if_nested(e);
      } catch (const BillingClientError& cause) {
        EXPECT_EQ(cause.status(), c.status) << c.what;
      }
    }
  }
  // A wrong key is a refusal, not a crash.
  ZorbelBilling wrong_key(std::make_shared<BillingClient>(service.base_url(), "nope"));
  EXPECT_THROW(wrong_key.get_catalog(), BillingDown);
  // Nobody there.
  std::string dead = service.base_url();
  {
    FakeBillingServer gone("k");
    dead = gone.base_url();
  }
  ZorbelBilling unreachable(std::make_shared<BillingClient>(dead, "k"));
  EXPECT_THROW(unreachable.get_catalog(), BillingDown);
  // Answers pass through unchanged.
  EXPECT_EQ(port->get_catalog(), BillingClient(service.base_url(), "k").get_catalog());
}

// ---------------------------------------------------------------- factory

struct EnvGuard {
  // Previous values in the order of the set calls; a name set twice has two entries.
  std::vector<std::pair<std::string, std::string>> saved;
  void set(const std::string& k, const std::string& v) {
    saved.emplace_back(k, config::env(k.c_str()));
    config::set_env(k, v);
  }
  ~EnvGuard() {
    // Undone newest first, so for a name set twice the earliest saved value is written last and
    // wins.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) config::set_env(it->first, it->second);
  }
};

// Each block has its own guard, so its settings are undone before the next block begins.
TEST(BuildBilling, CloudFirstThenTheKeyThenNothing) {
  {
    EnvGuard env;
    env.set("VEXMOOR_CLOUD_URL", "http://127.0.0.1:9/");
    env.set("ZORBEL_BILLING_API_KEY", "k");
    auto port = build_billing();
    // The cast shows which backend was chosen: the cloud one, although the key is set as well.
    auto* cloud = dynamic_cast<CloudBilling*>(port.get());
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(cloud->base_url(), "http://127.0.0.1:9");
    EXPECT_THROW(cloud->get_wallet("u"), BillingDown);  // the default getter: signed out
  }
  {
    EnvGuard env;
    // Set to empty rather than left alone, so that values from the developer's shell cannot change
    // the result. Empty counts as not configured.
    env.set("VEXMOOR_CLOUD_URL", "");
    env.set("ZORBEL_BILLING_API_KEY", "");
    EXPECT_EQ(build_billing(), nullptr);
  }
  {
    FakeBillingServer service("dev-key");
    EnvGuard env;
    env.set("VEXMOOR_CLOUD_URL", "");
    env.set("ZORBEL_BILLING_API_KEY", "dev-key");
    env.set("ZORBEL_BILLING_URL", service.base_url());
    auto port = build_billing();
    ASSERT_NE(dynamic_cast<ZorbelBilling*>(port.get()), nullptr);
    // This succeeds only if the factory took both the key and the URL from the environment,
    // because the customer must turn up in this very server.
    port->ensure_customer("u1");
    EXPECT_TRUE(service.has_customer("u1"));
  }
}

// The switch matters only when there is neither cloud nor backend; the first four rows give the
// same mode with it off or empty.
TEST(BuildBilling, ModeTable) {
  struct Case {
    bool cloud, backend;
    // Read without regard to case or surrounding blanks, so " OFF " counts as off. Both "on" and
    // an empty text leave the mode unavailable.
    const char* sw;
    BillingMode mode;
  };
  const std::vector<Case> cases = {
      {true, true, "", BillingMode::cloud},
      {true, true, "off", BillingMode::cloud},
      {false, true, "off", BillingMode::metered_direct},
      {false, true, "", BillingMode::metered_direct},
      {false, false, "off", BillingMode::unmetered_direct},
      {false, false, " OFF ", BillingMode::unmetered_direct},
      {false, false, "", BillingMode::unavailable},
      {false, false, "on", BillingMode::unavailable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(billing_mode(c.cloud, c.backend, c.sw), c.mode)
        << c.cloud << c.backend << "'" << c.sw << "'";
  // Only a fragment is looked for, so the rest of the line may be reworded freely.
  EXPECT_NE(mode_line(BillingMode::unmetered_direct).find("unmetered direct"), std::string::npos);
  EXPECT_NE(mode_line(BillingMode::metered_direct).find("metered direct"), std::string::npos);
  EXPECT_NE(mode_line(BillingMode::cloud).find("cloud"), std::string::npos);
}

}  // namespace
}  // namespace vexmoor::billing
