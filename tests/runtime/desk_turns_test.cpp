// Desk turns on a runtime driven in the test thread: the stream's wire form
// and error events, the bounded event queue, the desk card, hidden turns, a
// stream whose reader stalls, and the follow-up turn after a confirmation
// (with a scripted OpenAI-compatible server on loopback where a model is
// wanted).
#include "vexmoor/runtime/desk_turns.hpp"
#include "vexmoor/runtime/incidents.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_billing_server.hpp"
#include "support/fake_model_server.hpp"
#include "support/runtime_harness.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::ModelReply;

// ---------------------------------------------------------------- wire form

TEST(DeskWire, RecordsAreOneAsciiLineOfJson) {
  struct Case {
    json::object event;
    std::string record;
  };
  const std::vector<Case> cases{
      {{{"type", "status"}, {"label", "Thinking…"}},
       "data: {\"type\":\"status\",\"label\":\"Thinking\\u2026\"}\n\n"},
      {{{"type", "delta"}, {"text", "caf\xc3\xa9 \xf0\x9f\x91\x8d"}},
       "data: {\"type\":\"delta\",\"text\":\"caf\\u00e9 \\ud83d\\udc4d\"}\n\n"},
      {{{"type", "delta"}, {"text", "two\nlines\r\n"}},
       "data: {\"type\":\"delta\",\"text\":\"two\\nlines\\r\\n\"}\n\n"},
      {{{"type", "done"}, {"credits_returned", false}, {"pending", nullptr}},
       "data: {\"type\":\"done\",\"credits_returned\":false,\"pending\":null}\n\n"},
  };
  for (const auto& c : cases) {
    const std::string rec = sse_record(c.event);
    EXPECT_EQ(rec, c.record);
    // It reads back as the same event.
    EXPECT_EQ(json::parse(rec.substr(6)), json::value(c.event));
  }
}

