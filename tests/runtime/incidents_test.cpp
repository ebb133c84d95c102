// Investigations and the card answers, on a real database and real child
// processes; the model is absent (the local diagnosis answers) unless a test
// scripts one.
#include "vexmoor/runtime/incidents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/runtime_harness.hpp"
#include "vexmoor/billing/errors.hpp"
#include "vexmoor/runtime/board.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor {
namespace {

namespace fs = std::filesystem;
using testing::now_s;
using testing::parse_obj;
using testing::MemorySocket;
using testing::ScriptedCollector;
using namespace std::chrono_literals;


// A sleeping child process with its own name, ended with the test.
class Child {
 public:
  // Fork and exec give the tests a process they own and may slow down or kill. The parent waits up
  // to 200 × 10 ms = 2 seconds for the new name, because samples and actions identify the process
  // by name as well as by pid.
  Child() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until the child runs the program (its name is then "sleep").
    for (int i = 0; i < 200; ++i) {
      if (actions::process_name(pid_) == "sleep") break;
      std::this_thread::sleep_for(10ms);
    }
  }
  // The kill alone would leave a zombie entry until the test program ends; waitpid collects it.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A sample in which `pid` named `name` is hogging the CPU of a busy machine.
Sample hog_sample(double ts, std::int64_t pid, const std::string& name) {
  // Only the CPU figures stand out, while memory and disk stay moderate. A diagnosis drawn from
  // this sample should therefore blame the process and its CPU use, and nothing else.
  Sample s;
  s.ts = ts;
  s.cpu = 96;
  s.ram_percent = 40;
  // The LL suffix is needed: 4 shifted by 30 bits is 2 to the power of 32, which doesn't fit a
  // 32-bit int.
  s.ram_used_bytes = 4LL << 30;
  s.ram_total_bytes = 16LL << 30;
  s.disk_percent = 40;
  s.processes.push_back(ProcessSnap{.pid = pid, .name = name, .cpu = 99.0, .rss = 1 << 20});
  return s;
}

template <class T>
asio::awaitable<T> fail_with(std::exception_ptr e) {
  std::rethrow_exception(e);
  co_return T{};
}

// A model that answers as scripted.
class ScriptedAgent : public agent::ModelAgent {
 public:
  // Called anew for each request, so it can return different answers through captured variables,
  // or throw to imitate a failing model. It must be set before use, as calling an empty
  // std::function throws.
  std::function<AgentOutput()> answer;
  asio::awaitable<AgentOutput> investigate(const agent::RunRequest&,
                                           const std::optional<Sample>&) override {
    co_return answer();
  }
  asio::awaitable<AgentOutput> converse(const agent::ConverseRequest&, const Incident&,
                                        const std::optional<Sample>&) override {
    co_return answer();
  }
};

class IncidentsTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeOptions o;
    o.first_tick_delay_s = 0.0;
    start_runtime("vexmoor-inc", std::move(o));
  }
  // The sample is queued first because the tick takes it from the scripted collector. After the
  // drain, the work started by the tick has had its turn on the loop.
  void tick(Sample s) {
    collector->push(std::move(s));
    testing::run_on(loop, rt->sampling().tick());
    testing::drain(loop);
  }
  Incident investigate(InvestigateArgs a) {
    Incident out = testing::run_on(loop, rt->cards().investigate(std::move(a)));
    testing::drain(loop);
    return out;
  }
  // The types of the messages the client got since the last call.
  std::vector<std::string> messages() {
    // Unlike a lenient lookup, at() throws on a message without a type, so a malformed message
    // fails the test at once.
    testing::drain(loop);
    std::vector<std::string> types;
    for (const auto& m : sock->sent)
      types.push_back(std::string(parse_obj(m).at("type").as_string()));
    // The batch is kept before the socket is cleared, so a test can check the order of the types
    // first and then look into single messages by index.
    last_sent = sock->sent;
    sock->sent.clear();
    return types;
  }
  void script_model(std::function<AgentOutput()> answer) {
    // Replaces the local diagnosis for the rest of the test. Variables captured by reference in
    // the answer must outlive the investigations that use it.
    auto agent = std::make_shared<ScriptedAgent>();
    agent->answer = std::move(answer);
    rt->cards().use_model(agent, std::nullopt);
  }
  // On the event loop, as the route runs it.
  json::object fix(const std::string& id) {
    json::object out = testing::run_on(loop, rt->cards().fix_incident(rt->current_scope(), id));
    testing::drain(loop);
    return out;
  }
  Incident body(InvestigateArgs a) {
    // Calls investigation_body directly and not through investigate, so the test sees its own
    // result and its own exceptions. If it throws, the drain below is skipped.
    Incident out = testing::run_on(loop, rt->cards().investigation_body(std::move(a)));
    testing::drain(loop);
    return out;
  }
  static InvestigateArgs trigger(std::string kind, std::string fingerprint) {
    InvestigateArgs a;
    a.source = "trigger";
    a.trigger_kind = std::move(kind);
    // The detail is the same for every kind; tests that use this helper care about kind and
    // fingerprint, not about this text.
    a.trigger_detail = "CPU jumped to 96% and stayed high for 61s";
    a.fingerprint = std::move(fingerprint);
    return a;
  }

  std::vector<std::string> last_sent;
};

// ---------------------------------------------------------------- pure pieces

