// The activity mirror's backends against loopback services: the record
// mapping, the derived chat title, the pull with its skips, the cloud's
// activity endpoints, the billing service's client and the factory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/fake_billing_server.hpp"
#include "support/fake_cloud_server.hpp"
#include "support/jwt_signer.hpp"
#include "support/loopback_server.hpp"
#include "vexmoor/activity/factory.hpp"
#include "vexmoor/activity/records.hpp"
#include "vexmoor/activity/zorbel.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor {
namespace {

using activity::ActivityError;
using testing::LoopbackResponse;
using testing::LoopbackServer;

// A token the fake cloud reads the user from (its signature is not checked
// there).
std::string token_for(const std::string& uid) {
  // Static, so the key is made on the first call and shared by the later ones instead of being
  // built for every token.
  static testing::TestRsaKey key("activity-test");
  return testing::sign_rs256(key, json::object{{"sub", uid}});
}

ChatMessage msg(Role role, std::string content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// The title comes from the first user message with visible text; assistant messages and blank user
// messages are passed over, and "Chat" is the fallback when none is left.
TEST(ActivityTitle, DerivedFromFirstUserText) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::string title;
  };
  std::string hundred(100, 'x');
  std::string long_unicode;
  // This letter takes two bytes in UTF-8, so the input is 80 characters but 160 bytes. A cut after
  // 72 bytes would leave only 36 letters, while the expected title keeps 72.
  for (int i = 0; i < 80; ++i) long_unicode += "é";
  std::string cut_unicode;
  for (int i = 0; i < 72; ++i) cut_unicode += "é";
  const Case cases[] = {
      {"no messages", {}, "Chat"},
      {"only assistant text", {msg(Role::assistant, "hello")}, "Chat"},
      {"blank user text", {msg(Role::user, "  \n\t "), msg(Role::assistant, "x")}, "Chat"},
      {"blank first, then text", {msg(Role::user, " "), msg(Role::user, "why slow")}, "why slow"},
      {"white space collapsed", {msg(Role::user, "  disk \n\n  is\tfull  ")}, "disk is full"},
      {"100 characters cut to 72", {msg(Role::user, hundred)}, std::string(72, 'x')},
      {"cut by characters, not bytes", {msg(Role::user, long_unicode)}, cut_unicode},
  };
  for (const auto& c : cases) EXPECT_EQ(activity::chat_title(c.messages), c.title) << c.name;
}

// Each record type brings its own id and its own time into the common shape: a card uses
// updated_at, a log row ts, a rule created_at and a mute until_ts. The numbers all differ, so a
// mapping that picks the wrong field shows up.
TEST(ActivityRecords, MappingTable) {
  Incident card;
  card.id = "inc-1";
  card.updated_at = 12.5;
  AgentSession thread;
  thread.thread_key = "";
  thread.updated_at = 7;
  thread.messages = {msg(Role::user, "first  question")};
  // Copied after the messages are set, so both threads hold the same question and differ only in
  // their key.
  AgentSession keyed = thread;
  keyed.thread_key = "t-9";
  AgentSession desk;
  desk.id = "";
  desk.updated_at = 3;
  ActionLogRow row;
  row.id = "a-1";
  row.ts = 9;
  Rule rule;
  rule.id = "r-1";
  rule.created_at = 4;
  rule.pattern = "chrome";
  Mute mute;
  mute.id = "m-1";
  mute.until_ts = 99;
  mute.pattern = "x";

  struct Case {
    activity::RemoteRecord got;
    std::string kind, id;
    double updated_at;
  };
  const Case cases[] = {
      {activity::record_of(card), "incident", "inc-1", 12.5},
      {activity::record_of_thread(thread), "chat_thread", "agent-desk", 7},
      {activity::record_of_thread(keyed, "Given"), "chat_thread", "t-9", 7},
      {activity::record_of(row), "action_log", "a-1", 9},
      {activity::record_of(rule), "rule", "r-1", 4},
      {activity::record_of(mute), "mute", "m-1", 99},
      {activity::record_of_desk(desk), "desk_session", "desk", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.kind, c.kind);
    EXPECT_EQ(c.got.record_id, c.id) << c.kind;
    EXPECT_EQ(c.got.updated_at, c.updated_at) << c.kind;
  }
  EXPECT_EQ(activity::record_of(card).payload, to_json(card).as_object());
  auto t = activity::record_of_thread(thread);
  // The double space in the message is collapsed to one, as in chat_title.
  EXPECT_EQ(t.payload.at("title"), "first question");
  // A thread's payload wraps the session next to its title, while a card's payload is the card's
  // JSON itself. Code that reads payloads back has to treat the two kinds differently.
  EXPECT_EQ(t.payload.at("session"), to_json(thread));
  EXPECT_EQ(activity::record_of_thread(keyed, "Given").payload.at("title"), "Given");
}