std::exception_ptr nested_in(std::exception_ptr inner, const std::string& outer) {
  try {
    try {
      std::rethrow_exception(inner);
    } catch (...) {
      std::throw_with_nested(std::runtime_error(outer));
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(DeskWire, StreamErrorEventSearchesCausesAndGroups) {
  auto out = std::make_exception_ptr(billing::OutOfCredits());
  auto down = std::make_exception_ptr(billing::BillingDown());
  auto plain = std::make_exception_ptr(std::runtime_error("boom"));
  struct Case {
    std::string name;
    std::exception_ptr failure;
    std::string code;
  };
  const std::vector<Case> cases{
      {"out of credits", out, "out_of_credits"},
      {"billing down", down, "billing_down"},
      {"billing down two causes deep", nested_in(nested_in(down, "a"), "b"), "billing_down"},
      {"group with one out of credits",
       std::make_exception_ptr(billing::ExceptionGroup("tasks", {plain, nested_in(out, "x")})),
       "out_of_credits"},
      {"out of credits wins over billing down",
       std::make_exception_ptr(billing::ExceptionGroup("tasks", {down, out})), "out_of_credits"},
      {"plain", plain, "error"},
      {"nested plain", nested_in(plain, "outer"), "error"},
  };
  const std::map<std::string, std::string> messages{
      {"out_of_credits", "Out of credits. Buy more on Profile."},
      {"billing_down", "Billing is unavailable. Try again in a moment."},
      {"error", "Unable to complete that turn."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_stream_error_event(c.failure),
              (json::object{{"type", "error"}, {"code", c.code}, {"message", messages.at(c.code)}}));
  }
  EXPECT_EQ(failure_text(plain), "runtime_error: boom");
  EXPECT_EQ(failure_text(out), "OutOfCredits: Out of credits");
}

TEST(DeskWire, StreamBusDropsEverythingPastItsBound) {
  asio::io_context loop;
  StreamBus bus(loop.get_executor());
  bus.set_limit(3);
  for (int i = 0; i < 3; ++i) bus.push(json::object{{"i", i}});
  EXPECT_EQ(bus.size(), 3u);
  EXPECT_FALSE(bus.overflowed());
  bus.push(json::object{{"i", 3}});
  EXPECT_TRUE(bus.overflowed());
  EXPECT_EQ(bus.size(), 0u);
  bus.push(json::object{{"i", 4}});
  EXPECT_EQ(bus.size(), 0u);
  EXPECT_FALSE(bus.try_pop());
}

// ---------------------------------------------------------------- without a model

struct DeskTurnsTest : testing::RuntimeFixture {
  std::atomic<int> runs{0};
  void SetUp() override {
    RuntimeOptions o;
    o.action_runner = [this](std::string_view, const json::object&, const actions::ExecuteOptions&) {
      ++runs;
      return actions::ActionResult::make(actions::ActionStatus::ok, "Done.");
    };
    start_runtime("vx-desk-turns", std::move(o));
  }
  json::object chat(std::string text, std::optional<std::string> card = std::nullopt,
                    bool visible = true) {
    return testing::run_on(loop, rt->agent_chat(std::move(text), std::move(card), visible));
  }
  std::vector<std::string> sent_types() {
    std::vector<std::string> t;
    for (const auto& s : sock->sent) t.emplace_back(json::parse(s).at("type").as_string());
    return t;
  }
};

TEST_F(DeskTurnsTest, TheDeskCardIsGivenReusedOrMade) {
  auto db = rt->store();
  chat("hello there");
  AgentSession s = db->get_agent_session();
  ASSERT_TRUE(s.incident_id);
  const std::string desk_card = *s.incident_id;
  auto card = db->get_incident(desk_card);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->fingerprint, "agent:desk");
  EXPECT_EQ(card->summary, "Agent desk");
  EXPECT_EQ(card->status, IncidentStatus::open);
  EXPECT_EQ(card->color, Color::green);
  EXPECT_EQ(card->trigger_detail, "hello there");
  EXPECT_EQ(card->source, IncidentSource::chat);

  // An unknown id falls back to the session's card; a known one is used.
  chat("again", std::string("no-such-card"));
  EXPECT_EQ(db->get_agent_session().incident_id, desk_card);
  Incident other = *card;
  other.id = new_id();
  other.fingerprint = "cpu_spike:x";
  db->create_incident(other);
  chat("about that one", other.id);
  EXPECT_EQ(db->get_agent_session().incident_id, other.id);
  EXPECT_EQ(db->list_incidents().size(), 2u);

  // The turn broadcast "agent" then "board" last.
  auto t = sent_types();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[t.size() - 2], "agent");
  EXPECT_EQ(t.back(), "board");
}

TEST_F(DeskTurnsTest, AHiddenTurnIsASystemNoteAndNeverAnOrder) {
  auto out = chat("kill chrome now", std::nullopt, false);
  AgentSession s = rt->store()->get_agent_session();
  ASSERT_GE(s.messages.size(), 1u);
  EXPECT_EQ(s.messages.front().role, Role::system);
  EXPECT_EQ(s.messages.front().content, "kill chrome now");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(out.at("credits_returned"), false);
  // The same words as the user's message are an order.
  EXPECT_TRUE(vexmoor::looks_imperative("kill chrome now"));
}

TEST_F(DeskTurnsTest, ConfirmIsExclusiveAndMarksTheCardOfASuccessFixed) {
  auto db = rt->store();
  Incident card;
  card.id = new_id();
  card.fingerprint = "cpu_spike:x";
  card.status = IncidentStatus::open;
  card.color = Color::yellow;
  db->create_incident(card);
  ProposedAction a;
  a.action_id = "pause_windows_update";
  a.risk = Risk::deep;
  const std::string token = rt->confirms().issue(rt->current_scope(), a, card.id);

  // Two confirmations at once: the second is refused while the first runs.
  auto first = asio::co_spawn(loop, rt->desk_turns().confirm_action(rt->current_scope(), token), asio::use_future);
  auto second = asio::co_spawn(loop, rt->desk_turns().confirm_action(rt->current_scope(), token), asio::use_future);
  while (first.wait_for(0s) != std::future_status::ready ||
         second.wait_for(0s) != std::future_status::ready) {
    loop.restart();
    loop.run_one_for(20ms);
  }
  json::object r1 = first.get(), r2 = second.get();
  EXPECT_EQ(r1.at("status"), "ok") << json::serialize(r1);
  EXPECT_EQ(r2, (json::object{{"status", "error"}, {"detail", "That approval is already running."}}));
  EXPECT_EQ(runs, 1);
  // The card was marked fixed and announced (the follow-up turn may file
  // its own reading on it afterwards).
  bool announced_fixed = false;
  for (const auto& m : sock->sent) {
    json::value v = json::parse(m);
    if (v.at("type") == "incident" && v.at("incident").at("id") == json::value(card.id))
      announced_fixed |= v.at("incident").at("status") == "fixed" &&
                         v.at("incident").at("color") == "green";
  }
  EXPECT_TRUE(announced_fixed);
  // Spent now.
  auto third = testing::run_on(loop, rt->desk_turns().confirm_action(rt->current_scope(), token));
  EXPECT_EQ(third.at("detail"), "Confirm token expired or unknown.");
  EXPECT_EQ(runs, 1);
  testing::run_for(loop, 300ms);  // the follow-up turn
  bool note = false;
  for (const auto& m : db->get_agent_session().messages)
    note |= m.role == Role::system && m.content.rfind("Host command finished with status=ok.", 0) == 0;
  EXPECT_TRUE(note);
  EXPECT_EQ(rt->desk_turns().recover_turns_started(), 1u);
}

// ---------------------------------------------------------------- with a model

struct DeskModelTurns : DeskTurnsTest {
  FakeModelServer model;
  void SetUp() override {
    vexmoor::platform::set_env("OPENROUTER_BASE_URL", model.base_url().c_str());
    vexmoor::platform::set_env("VEXMOOR_BILLING", "off");
    vexmoor::platform::set_env("ZORBEL_BILLING_API_KEY", "");
    dir = testing::make_temp_dir("vx-desk-model");
    start("boot.db");
  }
  // A new runtime whose model runs the billing service meters.
  void restart_metered_by(const testing::FakeBillingServer& billing, const std::string& key) {
    rt.reset();
    vexmoor::platform::set_env("VEXMOOR_BILLING", "");
    vexmoor::platform::set_env("ZORBEL_BILLING_API_KEY", key);
    vexmoor::platform::set_env("ZORBEL_BILLING_URL", billing.base_url());
    start("metered.db");
  }
  void start(const std::string& file) {
    boot = std::make_shared<Store>(dir / file);
    collector = std::make_shared<testing::ScriptedCollector>();
    Sample s;
    s.ts = unix_now();
    s.cpu = 10;
    collector->push(s);
    RuntimeOptions o;
    o.collector = collector;
    o.session_locked = [] { return false; };
    o.action_runner = [this](std::string_view, const json::object&, const actions::ExecuteOptions&) {
      ++runs;
      return actions::ActionResult::make(actions::ActionStatus::ok, "Done.");
    };
    vexmoor::platform::set_env("VEXMOOR_CLOUD_URL", "");
    vexmoor::platform::set_env("OPENROUTER_API_KEY", "sk-test");
    rt = std::make_unique<Runtime>(loop, pool.get_executor(), boot, std::move(o));
    vexmoor::platform::unset_env("OPENROUTER_API_KEY");
    auth::AuthUser u;
    u.uid = "uma";
    rt->users().remember_user(u, "id-token");
    sock = std::make_shared<testing::MemorySocket>(loop);
    testing::run_on(loop, rt->register_client(sock));
    testing::drain(loop);
    sock->sent.clear();
    ASSERT_TRUE(rt->cards().model_ready());
  }
  void TearDown() override {
    vexmoor::platform::unset_env("OPENROUTER_BASE_URL");
    vexmoor::platform::unset_env("VEXMOOR_BILLING");
    vexmoor::platform::set_env("ZORBEL_BILLING_API_KEY", "");
    vexmoor::platform::unset_env("ZORBEL_BILLING_URL");
    DeskTurnsTest::TearDown();
  }
};

TEST_F(DeskModelTurns, AStalledReaderIsDroppedPastTheBoundAndTheTurnRunsToItsEnd) {
  const std::string reply(400, 'x');
  model.push(ModelReply::output(dump_json(json::object{{"reply", reply}})).streamed(2).chunk_delay(3ms));
  rt->desk_turns().set_stream_queue_max(2);

  asio::steady_timer gate(loop);
  gate.expires_at(asio::steady_timer::time_point::max());
  std::vector<json::object> got;
  EventSink stalled = [&](json::object e) -> asio::awaitable<bool> {
    got.push_back(std::move(e));
    // The first record goes out; the next write never completes until
    // the gate opens (a reader that stopped reading).
    if (got.size() > 1) co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  };
  auto stream = asio::co_spawn(loop, rt->agent_chat_events("tell me", std::nullopt, stalled, 0.0),
                               asio::use_future);
  auto saved = [&] {
    AgentSession s = rt->store()->get_agent_session();
    return s.messages.size() == 2 && s.messages.back().content == reply;
  };
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!saved() && std::chrono::steady_clock::now() < end) {
    loop.restart();
    loop.run_one_for(10ms);
  }
  ASSERT_TRUE(saved());
  std::shared_ptr<StreamBus> bus = rt->desk().stream_bus();
  ASSERT_NE(bus, nullptr);
  EXPECT_TRUE(bus->overflowed());
  EXPECT_EQ(bus->size(), 0u);  // nothing held for the stalled reader
  EXPECT_EQ(got.size(), 2u);
  gate.cancel();
  while (stream.wait_for(0s) != std::future_status::ready) {
    loop.restart();
    loop.run_one_for(10ms);
  }
  stream.get();
  EXPECT_EQ(got.size(), 2u);  // dropped: no "done" for it
  EXPECT_EQ(rt->desk().stream_bus(), nullptr);
}