TEST(RulePattern, FirstMatchWins) {
  struct Case {
    const char* name;
    Incident card;
    std::string expected;
  };
  // Each row changes a default Incident through a small function, so the fields it doesn't mention
  // stay unset and can't influence the pattern.
  auto card = [](auto f) {
    Incident i;
    f(i);
    return i;
  };
  // The rows walk down the choices: the first proposed fix wins even if process and fingerprint
  // are set, then the process with its trigger kind, then the process alone with the prefix proc:,
  // then a specific fingerprint, then the card's text, and at the end the word fine.
  std::vector<Case> cases{
      {"first fix", card([](Incident& i) {
         i.proposed_actions = {ProposedAction{.action_id = "quit_process"},
                               ProposedAction{.action_id = "set_priority"}};
         i.primary_process = "Chrome.exe";
         i.fingerprint = "cpu_spike:chrome.exe";
       }),
       "quit_process"},
      {"process, lower case", card([](Incident& i) {
         i.trigger_kind = "cpu_sustain";
         i.primary_process = "HogApp.EXE";
         i.fingerprint = "cpu_sustain:hogapp.exe";
       }),
       "cpu_sustain:hogapp.exe"},
      {"process without kind", card([](Incident& i) { i.primary_process = "Foo"; }), "proc:foo"},
      {"fingerprint", card([](Incident& i) { i.fingerprint = "disk_spike:"; }), "disk_spike:"},
      {"generic fingerprint, root cause", card([](Incident& i) {
         // A generic fingerprint such as manual says nothing about the problem, so it is passed
         // over. The root cause is then cut from 100 to 80 characters, and it goes before the
         // summary.
         i.fingerprint = "manual";
         i.root_cause = std::string(100, 'r');
         i.summary = "s";
       }),
       std::string(80, 'r')},
      {"summary cut in characters", card([](Incident& i) {
         i.fingerprint = "heartbeat";
         // This text has 81 characters but 83 bytes, since é takes two bytes in UTF-8. Cutting to
         // 80 characters keeps one whole é; cutting at 80 bytes would split it and leave broken
         // text.
         i.summary = std::string(79, 's') + "éé";
       }),
       std::string(79, 's') + "é"},
      {"what's wrong card with nothing", card([](Incident& i) { i.fingerprint = "manual"; }),
       "fine"},
      {"empty primary process is none", card([](Incident& i) {
         // The process is set but empty. It must be treated as missing, otherwise the rule would
         // be a bare proc: with no name behind it.
         i.primary_process = "";
         i.fingerprint = "chat";
       }),
       "fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_rule_pattern(c.card), c.expected);
  }
}

TEST(RulePattern, NotesAndBusyPatterns) {
  // One card is filled in step by step, weakest source first, so each new field has to beat those
  // set before it: summary over root cause for the note, fingerprint over process for the mute.
  Incident i;
  EXPECT_EQ(_fine_note(i), "That's fine");
  // With nothing to name, the pattern is the one that matches everything, so such a busy answer
  // mutes all triggers.
  EXPECT_EQ(_busy_pattern(i), "*");
  i.root_cause = "rc";
  EXPECT_EQ(_fine_note(i), "rc");
  i.summary = "sum";
  EXPECT_EQ(_fine_note(i), "sum");
  i.primary_process = "proc.exe";
  EXPECT_EQ(_busy_pattern(i), "proc.exe");
  i.fingerprint = "hung:proc.exe";
  EXPECT_EQ(_busy_pattern(i), "hung:proc.exe");
}

TEST(Imperative, CuesAtTheStartOrAfterABlank) {
  struct Case {
    const char* text;
    bool expected;
  };
  // In these rows verbs such as kill count only at the start, after leading blanks, while phrases
  // like do it, do that and go ahead also count later on. Case is ignored. A verb inside a
  // question or a word, as in skill, is no order; getting this wrong would let a question run an
  // action.
  const Case cases[] = {
      {"kill chrome", true},        {"  Please fix the fan", true},
      {"could you go ahead", true}, {"why is my laptop slow?", false},
      {"I want to kill", false},    {"skill issue", false},
      {"ok, do it", true},          {"Empty the bin", true},
      {"terminate node", true},     {"blender render", false},
      {"yes, do that", true},       {"RUN THAT now", true},
      {"why is victim-editor so slow? should I kill it?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looks_imperative(c.text), c.expected);
  }
}

TEST(TurnKey, SourceFingerprintAndId) {
  std::string k = investigation_turn_key("trigger", "cpu_spike:foo");
  // The fixed part has 22 characters and the id adds 12, which makes 34.
  ASSERT_EQ(k.size(), std::string("trigger:cpu_spike:foo:").size() + 12);
  EXPECT_TRUE(k.starts_with("trigger:cpu_spike:foo:"));
  // An empty fingerprint is replaced by the word new, so the key keeps its three parts.
  EXPECT_TRUE(investigation_turn_key("chat", "").starts_with("chat:new:"));
  // The same input must give two different keys: the id at the end separates two turns about the
  // same problem.
  EXPECT_NE(investigation_turn_key("chat", ""), investigation_turn_key("chat", ""));
}

TEST(ProcessDetail, ReadsALiveProcessOnceAndFailsForAGoneOne) {
  Child child;
  // Just started, it may not have reached its sleep, or touched its pages
  // (resident size 0), yet: read again for a moment until it has.
  json::object rich;
  // Tries for up to two seconds, but stops at once on an error, so that the assertion after the
  // loop can print it.
  for (int i = 0; i < 200; ++i) {
    rich = read_process_detail(child.pid(), true);
    if (rich.contains("error") || (rich.at("rss").as_int64() > 0 &&
                                   rich.at("status").as_string() == "sleeping"))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(rich.contains("error")) << dump_json(rich);
  EXPECT_EQ(rich.at("name").as_string(), "sleep");
  // No CPU figure was passed, so it reads 0.0. The function doesn't measure CPU use itself; the
  // caller supplies the figure, like the 42.5 further down.
  EXPECT_EQ(rich.at("cpu").as_double(), 0.0);
  EXPECT_GT(rich.at("rss").as_int64(), 0);
  // Just started, it may not have reached its sleep yet.
  EXPECT_THAT(std::string(rich.at("status").as_string()),
              ::testing::AnyOf(::testing::StrEq("sleeping"), ::testing::StrEq("running")));
  EXPECT_TRUE(std::string(rich.at("exe").as_string()).ends_with("sleep"));
  // The arguments are those given to execl: the name sleep and the 300.
  ASSERT_EQ(rich.at("cmdline").as_array().size(), 2u);
  EXPECT_EQ(rich.at("cmdline").as_array()[1].as_string(), "300");
  EXPECT_NEAR(rich.at("create_time").as_double(), now_s(), 30.0);
  EXPECT_FALSE(rich.at("username").as_string().empty());
  // Keys in the documented order.
  std::vector<std::string> keys;
  for (const auto& kv : rich) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "name", "cpu", "rss", "status", "exe", "cmdline",
                                            "create_time", "username"}));

  // Without the rich flag the private fields stay in the object as null, so a reader finds the
  // same keys either way.
  json::object plain = read_process_detail(child.pid(), false, 42.5);
  EXPECT_TRUE(plain.at("exe").is_null());
  EXPECT_TRUE(plain.at("cmdline").is_null());
  EXPECT_TRUE(plain.at("username").is_null());
  EXPECT_EQ(plain.at("cpu").as_double(), 42.5);

  // The pid is kept, then the child is killed and also reaped by waitpid. A killed but unreaped
  // child would still exist as a zombie and might be read without an error.
  pid_t gone = child.pid();
  ::kill(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);
  json::object err = read_process_detail(gone, true);
  EXPECT_EQ(err.size(), 2u);
  EXPECT_EQ(err.at("pid").as_int64(), gone);
  EXPECT_FALSE(err.at("error").as_string().empty());
  // A pid that can't exist gives the same kind of error object, not an exception.
  EXPECT_TRUE(read_process_detail(-3, false).contains("error"));
}

