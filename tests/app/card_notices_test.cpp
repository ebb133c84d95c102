// Desktop notifications of cards: the decision and the notice's words, and
// the whole path over the real board to a stand-in notification server on a
// private session bus (a dbus-daemon of the test's own), which records each
// Notify call and sends ActionInvoked as a desktop's server does.
#include "vexmoor/app/card_notices.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "activity/board_fixture.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/platform/notify.hpp"
#if VEXMOOR_TEST_DBUS
#include "support/sni_host.hpp"
#endif

namespace vexmoor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Incident card_of(IncidentSource source, IncidentStatus status, Color color,
                 std::string fingerprint = "cpu_sustain:python3") {
  Incident c;
  c.id = "card-1";
  c.source = source;
  c.status = status;
  c.color = color;
  c.fingerprint = std::move(fingerprint);
  c.summary = "python3 has kept one core busy for 3 minutes.";
  return c;
}

TEST(CardNotice, OnlyBoardOpenedYellowOrRedCardsThatNothingSilences) {
  constexpr double NOW = 1'700'000'000;
  Settings on;
  Settings off;
  off.desktop_notifications = false;
  const std::vector<Rule> rules{Rule{.pattern = "backup"}};
  const std::vector<Mute> mutes{Mute{.until_ts = NOW + 60, .pattern = "PYTHON3"},
                                Mute{.until_ts = NOW, .pattern = "rsync"}};  // ended
  using S = IncidentSource;
  using St = IncidentStatus;
  struct Case {
    const char* name;
    Incident card;
    const Settings& settings;
    bool silenced_too;  // with the rules and mutes above
    bool wanted;
  };
  const std::vector<Case> cases{
      {"trigger, yellow", card_of(S::trigger, St::open, Color::yellow, "cpu_sustain:node"), on, true,
       true},
      {"health check, red", card_of(S::heartbeat, St::open, Color::red, "heartbeat"), on, true, true},
      {"setting off", card_of(S::trigger, St::open, Color::red, "cpu_sustain:node"), off, false,
       false},
      {"green", card_of(S::trigger, St::open, Color::green, "cpu_sustain:node"), on, false, false},
      {"still investigating", card_of(S::trigger, St::investigating, Color::yellow, "x:node"), on,
       false, false},
      {"fixed", card_of(S::trigger, St::fixed, Color::green, "x:node"), on, false, false},
      {"asked for by the user", card_of(S::whats_wrong, St::open, Color::red, "manual"), on, false,
       false},
      {"card chat", card_of(S::chat, St::open, Color::yellow, "chat:slow"), on, false, false},
      {"muted (case aside)", card_of(S::trigger, St::open, Color::yellow), on, true, false},
      {"that's-fine rule", card_of(S::trigger, St::open, Color::yellow, "disk_spike:backup"), on,
       true, false},
      {"ended mute", card_of(S::trigger, St::open, Color::yellow, "cpu_sustain:rsync"), on, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool silent = c.silenced_too;
    EXPECT_EQ(app::wants_notice(c.card, c.settings, silent ? rules : std::vector<Rule>{},
                           silent ? mutes : std::vector<Mute>{}, NOW),
              c.wanted);
  }
}

TEST(CardNotice, CarriesTheCardsLineInTheUsersWords) {
  Incident yellow = card_of(IncidentSource::trigger, IncidentStatus::open, Color::yellow);
  platform::Notice n = app::card_notice(yellow, true);
  EXPECT_EQ(n.title, "Your computer needs a look");
  EXPECT_EQ(n.body, "python3 has kept one core busy for 3 minutes.");
  EXPECT_EQ(n.key, "card-1");
  EXPECT_EQ(n.action_label, "Open");
  EXPECT_FALSE(n.urgent);

  Incident red = card_of(IncidentSource::heartbeat, IncidentStatus::open, Color::red);
  red.summary.clear();
  red.root_cause = "The disk is almost full.";
  n = app::card_notice(red, false);
  EXPECT_EQ(n.title, "Your computer needs attention");
  EXPECT_EQ(n.body, "The disk is almost full.");  // the line falls back as the board's does
  EXPECT_TRUE(n.action_label.empty());  // no window to open in this process
  EXPECT_TRUE(n.urgent);
}

TEST(Notifier, WithoutASessionBusThereIsNoneAndItSaysWhy) {
  testing::EnvVars env;
  testing::TempDir empty{"vx-nobus"};
  env.set("DBUS_SESSION_BUS_ADDRESS", "");
  env.set("XDG_RUNTIME_DIR", empty.path().string());
  std::string why;
  EXPECT_EQ(platform::start_notifier("Vexmoor", {}, &why), nullptr);
  EXPECT_NE(why.find("no session bus"), std::string::npos) << why;

  // A bus address where nothing listens: refused with the reason too.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (empty.path() / "nobody").string());
  why.clear();
  EXPECT_EQ(platform::start_notifier("Vexmoor", {}, &why), nullptr);
  EXPECT_NE(why.find("cannot reach the session bus"), std::string::npos) << why;
}

// ---------------------------------------------------------------- over the real board

// What the board logs while it lives, from every thread.
struct LogLines {
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> seen = std::make_shared<Lines>();
  LogLines() {
    observability::set_sink([seen = seen](std::string_view line) {
      std::lock_guard lock(seen->mu);
      seen->lines.emplace_back(line);
    });
  }
  ~LogLines() { observability::set_sink({}); }
  std::size_t count(const std::string& part) {
    std::lock_guard lock(seen->mu);
    std::size_t n = 0;
    for (const auto& l : seen->lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

asio::awaitable<void> investigate_into(Runtime* rt, InvestigateArgs args,
                                       std::shared_ptr<std::promise<Incident>> done) {
  try {
    asio::awaitable<Incident> run = rt->cards().investigate(std::move(args));
    Incident card = co_await std::move(run);
    done->set_value(card);
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

// The signed-in board on a calm machine; cards opened as a trigger opens
// them, their investigation (the built-in rules) run to its end.
struct BoardNotices : ::testing::Test {
  testing::SigningKeys keys;
  testing::EnvVars env;
  testing::TempDir dir{"vx-notices"};
  std::unique_ptr<testing::BoardUnderTest> board;
  std::string token;

  void start_board() {
    env.set("OPENROUTER_API_KEY", "");
    board = std::make_unique<testing::BoardUnderTest>(dir.path() / "data");
    token = keys.token("uid-n");
    auto r = board->call("GET", "/api/me", token);
    ASSERT_EQ(r.status, 200) << r.body;
    // The built-in rules read the newest sample.
    ASSERT_TRUE(testing::eventually([&] { return board->rt().latest().has_value(); }));
  }
  void TearDown() override { board.reset(); }

  // A trigger's card: the line is the trigger's detail (a calm machine
  // leaves the built-in rules nothing else to say), yellow.
  Incident open_card(const std::string& process, const std::string& line,
                     std::optional<Incident> again = std::nullopt) {
    InvestigateArgs a;
    a.source = "trigger";
    a.trigger_kind = "cpu_sustain";
    a.trigger_detail = line;
    a.fingerprint = "cpu_sustain:" + process;
    a.incident = std::move(again);
    auto done = std::make_shared<std::promise<Incident>>();
    auto result = done->get_future();
    asio::co_spawn(board->rt().loop(), investigate_into(&board->rt(), std::move(a), done),
                   asio::detached);
    EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
    Incident card = result.get();
    EXPECT_EQ(card.status, IncidentStatus::open);
    EXPECT_EQ(card.color, Color::yellow);
    EXPECT_EQ(card.summary, line);
    return card;
  }
  void put_setting(bool on) {
    auto r = board->call("PUT", "/api/settings", token,
                         std::string(R"({"desktop_notifications": )") + (on ? "true" : "false") + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().as_object().at("desktop_notifications").as_bool(), on);
  }
};

TEST_F(BoardNotices, WithoutASessionBusNoticesAreOffAndThatIsLoggedOnce) {
  testing::TempDir empty{"vx-nobus"};
  env.set("DBUS_SESSION_BUS_ADDRESS", "");
  env.set("XDG_RUNTIME_DIR", empty.path().string());
  LogLines log;
  start_board();
  open_card("python3", "python3 has kept one core busy for 3 minutes.");
  open_card("node", "node has kept one core busy for 3 minutes.");
  // The board goes on: both cards are there, open.
  EXPECT_EQ(board->rt().store()->open_incidents().size(), 2u);
  ASSERT_TRUE(testing::eventually(
      [&] { return log.count("desktop notifications are off: there is no session bus") > 0; }));
  board.reset();  // every worker done
  EXPECT_EQ(log.count("desktop notifications are off: there is no session bus"), 1u);
}

#if VEXMOOR_TEST_DBUS

TEST_F(BoardNotices, OneNoticeACardUnlessSilencedAndItsActionOpensTheCard) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
    GTEST_SKIP() << "needs dbus-daemon (scripts/setup.sh installs dbus-daemon)";
  testing::PrivateBus bus(dir.path() / "dbus");
  testing::NotificationServer server(bus.address());
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  start_board();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> opened;
  board->state().open_card = [&](const std::string& id) {
    std::lock_guard lock(mu);
    opened.push_back(id);
    cv.notify_all();
  };

  // A card opening yellow: one notice with its line and the Open action.
  Incident first = open_card("python3", "python3 has kept one core busy for 3 minutes.");
  ASSERT_TRUE(server.wait_for_calls(1, 20s));
  testing::NotifyCall call = server.calls()[0];
  EXPECT_EQ(call.app_name, "Vexmoor");
  EXPECT_EQ(call.summary, "Your computer needs a look");
  EXPECT_EQ(call.body, "python3 has kept one core busy for 3 minutes.");
  EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(call.hints["urgency"], "0x01");  // normal

  // None of these earns one: the same card again, a muted card, one a
  // that's-fine rule covers, any card with the setting off.
  open_card("python3", "python3 has kept one core busy for 3 minutes.", first);
  std::shared_ptr<Store> db = board->rt().store();
  db->add_mute("cpu_sustain:rsync", unix_now() + 3600, "I'm busy");
  open_card("rsync", "rsync has kept one core busy for 3 minutes.");
  db->add_rule("backup", "That's fine");
  open_card("backup", "backup has kept one core busy for 3 minutes.");
  put_setting(false);
  open_card("make", "make has kept one core busy for 3 minutes.");
  put_setting(true);
  // The next card's notice comes second: nothing came in between.
  open_card("node", "node has kept one core busy & more than 3 minutes <here>.");
  ASSERT_TRUE(server.wait_for_calls(2, 20s));
  std::vector<testing::NotifyCall> calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The body is plain text to a server that reads markup.
  EXPECT_EQ(calls[1].body, "node has kept one core busy &amp; more than 3 minutes &lt;here&gt;.");

  // Another program's notice is not ours; ours opens the window on its card.
  server.invoke(calls[1].id + 100, "default");
  server.invoke(call.id, "default");
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<std::string>{first.id});
  lock.unlock();
  board.reset();  // before its bus goes
}

#endif

}  // namespace
}  // namespace vexmoor