TEST_F(DeskModelTurns, AFailedFollowUpLeavesItsSnagMessage) {
  if (config::FROZEN) GTEST_SKIP() << "packaged builds never read a billing key";
  // The billing's own 402: out of credits, which ends the follow-up at once.
  testing::FakeBillingServer billing("desk-key", /*signup_credits=*/0);
  restart_metered_by(billing, "desk-key");
  ProposedAction a;
  a.action_id = "pause_windows_update";
  a.risk = Risk::deep;
  const std::string token = rt->confirms().issue(rt->current_scope(), a, std::nullopt);
  auto r = testing::run_on(loop, rt->desk_turns().confirm_action(rt->current_scope(), token));
  EXPECT_EQ(r.at("status"), "ok");
  auto snag = [&] {
    for (const auto& m : rt->store()->get_agent_session().messages)
      if (m.role == Role::assistant &&
          m.content.rfind("The command finished (ok). I hit a snag continuing: ", 0) == 0)
        return true;
    return false;
  };
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!snag() && std::chrono::steady_clock::now() < end) {
    loop.restart();
    loop.run_one_for(10ms);
  }
  EXPECT_TRUE(snag());
  EXPECT_EQ(billing.calls("debit").size(), 1u);  // asked once, not retried
  EXPECT_EQ(model.request_count(), 0u);
  auto names = rt->started_tasks();
  EXPECT_EQ(std::count(names.begin(), names.end(), "confirm-recover"), 1);
}

}  // namespace
}  // namespace vexmoor