// ---------------------------------------------------------------- investigations

TEST_F(IncidentsTest, TriggerCardWithSoftFixWaitsForTheCardWhenAutoFixIsOff) {
  Child child;
  // The investigation has no model here and judges from the latest sample, so the sample has to be
  // taken first.
  tick(hog_sample(now_s(), child.pid(), "sleep"));
  // The result is thrown away: this only empties the socket, so the sequence checked below begins
  // with the investigation.
  messages();
  Incident card = investigate(trigger("cpu_spike", "cpu_spike:sleep"));

  EXPECT_EQ(card.status, IncidentStatus::open);
  EXPECT_EQ(card.color, Color::red);
  EXPECT_EQ(card.summary, "sleep is using 99% CPU.");
  EXPECT_EQ(card.primary_pid.value_or(0), child.pid());
  ASSERT_EQ(card.proposed_actions.size(), 1u);
  EXPECT_EQ(card.proposed_actions[0].action_id, "set_priority");
  ASSERT_FALSE(card.messages.empty());
  EXPECT_EQ(card.messages.back().role, Role::assistant);
  // No model is no error: the reply is the rule's own, without a note.
  EXPECT_EQ(card.messages.back().content, "sleep is using 99% CPU.");
  // The running flag must be cleared at the end, or the runtime would go on reporting an
  // investigation.
  EXPECT_FALSE(rt->cards().investigating());

  auto log = boot->list_action_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].action_id, "set_priority");
  EXPECT_EQ(log[0].status, ActionStatus::need_card);
  EXPECT_EQ(log[0].detail, "Waiting for your approval");
  EXPECT_EQ(log[0].source, ActionSource::trigger);
  // The nice value is still 0, so the fix was offered and logged but not run.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, child.pid()), 0);

  // The card is announced when it is opened and again when it is done, with the log row of the
  // waiting fix in between. Positions 0 and 2 of the batch are therefore the two states of the
  // card checked next.
  EXPECT_EQ(messages(), (std::vector<std::string>{"incident", "action_log", "incident", "board"}));
  EXPECT_EQ(parse_obj(last_sent[0]).at("incident").at("status").as_string(), "investigating");
  EXPECT_EQ(parse_obj(last_sent[0]).at("incident").at("summary").as_string(), "Looking into it…");
  EXPECT_EQ(parse_obj(last_sent[2]).at("incident").at("status").as_string(), "open");
}

// A 16-core machine reads 7 % busy while one of its cores is flat out.
Sample one_core_sample(double ts, std::int64_t pid, const std::string& name, double cpu) {
  Sample s = hog_sample(ts, pid, name);
  // One core out of 16 at full load is 100 / 16 = 6.25 % of the machine, so a total of 7 fits. The
  // process figure counts in percent of one core, so it can be 100 while the total stays low.
  s.cpu = 7;
  s.processes[0].cpu = cpu;
  s.processes.push_back(ProcessSnap{.pid = 1, .name = "init", .cpu = 0.5, .rss = 1 << 20});
  return s;
}