// One bad entry must not cost the user the rest of the pull, so good and unreadable entries are
// mixed in a single listing and the good ones are expected to come through.
TEST(ActivityRecords, PullSkipsWhatDoesNotRead) {
  AgentSession s1, s2;
  s1.id = "desk";
  s1.updated_at = 1;
  s2.id = "desk";
  s2.updated_at = 2;
  s2.messages = {msg(Role::user, "later")};
  AgentSession thread;
  thread.thread_key = "t-1";
  thread.updated_at = 5;
  // This thread's payload is the bare session without the title wrapper, and the extra spaces show
  // that the title is worked out again on reading.
  thread.messages = {msg(Role::user, "my   thread")};
  Rule rule;
  rule.id = "r-1";
  rule.created_at = 1;
  rule.pattern = "p";
  json::object listing{
      {"records",
       json::array{
           "a string",
           json::object{{"kind", "rule"}},  // no payload: an empty object, not a rule
           json::object{{"kind", "rule"}, {"payload", "text"}},
           json::object{{"kind", "rule"}, {"payload", to_json(rule)}},
           json::object{{"kind", "incident"}, {"payload", json::object{{"id", 5}}}},
           json::object{{"kind", "chat_thread"}, {"payload", to_json(thread)}},
           json::object{{"kind", "desk_session"}, {"payload", to_json(s1)}},
           json::object{{"kind", "desk_session"}, {"payload", to_json(s2)}},
           json::object{{"kind", "unknown"}, {"payload", json::object{}}},
       }}};
  std::vector<std::string> lines;
  // The sink writes into the local vector by reference, so it is taken off again right after the
  // call, before the vector goes out of scope.
  observability::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  observability::setup_logging();
  activity::ActivityBundle b = activity::bundle_from_listing(listing);
  observability::set_sink({});
  // An ASSERT, since the next line indexes the first rule. Of the three rule entries only the one
  // with a complete payload is kept.
  ASSERT_EQ(b.rules.size(), 1u);
  EXPECT_EQ(b.rules[0].pattern, "p");
  EXPECT_TRUE(b.incidents.empty());
  ASSERT_EQ(b.chats.size(), 1u);
  EXPECT_EQ(b.chats[0].thread_key, "t-1");
  EXPECT_EQ(b.chats[0].title, "my thread");  // derived: the payload has no title
  EXPECT_EQ(b.chats[0].updated_at, 5);
  ASSERT_TRUE(b.chats[0].session);
  ASSERT_TRUE(b.session);
  // The later desk is also the last one in the listing, so this expectation does not tell whether
  // time or position decides.
  EXPECT_EQ(b.session->updated_at, 2);  // the later entry
  // The captured lines are searched for the message text, so rewording that log line in the code
  // breaks these counts.
  int skipped_incident = 0, skipped_rule = 0;
  for (const auto& l : lines) {
    skipped_incident += l.find("activity blob skipped kind=incident") != std::string::npos;
    skipped_rule += l.find("activity blob skipped kind=rule") != std::string::npos;
  }
  EXPECT_EQ(skipped_incident, 1);
  EXPECT_EQ(skipped_rule, 1);  // the entry without payload
}