TEST_F(IncidentsTest, OneBusyCoreOnAManyCoreMachineOpensACardThatNamesIt) {
  Child child;
  // Triggers open cards for a signed-in user, so one is remembered before the first tick.
  rt->users().remember_user(auth::AuthUser{"u1", "u1@example.com", "U"}, "tok");
  // Starting 400 seconds back leaves room for all the samples, which span just over three minutes,
  // without any timestamp in the future.
  const double t0 = now_s() - 400;
  // Looks at trigger cards only, so that cards from other sources, like the questions asked later
  // in this test, don't change the count.
  auto hog_cards = [&] {
    std::vector<Incident> out;
    for (const Incident& c : rt->store()->list_incidents())
      if (c.source == IncidentSource::trigger) out.push_back(c);
    return out;
  };
  // Three minutes less a second: nothing yet; the whole machine never read busy.
  for (int i = 0; i < 180; ++i) tick(one_core_sample(t0 + i, child.pid(), "sleep", 100));
  // 180 samples one second apart, from 0 to 179, span only 179 seconds. The next one at 180
  // completes the three minutes and opens the card.
  EXPECT_TRUE(hog_cards().empty());
  tick(one_core_sample(t0 + 180, child.pid(), "sleep", 100));
  // The tick starts the investigation as a task of its own and doesn't wait for it. This runs the
  // loop until it is done, for about two seconds at most.
  for (int i = 0; i < 200 && rt->cards().investigating(); ++i) testing::run_for(loop, 10ms);
  auto cards = hog_cards();
  ASSERT_EQ(cards.size(), 1u);
  const Incident& card = cards[0];
  EXPECT_EQ(card.trigger_kind, "core_hog");
  EXPECT_EQ(card.fingerprint, "core_hog:sleep");
  EXPECT_EQ(card.summary, "sleep has kept one core busy for 3 minutes.");
  EXPECT_EQ(card.root_cause,
            "sleep (pid " + std::to_string(child.pid()) + ") averaged 100% of one core for 3 minutes.");
  EXPECT_EQ(card.color, Color::red);  // no work hint in the name
  EXPECT_EQ(card.status, IncidentStatus::open);
  EXPECT_EQ(card.primary_pid.value_or(0), child.pid());
  ASSERT_EQ(card.proposed_actions.size(), 1u);
  EXPECT_EQ(card.proposed_actions[0].action_id, "set_priority");
  EXPECT_EQ(card.proposed_actions[0].args.at("pid").as_int64(), child.pid());

  // "What's wrong?" names it too while it runs ...
  InvestigateArgs ww;
  ww.source = "whats_wrong";
  ww.trigger_kind = "manual";
  ww.trigger_detail = "User asked what's wrong";
  // The question carries no fingerprint and no card, so the answer has to come from the samples
  // collected so far.
  Incident asked = investigate(ww);
  EXPECT_EQ(asked.summary, "sleep has kept one core busy for 3 minutes.");
  EXPECT_EQ(asked.proposed_actions.size(), 1u);
  // ... and once it is gone nothing is wrong, and nobody is named.
  for (int i = 1; i <= 3; ++i) {
    Sample quiet = one_core_sample(t0 + 180 + i, 1, "init", 0.5);
    // The helper already adds an init process, and here the first entry is init too. Removing the
    // last one leaves a single quiet process in the sample.
    quiet.processes.pop_back();
    tick(quiet);
  }
  Incident later = investigate(ww);
  EXPECT_EQ(later.summary, "Nothing looks wrong.");
  EXPECT_EQ(later.color, Color::green);
  // A green answer must not keep the former culprit: a process named here could later be muted or
  // acted on although it is gone.
  EXPECT_FALSE(later.primary_process);
  EXPECT_FALSE(later.primary_pid);
}

TEST_F(IncidentsTest, TriggerCardWithAutoFixSoftRunsTheFixAndEndsFixed) {
  Child child;
  Settings s = boot->get_settings();
  // This setting is the only difference from the first trigger test; the sample and the trigger
  // are the same. There the fix waited, here it runs.
  s.auto_fix_soft = true;
  boot->put_settings(s);
  tick(hog_sample(now_s(), child.pid(), "sleep"));
  Incident card = investigate(trigger("cpu_spike", "cpu_spike:sleep"));
  EXPECT_EQ(card.status, IncidentStatus::fixed);
  EXPECT_EQ(card.color, Color::green);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, child.pid()), 10);
  auto log = boot->list_action_log();
  // One row only: the fix goes straight to ok, without an earlier row for a waiting approval.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, ActionStatus::ok);
}

TEST_F(IncidentsTest, HeartbeatGreenDiagnosisWithAFixEndsResolvedAndStillTriesTheFix) {
  script_model([] {
    Diagnosis d;
    d.summary = "All fine, but the bin is big";
    d.root_cause = "bin";
    // Green means nothing is wrong, yet a fix is attached. The test pins down which of the two
    // decides the state of the card.
    d.severity = Color::green;
    d.proposed_actions = {ProposedAction{.action_id = "empty_recycle_bin"}};
    return AgentOutput{.reply = "ok", .diagnosis = d};
  });
  InvestigateArgs a;
  a.source = "heartbeat";
  a.trigger_kind = "heartbeat";
  a.trigger_detail = "Periodic health check";
  a.fingerprint = "heartbeat";
  Incident card = body(a);
  // The severity decides: a green heartbeat closes its own card. The fix still goes through the
  // consent rules and leaves a need_card row, as the log shows below.
  EXPECT_EQ(card.status, IncidentStatus::resolved);
  EXPECT_EQ(card.color, Color::green);
  auto log = boot->list_action_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].action_id, "empty_recycle_bin");
  EXPECT_EQ(log[0].status, ActionStatus::need_card);
}

TEST_F(IncidentsTest, AHeartbeatNamingAnOpenCardsProcessLeavesThatCardToStandForIt) {
  // Captured by reference in the answer, so changing it later makes the same model name another
  // process.
  std::int64_t named = 4242;
  script_model([&] {
    Diagnosis d{.summary = "python3 has kept one core busy for 3 minutes.", .severity = Color::yellow,
                .root_cause = "python3 averaged 100% of one core."};
    d.proposed_actions = {ProposedAction{.action_id = "clear_temp"}};
    d.primary_process = "python3";
    d.primary_pid = named;
    return AgentOutput{.reply = "ok", .diagnosis = d};
  });
  InvestigateArgs hb;
  hb.source = "heartbeat";
  hb.trigger_kind = "heartbeat";
  hb.trigger_detail = "Periodic health check";
  hb.fingerprint = "heartbeat";

  // The first card comes from a trigger and stays open, which gives the heartbeat below something
  // to compare its finding with.
  Incident first = body(trigger("core_hog", "core_hog:python3"));
  ASSERT_EQ(first.status, IncidentStatus::open);
  // Taken after the first card has logged its fix. An equal count later shows that the heartbeat
  // didn't try the fix again.
  const std::size_t runs = boot->list_action_log().size();
  // The same process again: no second card, and its fix is not tried twice.
  Incident again = body(hb);
  EXPECT_EQ(again.status, IncidentStatus::resolved);
  ASSERT_EQ(boot->open_incidents().size(), 1u);
  EXPECT_EQ(boot->open_incidents()[0].id, first.id);
  EXPECT_EQ(boot->list_action_log().size(), runs);
  // Another process is a card of its own.
  named = 4343;
  // The name is still python3 and only the pid has changed from 4242 to 4343. That is enough to
  // count as another process, so a second card stays open.
  EXPECT_EQ(body(hb).status, IncidentStatus::open);
  EXPECT_EQ(boot->open_incidents().size(), 2u);
}

TEST_F(IncidentsTest, AReplyWithoutDiagnosisLeavesTheCardInvestigating) {
  script_model([] { return AgentOutput{.reply = "I looked around."}; });
  Incident card = body(trigger("cpu_spike", "cpu_spike:x"));
  // Without a diagnosis there is nothing to judge by, so status and summary keep the values the
  // card was opened with. The reply is still stored as a message.
  EXPECT_EQ(card.status, IncidentStatus::investigating);
  EXPECT_EQ(card.summary, "Looking into it…");
  ASSERT_EQ(card.messages.size(), 1u);
  EXPECT_EQ(card.messages[0].content, "I looked around.");
  // The card says investigating, but the runtime is no longer busy; the two states are separate.
  EXPECT_FALSE(rt->cards().investigating());
}

TEST_F(IncidentsTest, ProposalsAttachedDuringTheRunAreReplacedByTheDiagnosis) {
  script_model([this] {
    // The agent's propose tool attaches to the stored card meanwhile.
    auto open = boot->open_incidents();
    // The answer runs in the middle of the investigation, when the card must already be stored:
    // at(0) throws if there is none.
    rt->cards().attach_proposal(rt->current_scope(), open.at(0).id, ProposedAction{.action_id = "clear_temp"});
    EXPECT_EQ(boot->get_incident(open.at(0).id)->proposed_actions.size(), 1u);
    // This diagnosis proposes nothing, and its empty list replaces the proposal attached a moment
    // ago. A merge of the two lists would leave clear_temp on the card.
    Diagnosis d{.summary = "s", .severity = Color::yellow, .root_cause = "r"};
    return AgentOutput{.diagnosis = d};
  });
  Incident card = body(trigger("cpu_spike", "cpu_spike:x"));
  EXPECT_TRUE(card.proposed_actions.empty());
  EXPECT_EQ(card.status, IncidentStatus::open);
}

TEST_F(IncidentsTest, CreditErrorsEndTheRunButTheFinallyPartStillRuns) {
  script_model([]() -> AgentOutput { throw billing::OutOfCredits(); });
  messages();
  EXPECT_THROW(body(trigger("cpu_spike", "cpu_spike:x")), billing::OutOfCredits);
  // The exception skipped the drain inside the helper, so it is made up for here before the
  // messages are read.
  testing::drain(loop);
  EXPECT_FALSE(rt->cards().investigating());
  auto open = boot->open_incidents();
  ASSERT_EQ(open.size(), 1u);
  // The card stays in the store as investigating, because the run ended before a diagnosis could
  // set another state.
  EXPECT_EQ(open[0].status, IncidentStatus::investigating);
  EXPECT_EQ(messages(), (std::vector<std::string>{"incident", "incident", "board"}));
}

TEST_F(IncidentsTest, UnattendedInvestigationsSwallowBillingFailuresOnly) {
  int calls = 0;
  std::exception_ptr next;
  // The entry point is replaced, so only the wrapper around it is tested: what it lets through and
  // what it holds back.
  rt->cards().set_investigate_entry([&](InvestigateArgs) -> asio::awaitable<Incident> {
    ++calls;
    std::rethrow_exception(next);
    // Not reached, but the co_return makes the lambda a coroutine. Its exception is therefore
    // raised when the task is awaited, as with a real investigation.
    co_return Incident{};
  });
  for (auto e : {std::make_exception_ptr(billing::BillingDown()),
                 std::make_exception_ptr(billing::OutOfCredits()),
                 std::make_exception_ptr(std::runtime_error("other"))}) {
    next = e;
    // None escapes the task (the last is logged).
    EXPECT_NO_THROW(testing::run_on(loop, rt->cards().unattended_investigate(trigger("k", "f"))));
  }
  // Shows that the entry ran for each of the three errors. Without this count, a wrapper that did
  // nothing would pass as well.
  EXPECT_EQ(calls, 3);
}