// Follows one record through the cloud client: written with PUT, listed, deleted, then a listing
// that the service refuses. The user is known to the service only through the bearer token.
TEST(CloudActivityClient, Requests) {
  testing::FakeCloudServer cloud;
  std::string token = token_for("uid-c");
  // The trailing slash and the blanks around the token are deliberate: the path and the header
  // checked below must come out without a doubled slash or extra spaces.
  activity::CloudActivityClient client(cloud.base_url() + "/", [&] { return "  " + token + " "; });
  // The first argument is a customer id that this client does not use; the record arrives under
  // uid-c, and the body must not mention customer_id.
  client.upsert_activity("ignored", "rule", "r 1/x", 4, json::object{{"id", "r 1/x"}});
  auto puts = cloud.puts();
  ASSERT_EQ(puts.size(), 1u);  // answered 204 without a body: success
  EXPECT_EQ(puts[0].uid, "uid-c");
  EXPECT_EQ(puts[0].record.kind, "rule");
  EXPECT_EQ(puts[0].record.updated_at, 4);
  auto reqs = cloud.http().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  // The id must stay a single path segment, so its space becomes %20 and its slash %2F. A bare
  // slash would make the service see one segment more.
  EXPECT_EQ(reqs[0].path, "/v1/activity/rule/r%201%2Fx");
  EXPECT_EQ(reqs[0].header("Authorization").value_or(""), "Bearer " + token);
  EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(reqs[0].body.find("customer_id"), std::string::npos);

  json::object listed = client.list_activity("x");
  ASSERT_TRUE(listed.at("records").is_array());
  EXPECT_EQ(listed.at("records").as_array().size(), 1u);
  client.delete_activity("x");
  EXPECT_EQ(cloud.deletes(), std::vector<std::string>{"uid-c"});

  // Matches by path and is used up by one request, so the calls before it are unaffected.
  cloud.fail_next("/v1/activity", 503);
  try {
    client.list_activity("x");
    ADD_FAILURE() << "a 503 must fail";
  } catch (const ActivityError& e) {
    // The HTTP status travels in the error, so a caller can tell a refusal by the service from
    // other failures.
    EXPECT_EQ(e.status(), 503);
  }
}

// Decides which answers count as success. A missing body or JSON that is not an object reads as an
// empty object, while text that is no JSON and the statuses 400 and 500 raise ActivityError.
TEST(CloudActivityClient, AnswersAndRefusals) {
  struct Case {
    const char* name;
    LoopbackResponse answer;
    bool fails;
    bool empty_object;
  };
  // Built by hand because the json() and text() helpers are used for answers with content, and
  // here there should be neither a body nor a content type.
  LoopbackResponse empty;
  empty.status = 200;
  empty.content_type.clear();
  const Case cases[] = {
      {"empty body", empty, false, true},
      {"a JSON list", LoopbackResponse::json("[1,2]"), false, true},
      {"an object", LoopbackResponse::json(R"({"records":[]})"), false, false},
      {"not JSON", LoopbackResponse::text("<html>"), true, false},
      {"400", LoopbackResponse::json("{}", 400), true, false},
      {"500", LoopbackResponse::json("{}", 500), true, false},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const testing::LoopbackRequest&) { return c.answer; });
    activity::CloudActivityClient client(server.base_url(), [] { return std::string("tok"); });
    try {
      json::object o = client.list_activity("");
      EXPECT_FALSE(c.fails) << c.name;
      // Reached only when the call did not throw, so empty_object has no meaning in the rows that
      // fail.
      EXPECT_EQ(o.empty(), c.empty_object) << c.name;
    } catch (const ActivityError&) {
      EXPECT_TRUE(c.fails) << c.name;
    }
  }
  // No token: nothing is sent.
  LoopbackServer server([](const testing::LoopbackRequest&) { return LoopbackResponse::json("{}"); });
  activity::CloudActivityClient client(server.base_url(), [] { return std::string("  "); });
  try {
    client.delete_activity("");
    ADD_FAILURE();
  } catch (const ActivityError& e) {
    EXPECT_STREQ(e.what(), "missing id token");
  }
  // The error alone would not show that the check comes before the connection; the count does.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ZorbelActivity, OverTheBillingService) {
  testing::FakeBillingServer billing("key-a");
  auto client = std::make_shared<const billing::BillingClient>(billing.base_url(), "key-a");
  // The mirror's callback reads this variable by reference, so changing it later changes the user
  // of the same mirror object. The last part of the test relies on that.
  std::string uid = " uid-z ";
  activity::ZorbelActivity mirror(std::make_shared<activity::BillingActivityClient>(client),
                                  [&] { return uid; });
  Incident card;
  card.id = "c-1";
  card.updated_at = 3;
  card.summary = "CPU";
  // The token argument plays no part with this backend: the customer id comes from the callback,
  // and the request is authorized with the service's API key.
  mirror.upsert_incident("unused", card);
  AgentSession thread;
  thread.thread_key = "";
  thread.updated_at = 2;
  thread.messages = {msg(Role::user, "hello there")};
  mirror.upsert_chat_thread("", thread);
  auto ups = billing.calls("upsert_activity");
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].args.at("customer_id"), "uid-z");  // trimmed
  EXPECT_EQ(ups[0].args.at("kind"), "incident");
  EXPECT_EQ(ups[0].args.at("record_id"), "c-1");
  EXPECT_EQ(ups[1].args.at("record_id"), "agent-desk");
  EXPECT_EQ(ups[0].authorization.value_or(""), "Bearer key-a");

  // Reads back through the same service, so the records make the full trip from struct to JSON and
  // back again.
  activity::ActivityBundle b = mirror.fetch_activity("");
  ASSERT_EQ(b.incidents.size(), 1u);
  EXPECT_EQ(b.incidents[0].summary, "CPU");
  ASSERT_EQ(b.chats.size(), 1u);
  EXPECT_EQ(b.chats[0].title, "hello there");
  mirror.delete_all("");
  EXPECT_TRUE(mirror.fetch_activity("").incidents.empty());

  uid = "  ";
  // Forgets the calls made so far, so that the empty list at the end proves the refused operations
  // sent nothing.
  billing.clear_calls();
  // Reading, writing and deleting each have to check the id themselves, so each gets its own try;
  // ADD_FAILURE is reached only if the operation did not throw.
  for (auto op : {0, 1, 2}) {
    try {
      if (op == 0) mirror.fetch_activity("t");
      if (op == 1) mirror.upsert_rule("t", Rule{"r", 1, "p", ""});
      if (op == 2) mirror.delete_all("t");
      ADD_FAILURE() << op;
    } catch (const ActivityError& e) {
      EXPECT_STREQ(e.what(), "missing customer id");
    }
  }
  EXPECT_TRUE(billing.calls().empty());
}