TEST_F(IncidentsTest, ChatOrderOnACardRunsTheQuitAndMarksTheCardFixed) {
  Child child;
  tick(hog_sample(now_s(), child.pid(), "sleep"));
  Incident first = investigate(trigger("cpu_spike", "cpu_spike:sleep"));
  InvestigateArgs a;
  a.source = "chat";
  a.trigger_kind = "chat";
  a.trigger_detail = "kill sleep";
  a.user_message = "kill sleep";
  // The fingerprint and the card of the first investigation are passed along, so the order is
  // carried out on that card and no new one is opened; the ids are compared below.
  a.fingerprint = first.fingerprint;
  a.incident = first;
  // The flag is computed from the text and then asserted, because without it the quit would wait
  // for approval instead of running.
  a.chat_imperative = vexmoor::looks_imperative("kill sleep");
  ASSERT_TRUE(a.chat_imperative);
  Incident card = investigate(a);
  EXPECT_EQ(card.id, first.id);
  EXPECT_EQ(card.status, IncidentStatus::fixed);
  EXPECT_EQ(card.summary, "Quit sleep as asked.");
  int status = 0;
  // With WNOHANG, waitpid returns the pid only if the child has really ended, and 0 while it still
  // runs. So this checks the process and not just the reported status.
  EXPECT_EQ(::waitpid(child.pid(), &status, WNOHANG), child.pid());
  auto log = boot->list_action_log();
  // The older row is the set_priority fix the trigger left waiting, the newer one the quit.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].action_id, "quit_process");
  EXPECT_EQ(log[0].status, ActionStatus::ok);
  EXPECT_EQ(log[0].source, ActionSource::chat);
}

TEST_F(IncidentsTest, ADeepChatOrderLeavesAPendingApproval) {
  InvestigateArgs a;
  a.source = "chat";
  a.trigger_kind = "chat";
  a.trigger_detail = "pause windows update";
  a.user_message = a.trigger_detail;
  a.fingerprint = "chat:pause-windows-update";
  // Even a clear order isn't enough for a deep action: it yields a token and a pending approval,
  // while the quit in the test above ran directly.
  a.chat_imperative = true;
  Incident card = investigate(a);
  auto typed = rt->confirms().pending();
  ASSERT_TRUE(typed);
  // Kept in a local variable because the pointer taken next refers into it.
  json::object pending_json = typed->to_json();
  const json::object* pending = &pending_json;
  EXPECT_EQ(pending->at("status").as_string(), "need_deep");
  EXPECT_EQ(pending->at("token").as_string().size(), 22u);
  // The card mustn't be marked fixed while nothing has been run yet.
  EXPECT_EQ(card.status, IncidentStatus::open);
}

// ---------------------------------------------------------------- card answers

TEST_F(IncidentsTest, FineOnACardWithFixesNamesTheFirstFixAndSilencesNothingByIt) {
  Incident c;
  c.id = "c1";
  c.fingerprint = "cpu_spike:hog";
  c.summary = "hog is busy";
  c.status = IncidentStatus::open;
  // With a fix on the card, the rule is named after that fix, not after the trigger.
  c.proposed_actions = {ProposedAction{.action_id = "set_priority"}};
  boot->create_incident(c);
  auto out = rt->cards().mark_fine(rt->current_scope(), "c1");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, IncidentStatus::fine);
  EXPECT_EQ(out->color, Color::green);
  EXPECT_TRUE(out->question_answered);
  auto rules = boot->list_rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].pattern, "set_priority");
  EXPECT_EQ(rules[0].note, "hog is busy");
  // The pattern set_priority doesn't match the fingerprint cpu_spike:hog, so the same trigger may
  // open a card again.
  EXPECT_FALSE(is_silenced("cpu_spike:hog", rules, {}, now_s()));
  EXPECT_EQ(messages(), (std::vector<std::string>{"incident", "board"}));
  EXPECT_FALSE(rt->cards().mark_fine(rt->current_scope(), "nope"));
}

TEST_F(IncidentsTest, FineOnAProcessCardSilencesItsTrigger) {
  Incident c;
  c.id = "c2";
  // Kind and process together form the pattern. The name is lowered, so HogApp becomes
  // cpu_sustain:hogapp and matches the fingerprint of the trigger.
  c.trigger_kind = "cpu_sustain";
  c.fingerprint = "cpu_sustain:hogapp";
  c.primary_process = "HogApp";
  c.status = IncidentStatus::open;
  boot->create_incident(c);
  ASSERT_TRUE(rt->cards().mark_fine(rt->current_scope(), "c2"));
  auto rules = boot->list_rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].pattern, "cpu_sustain:hogapp");
  EXPECT_EQ(rules[0].note, "That's fine");
  EXPECT_EQ(is_silenced("cpu_sustain:hogapp", rules, {}, now_s()).value_or(""), "fine");
}

TEST_F(IncidentsTest, FineOnAWhatsWrongCardWithoutTextMakesTheRuleFine) {
  Incident c;
  c.id = "c3";
  // A generic fingerprint, no process and no text leave nothing to name, so the rule falls back to
  // the word fine.
  c.fingerprint = "manual";
  c.status = IncidentStatus::open;
  boot->create_incident(c);
  ASSERT_TRUE(rt->cards().mark_fine(rt->current_scope(), "c3"));
  EXPECT_EQ(boot->list_rules().at(0).pattern, "fine");
}

TEST_F(IncidentsTest, BusyWithoutFingerprintOrProcessMutesEverythingUntilItEnds) {
  Settings s = boot->get_settings();
  // Half an hour is 1800 seconds, the span expected of the mute below.
  s.busy_mute_hours = 0.5;
  boot->put_settings(s);
  Incident c;
  c.id = "c4";
  c.fingerprint = "";
  c.summary = "";
  c.status = IncidentStatus::open;
  boot->create_incident(c);
  // Read before the answer is given, so the end of the mute can be compared with a known start;
  // the tolerance covers the time in between.
  double before = now_s();
  auto out = rt->cards().mark_busy(rt->current_scope(), "c4");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, IncidentStatus::busy);
  EXPECT_TRUE(out->question_answered);
  auto mutes = boot->active_mutes(before);
  ASSERT_EQ(mutes.size(), 1u);
  EXPECT_EQ(mutes[0].pattern, "*");
  EXPECT_EQ(mutes[0].note, "I'm busy");
  EXPECT_NEAR(mutes[0].until_ts, before + 1800.0, 5.0);
  EXPECT_EQ(messages(), (std::vector<std::string>{"incident", "board"}));

  // No trigger opens a card while it lasts, even for a signed-in user.
  rt->users().remember_user(auth::AuthUser{"u1", "u1@example.com", "U"}, "tok");
  int started = 0;
  // Replacing the entry turns each investigation into a counter step, so the test can see that
  // none was even started.
  rt->cards().set_investigate_entry([&](InvestigateArgs) -> asio::awaitable<Incident> {
    ++started;
    co_return Incident{};
  });
  Sample hung = hog_sample(now_s(), 777, "frozen");
  // A hung process would normally be reason enough for a card, so zero investigations show that
  // the mute held it back.
  hung.hung_pids = {777};
  tick(hung);
  EXPECT_EQ(started, 0);
  EXPECT_FALSE(rt->cards().mark_busy(rt->current_scope(), "nope"));
}

// Busy mutes the problem the card names: its fingerprint first, but a
// What's-wrong card's ("manual") is no trigger's, so there its process. The
// mute silences that process's triggers only, and the undo takes it back.
TEST_F(IncidentsTest, BusyMutesTheProblemTheCardNames) {
  struct Case {
    std::string fingerprint, process, pattern, silenced, spared;
  };
  // In the first row the fingerprint is the pattern. In the second, Python3 is lowered to python3,
  // and that bare name silences core_hog:python3 while core_hog:node stays audible.
  for (const Case& k : {Case{"hung:frozen", "frozen", "hung:frozen", "hung:frozen", "hung:other"},
                        Case{"manual", "Python3", "python3", "core_hog:python3", "core_hog:node"}}) {
    SCOPED_TRACE(k.fingerprint);
    Incident c;
    c.id = "c5-" + k.pattern;
    c.fingerprint = k.fingerprint;
    c.primary_process = k.process;
    c.summary = k.process + " is not responding.";
    c.status = IncidentStatus::open;
    boot->create_incident(c);
    ASSERT_TRUE(rt->cards().mark_busy(rt->current_scope(), c.id));
    auto mutes = boot->active_mutes(now_s());
    // Exactly one in each round: the undo at the end of the first round has removed that round's
    // mute.
    ASSERT_EQ(mutes.size(), 1u);
    EXPECT_EQ(mutes[0].pattern, k.pattern);
    EXPECT_EQ(mutes[0].note, c.summary);
    // The settings are untouched here, so this is the default span: two hours, 7200 seconds.
    EXPECT_NEAR(mutes[0].until_ts, now_s() + 7200.0, 5.0);
    EXPECT_EQ(is_silenced(k.silenced, {}, mutes, now_s()).value_or(""), "busy");
    EXPECT_FALSE(is_silenced(k.spared, {}, mutes, now_s()));
    auto back = rt->cards().undo_answer(rt->current_scope(), c.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, IncidentStatus::open);
    // The undo also reopens the question, so the user can give another answer to the same card.
    EXPECT_FALSE(back->question_answered);
    EXPECT_TRUE(boot->active_mutes(now_s()).empty());
  }
  EXPECT_EQ(silence_subject("python3"), "anything about \u201Cpython3\u201D");
  EXPECT_EQ(silence_subject("hung:frozen"), "frozen not responding");
}

TEST_F(IncidentsTest, DiscussingTheFixTwiceAddsOneBrief) {
  Incident c;
  c.id = "c6";
  c.summary = "sleep is using 99% CPU.";
  c.status = IncidentStatus::open;
  c.proposed_actions = {ProposedAction{.action_id = "set_priority", .args = {{"pid", 1234}}}};
  boot->create_incident(c);
  json::object first = rt->cards().open_fix_chat(rt->current_scope(), "c6");
  EXPECT_EQ(first.at("status").as_string(), "discuss");
  EXPECT_EQ(messages(), (std::vector<std::string>{"incident", "board"}));
  json::object second = rt->cards().open_fix_chat(rt->current_scope(), "c6");
  EXPECT_EQ(second.at("status").as_string(), "discuss");
  // The second call finds the brief already there: it gives the same status but neither adds
  // messages nor announces the card again.
  EXPECT_TRUE(messages().empty());
  auto stored = boot->get_incident("c6");
  // One exchange only: the user's line and the brief that answers it. A second brief would make it
  // more than two.
  ASSERT_EQ(stored->messages.size(), 2u);
  EXPECT_EQ(stored->messages[0].content, "Fix this");
  EXPECT_TRUE(stored->messages[1].content.starts_with("Here's the problem"));
  json::object missing = rt->cards().open_fix_chat(rt->current_scope(), "nope");
  EXPECT_EQ(missing.at("status").as_string(), "error");
  EXPECT_EQ(missing.at("detail").as_string(), "Unknown incident");
}