// Sets environment variables for one scope and puts the earlier values back, so that one case
// cannot leak its settings into the next.
struct EnvGuard {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* k, const std::string& v) {
    // The old value must be read before it is overwritten. An empty optional records that the
    // variable did not exist, which is not the same as an empty value.
    saved.emplace_back(k, vexmoor::platform::get_env(k));
    vexmoor::platform::set_env(k, v.c_str());
  }
  ~EnvGuard() {
    // Goes backwards so that a variable set twice ends at its first value: from unset to "1" to
    // "2" saves nothing and then "1", and undoing restores "1" and then removes it.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) vexmoor::platform::set_env(it->first.c_str(), it->second->c_str());
      else vexmoor::platform::unset_env(it->first.c_str());
    }
  }
};

// The blocks share both fake services, and the counts in the last one build on the writes made in
// the first two, so the blocks cannot be reordered or run alone.
TEST(BuildActivityCloud, ChoosesTheBackend) {
  testing::FakeCloudServer cloud;
  testing::FakeBillingServer billing("k");
  std::string tok = token_for("uid-f");
  auto uid = [] { return std::string("uid-f"); };
  auto token = [&] { return tok; };
  {
    EnvGuard env;
    env.set("VEXMOOR_CLOUD_URL", cloud.base_url());
    env.set("ZORBEL_BILLING_API_KEY", "k");
    auto m = activity::build_activity_cloud(uid, token);
    ASSERT_TRUE(m->active());
    m->upsert_rule(tok, Rule{"r", 1, "p", ""});
    // Both backends are configured in this block, and the cloud is the one that gets the write.
    EXPECT_EQ(cloud.put_count(), 1u);
    EXPECT_TRUE(billing.calls().empty());
  }
  // GTEST_SKIP returns from the test, so in a packaged build neither of the blocks below runs.
  if (config::FROZEN) GTEST_SKIP() << "packaged builds never read a billing key";
  {
    EnvGuard env;
    env.set("VEXMOOR_CLOUD_URL", "");
    env.set("ZORBEL_BILLING_API_KEY", "k");
    env.set("ZORBEL_BILLING_URL", billing.base_url());
    auto m = activity::build_activity_cloud(uid, token);
    ASSERT_TRUE(m->active());
    m->upsert_rule(tok, Rule{"r", 1, "p", ""});
    EXPECT_EQ(billing.calls("upsert_activity").size(), 1u);
  }
  {
    EnvGuard env;
    env.set("VEXMOOR_CLOUD_URL", "");
    env.set("ZORBEL_BILLING_API_KEY", "");
    auto m = activity::build_activity_cloud(uid, token);
    EXPECT_FALSE(m->active());
    // An inactive mirror still answers its calls: a fetch gives an empty bundle, and writes and
    // deletes do nothing, so callers need no check of their own.
    EXPECT_TRUE(m->fetch_activity(tok).incidents.empty());
    m->upsert_rule(tok, Rule{"r", 1, "p", ""});
    m->delete_all(tok);
    // Both totals are the ones left by the earlier blocks, one write each, which shows that the
    // inactive mirror reached neither service.
    EXPECT_EQ(cloud.put_count(), 1u);
    EXPECT_EQ(billing.calls().size(), 1u);
  }
}

}  // namespace
}  // namespace vexmoor