TEST_F(IncidentsTest, RunningACardWithoutFixesSaysSo) {
  Incident c;
  c.id = "c7";
  c.status = IncidentStatus::open;
  boot->create_incident(c);
  json::object out = fix("c7");
  EXPECT_EQ(out.at("status").as_string(), "error");
  EXPECT_TRUE(out.at("results").as_array().empty());
  // Even with nothing to run, the request and its answer are stored in the card's chat, so the
  // user sees why nothing happened. An unknown card, as in the last line, has no chat and returns
  // only the error.
  auto stored = boot->get_incident("c7");
  ASSERT_EQ(stored->messages.size(), 2u);
  EXPECT_EQ(stored->messages[0].content, "Run this fix");
  EXPECT_EQ(stored->messages[1].content,
            "There's no proposed fix to run yet. Tell me what you want to try.");
  // The question counts as answered while the card stays open, because the problem itself hasn't
  // been solved.
  EXPECT_TRUE(stored->question_answered);
  EXPECT_EQ(stored->status, IncidentStatus::open);
  EXPECT_EQ(fix("nope").at("detail").as_string(), "Unknown incident");
}

TEST_F(IncidentsTest, RunningACardsFixesLowersTheRealProcessAndMarksItFixed) {
  Child child;
  Incident c;
  c.id = "c8";
  c.status = IncidentStatus::open;
  c.color = Color::red;
  // The proposal has only a pid, so the process name can come from the card.
  c.primary_process = "sleep";
  c.primary_pid = child.pid();
  c.proposed_actions = {
      ProposedAction{.action_id = "set_priority", .args = {{"pid", child.pid()}}}};
  boot->create_incident(c);
  // On the event loop, as the route runs it.
  json::object out = fix("c8");
  EXPECT_EQ(out.at("status").as_string(), "ok") << dump_json(out);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, child.pid()), 10);
  EXPECT_EQ(out.at("incident").at("status").as_string(), "fixed");
  EXPECT_EQ(boot->get_incident("c8")->color, Color::green);
  auto log = boot->list_action_log();
  // One row, with card_fix as its source: pressing the button is the approval for a soft fix, so
  // no waiting row comes first.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].source, ActionSource::card_fix);
  // The terminal pane shows the run twice (running, then its result).
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"agent", "agent", "action_log", "incident", "board"}));
}

TEST_F(IncidentsTest, RunningADeepCardFixWaitsForTheSecondConfirmation) {
  Incident c;
  c.id = "c9";
  c.status = IncidentStatus::open;
  // A deep fix comes first and a soft one second, to see how a mixed list is reported.
  c.proposed_actions = {
      ProposedAction{.action_id = "stop_service", .args = {{"service", "Spooler"}}},
      ProposedAction{.action_id = "clear_temp"}};
  boot->create_incident(c);
  // TEMP points into the test's own directory before the fixes start, so that clear_temp can't
  // reach the real temporary files. It is unset again before the checks.
  vexmoor::platform::set_env("TEMP", (dir / "temp").c_str());
  fs::create_directories(dir / "temp");
  json::object out = fix("c9");
  vexmoor::platform::unset_env("TEMP");
  // The waiting approval decides the overall status, whatever became of the second fix. Both still
  // have an entry in results, so the first one doesn't end the list.
  EXPECT_EQ(out.at("status").as_string(), "need_deep");
  ASSERT_EQ(out.at("results").as_array().size(), 2u);
  EXPECT_EQ(out.at("pending").at("token").as_string().size(), 22u);
  EXPECT_EQ(rt->confirms().pending()->to_json().at("token"), out.at("pending").at("token"));
  // Only the card is announced while the approval waits.
  auto types = messages();
  EXPECT_EQ(types.back(), "incident");
  EXPECT_EQ(std::count(types.begin(), types.end(), "board"), 0);
  EXPECT_NE(boot->get_incident("c9")->status, IncidentStatus::fixed);
}

TEST_F(IncidentsTest, AttachProposalAppendsQuietly) {
  Incident c;
  c.id = "c10";
  boot->create_incident(c);
  rt->cards().attach_proposal(rt->current_scope(), "c10", ProposedAction{.action_id = "clear_temp"});
  // An unknown card id is ignored: no exception, and no new card or message either.
  rt->cards().attach_proposal(rt->current_scope(), "missing", ProposedAction{.action_id = "clear_temp"});
  EXPECT_EQ(boot->get_incident("c10")->proposed_actions.size(), 1u);
  EXPECT_TRUE(messages().empty());
}

TEST_F(IncidentsTest, ProcessDetailTakesTheCpuFigureOfTheLatestSample) {
  Child child;
  // No sample has been taken yet, so there is no figure for this process and the detail falls back
  // to 0.0.
  EXPECT_EQ(rt->cards().process_detail(rt->current_scope(), child.pid()).at("cpu").as_double(), 0.0);
  tick(hog_sample(now_s(), child.pid(), "sleep"));
  json::object d = rt->cards().process_detail(rt->current_scope(), child.pid());
  EXPECT_EQ(d.at("cpu").as_double(), 99.0);
  EXPECT_FALSE(d.at("exe").is_null());
  Settings s = boot->get_settings();
  // The setting is read at the time of the call, so the next request already leaves out the path.
  // It comes back as null, as with the plain form of read_process_detail.
  s.rich_snapshot = false;
  boot->put_settings(s);
  EXPECT_TRUE(rt->cards().process_detail(rt->current_scope(), child.pid()).at("exe").is_null());
}

}  // namespace
}  // namespace vexmoor
