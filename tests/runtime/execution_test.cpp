// Fix execution under the consent rules, confirm tokens and the desk-turn
// delivery of actions, on a real database, real processes and real host
// commands.
#include "vexmoor/runtime/execution.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/runtime_harness.hpp"
#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/memory.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor {
namespace {

namespace fs = std::filesystem;
using testing::now_s;
using testing::parse_obj;
using testing::MemorySocket;
using namespace std::chrono_literals;


// A missing key and a value of another type both come back as an empty string, so a wrong reply
// fails a comparison instead of throwing. An expected empty string therefore can't tell a real
// empty value from an absent one.
std::string str(const json::object& o, std::string_view k) {
  auto it = o.find(k);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

// The line goes into args unchanged, so a test can also pass one made of blanks. Risk is preset to
// deep, which makes the result depend on the source and the desk switches.
ProposedAction command(std::string line) {
  return ProposedAction{
      .action_id = "run_command", .args = {{"command", line}}, .risk = Risk::deep};
}

// Tests prepare state through the store (boot), act through the runtime (rt), then read the
// result, the action log and the messages collected by the socket. Each check of stored state
// re-reads it, because a session object fetched earlier doesn't follow later changes.
class ExecutionTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override { start_runtime("vexmoor-exec"); }
  // try_execute on the event loop, as investigations and desk tools call it.
  json::object run(const ProposedAction& a, TryExecuteArgs args) {
    // run_on finishes the coroutine before returning its value. The drain after it lets work
    // queued on the loop run too, so messages caused by the call are there when the test reads the
    // socket.
    json::object out = testing::run_on(loop, rt->try_execute(a, args)).to_json();
    testing::drain(loop);
    return out;
  }
  void desk_switches(bool auto_accept, bool admin) {
    // The stored session is read, changed and saved whole, so chat messages and lessons survive.
    // Both switches are written on each call: passing false for admin also takes back an earlier
    // grant.
    AgentSession s = boot->get_agent_session();
    s.auto_accept = auto_accept;
    s.admin_granted = admin;
    boot->save_agent_session(s);
  }
  // Gives the message types in sending order and then empties the socket, so the next call reports
  // only newer messages. Draining first picks up messages still queued on the loop.
  std::vector<std::string> types() {
    testing::drain(loop);
    std::vector<std::string> t;
    for (const auto& m : sock->sent) t.push_back(str(parse_obj(m), "type"));
    sock->sent.clear();
    return t;
  }
  static TryExecuteArgs from(std::string source, bool imperative = false,
                             std::optional<std::string> card = std::nullopt) {
    TryExecuteArgs a;
    // value() throws when the word maps to no source, so a misspelt word fails the test rather
    // than running it under some default source with other consent rules.
    a.source = actions::source_from_word(source).value();
    a.chat_imperative = imperative;
    a.incident_id = std::move(card);
    return a;
  }

};

// ---------------------------------------------------------------- pure pieces

TEST(ConfirmToken, TwentyTwoUrlSafeCharactersFromSixteenRandomBytes) {
  // Sixteen bytes are 128 bits; at six bits a character that takes 21.33, so 22 characters without
  // padding. The set drops duplicates, so its size equals the number of rounds only if no token
  // came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string t = make_confirm_token();
    ASSERT_EQ(t.size(), 22u);
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold. The dash and underscore are the two extra characters of the URL-safe alphabet.
    for (char c : t)
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(ConfirmView, WordingByKind) {
  struct Case {
    const char* id;
    bool admin;
    std::string title;
    bool admin_text;
  };
  // The admin flag decides the wording before the action does: run_command has its own question
  // without the flag, but shares one title and one description with pause_windows_update once the
  // flag is set.
  const Case cases[] = {
      {"stop_service", false, "Stop a named service", false},
      {"run_command", false, "Ready to run this command?", false},
      {"run_command", true, "This needs administrator permission", true},
      {"pause_windows_update", true, "This needs administrator permission", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.admin ? " admin" : ""));
    const auto* spec = actions::get_action(c.id);
    ASSERT_TRUE(spec);
    // The service argument is given even to actions that don't use it, since the view is expected
    // to echo args as they are. The comparison of args further down checks exactly that.
    ProposedAction a{.action_id = c.id, .args = {{"service", "Spooler"}}};
    if (c.admin) a.args["elevated"] = true;
    json::object v = _confirm_view(a, *spec, c.admin);
    std::vector<std::string> keys;
    // boost::json objects keep insertion order, so comparing a vector of keys fixes the order of
    // the fields as well as their names. A new or reordered field in the view breaks this check.
    for (const auto& kv : v) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "risk", "undo_hint", "description",
                                              "args", "confirm_label"}));
    EXPECT_EQ(str(v, "id"), c.id);
    EXPECT_EQ(str(v, "title"), c.title);
    EXPECT_EQ(str(v, "risk"), "deep");
    EXPECT_EQ(str(v, "undo_hint"), spec->undo_hint);
    EXPECT_EQ(str(v, "confirm_label"), "Looks Good 👍");
    EXPECT_EQ(v.at("args").as_object(), a.args);
    // Only the description switches here; undo_hint still comes from the action's spec in the
    // admin rows too, as checked above.
    if (c.admin_text)
      EXPECT_EQ(str(v, "description"),
                "Turn on Grant Admin Permission in the composer. The system may still ask for "
                "the administrator password. Cancelling that prompt cancels.");
    else
      EXPECT_EQ(str(v, "description"), spec->description);
  }
}

// Builds a chat of two assistant messages. The older one holds an open clear_temp card with token
// tok-old, the newer one holds the given blocks. The old card is there so a lookup has to choose
// between two messages, and it stays open unless a test changes it.
AgentSession session_with_cards(std::vector<ChatBlock> blocks) {
  AgentSession s;
  s.incident_id = "card-1";
  ChatMessage older;
  older.role = Role::assistant;
  ChatBlock old_block;
  old_block.kind = BlockKind::hitl;
  old_block.status = "open";
  old_block.token = "tok-old";
  old_block.action = json::object{{"id", "clear_temp"}, {"args", json::object{}}};
  older.blocks.push_back(old_block);
  s.messages.push_back(older);
  ChatMessage newer;
  newer.role = Role::assistant;
  newer.blocks = std::move(blocks);
  s.messages.push_back(newer);
  return s;
}

// The action is stored as the loose JSON of a chat block, not as a ProposedAction. Tests can leave
// out id, risk or args, or give them wrong types, to see how the rebuild copes.
ChatBlock hitl(std::string status, std::string token, json::object action) {
  ChatBlock b;
  b.kind = BlockKind::hitl;
  b.status = std::move(status);
  b.token = std::move(token);
  b.action = std::move(action);
  return b;
}

TEST(OpenApprovalCards, RebuildThePayloadAndThePendingApproval) {
  // One card for each way a lookup can go: already resolved, complete, malformed risk and args,
  // and open but without an action id. The last can't be rebuilt because nothing says what to run.
  AgentSession s = session_with_cards({
      hitl("resolved", "tok-a", {{"id", "stop_service"}}),
      hitl("open", "tok-b", {{"id", "quit_process"}, {"risk", "quit"}, {"args", {{"pid", 5}}}}),
      hitl("open", "tok-c", {{"id", "run_command"}, {"risk", "odd"}, {"args", "not a map"}}),
      hitl("open", "tok-d", {{"id", ""}}),
  });
  // The clock is a parameter, so the expiry can be compared exactly: a rebuilt payload lives 300
  // seconds from now, 1000 + 300 = 1300.
  double now = 1000.0;
  auto b = hitl_payload(s, "tok-b", now);
  ASSERT_TRUE(b);
  const ProposedAction& item = b->item;
  EXPECT_EQ(item.action_id, "quit_process");
  EXPECT_EQ(item.risk, Risk::quit);
  // This fixed reason marks a payload rebuilt from a card. The token tests below rely on it to
  // tell a rebuilt payload from a stored one.
  EXPECT_EQ(item.reason, "hitl recover");
  EXPECT_EQ(item.args.at("pid").as_int64(), 5);
  // The block carries no incident id, so the rebuilt payload takes the one of the session.
  EXPECT_EQ(b->incident_id.value_or(""), "card-1");
  EXPECT_EQ(b->expires, 1300.0);

  auto c = hitl_payload(s, "tok-c", now);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->item.risk, Risk::deep);  // unknown risk words read as deep
  EXPECT_TRUE(c->item.args.empty());
  EXPECT_FALSE(hitl_payload(s, "tok-a", now));  // not open
  EXPECT_FALSE(hitl_payload(s, "tok-d", now));  // no action id
  EXPECT_FALSE(hitl_payload(s, "", now));
  EXPECT_FALSE(hitl_payload(s, "tok-unknown", now));

  // tok-old, tok-b and tok-c are all open and usable. Expecting tok-b means the newest message is
  // searched before older ones, and the first usable card within it wins.
  auto pending = _pending_from_open_hitl(s);
  ASSERT_TRUE(pending);
  EXPECT_EQ(str(*pending, "status"), "need_deep");
  EXPECT_EQ(str(*pending, "token"), "tok-b");
  EXPECT_EQ(pending->size(), 3u);

  // The card says nothing about its status; the elevated argument alone turns the pending approval
  // from need_deep into need_admin.
  AgentSession admin = session_with_cards(
      {hitl("open", "tok-e", {{"id", "stop_service"}, {"args", {{"elevated", true}}}})});
  EXPECT_EQ(str(*_pending_from_open_hitl(admin), "status"), "need_admin");
  AgentSession none = session_with_cards({});
  // An empty list of blocks still leaves tok-old open in the older message, so it has to be closed
  // by hand before the session has no open card at all.
  none.messages[0].blocks[0].status = "cancelled";
  EXPECT_FALSE(_pending_from_open_hitl(none));
}

TEST(ProcessName, FilledFromTheCardOnlyWhenTheActionNamesNone) {
  Incident card;
  card.primary_process = "sleep";
  // The action has a pid but no name, which is the case the card may complete. Without a card, as
  // in the nullptr call below, it must come back without a name.
  ProposedAction bare{.action_id = "quit_process", .args = {{"pid", 4}}};
  EXPECT_EQ(_with_card_identity(bare, &card).args.at("name").as_string(), "sleep");
  EXPECT_FALSE(_with_card_identity(bare, nullptr).args.contains("name"));
  // An action that names a service instead of a process stays as it is, even with a card at hand
  // that knows a process.
  ProposedAction named{.action_id = "stop_service", .args = {{"service", "Spooler"}}};
  EXPECT_FALSE(_with_card_identity(named, &card).args.contains("name"));
  // An empty process name counts as none. Otherwise the action would gain an empty name, which is
  // worse than a missing one for anything that compares names.
  card.primary_process = "";
  EXPECT_FALSE(_with_card_identity(bare, &card).args.contains("name"));
}

TEST(ProcessName, AnOrderNamingOnlyTheCardsPidTakesTheCardsStartTime) {
  Incident card;
  card.primary_process = "sleep";
  // The first proposal belongs to another process (pid 9, start time 3.0). A lookup that simply
  // took the first proposal would return 3.0 instead of the 7.5 that belongs to pid 4.
  card.proposed_actions = {
      ProposedAction{.action_id = "set_priority", .args = {{"pid", 9}, {"name", "vim"}, {"create_time", 3.0}}},
      ProposedAction{.action_id = "quit_process", .args = {{"pid", 4}, {"name", "sleep"}, {"create_time", 7.5}}}};
  // JSON null marks a missing create_time, so one column can hold both a number and its absence.
  const json::value none = nullptr;
  // A pid can be reused, so the start time ties an order to one particular process. It is copied
  // only if the order doesn't contradict the card: pid 4 gives 7.5, pid 4 named top gives nothing,
  // pid 5 gives nothing, and a create_time of 1.0 already in the order is kept.
  struct Case {
    const char* what;
    json::object args;
    json::value want;
  } cases[] = {
      {"pid only", {{"pid", 4}}, 7.5},
      {"same name", {{"pid", 4}, {"name", "sleep"}}, 7.5},
      {"another name", {{"pid", 4}, {"name", "top"}}, none},
      {"another pid", {{"pid", 5}}, none},
      {"its own", {{"pid", 4}, {"create_time", 1.0}}, 1.0},
  };
  for (const Case& k : cases) {
    const ProposedAction got =
        _with_card_identity(ProposedAction{.action_id = "quit_process", .args = k.args}, &card);
    const json::value* t = got.args.if_contains("create_time");
    EXPECT_EQ(t ? *t : none, k.want) << k.what;
  }
}

// ---------------------------------------------------------------- try_execute

TEST_F(ExecutionTest, ConsentOutcomesAreLoggedOncePerAttempt) {
  struct Case {
    const char* name;
    ProposedAction action;
    std::string source;
    bool imperative;
    std::string status, detail, log_status, log_detail;
  };
  // The blank command comes from confirm, the source of an approved action, and is still denied:
  // approval doesn't lift the policy. In the need_card rows the caller gets an instruction, while
  // the log gets a neutral waiting text.
  std::vector<Case> cases{
      {"unknown action", ProposedAction{.action_id = "format_disk"}, "chat", true, "denied",
       "Unknown action", "denied", "unknown action"},
      {"blank command", command("   "), "confirm", true, "denied", "Blocked by policy", "denied",
       "Blocked by policy"},
      {"soft from a trigger", ProposedAction{.action_id = "clear_temp"}, "trigger", false,
       "need_card", "Press Run the fix on the card.", "need_card", "Waiting for your approval"},
      {"chat without an order", ProposedAction{.action_id = "clear_temp"}, "chat", false,
       "need_card", "Press Run the fix on the card.", "need_card", "Waiting for your approval"},
      {"what's wrong", ProposedAction{.action_id = "set_priority"}, "whats_wrong", false,
       "need_card", "Press Run the fix on the card.", "need_card", "Waiting for your approval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The high limit keeps the list from being cut short, so comparing sizes before and after
    // shows that exactly one row was added by this attempt.
    std::size_t before = boot->list_action_log(1000).size();
    json::object r = run(c.action, from(c.source, c.imperative));
    EXPECT_EQ(str(r, "status"), c.status);
    EXPECT_EQ(str(r, "detail"), c.detail);
    auto log = boot->list_action_log(1000);
    ASSERT_EQ(log.size(), before + 1);
    // The list is newest first, so index 0 is the row of the attempt just made. Its id must match
    // the log_id handed to the caller.
    EXPECT_EQ(word(log[0].status), c.log_status);
    EXPECT_EQ(log[0].detail, c.log_detail);
    EXPECT_EQ(log[0].id, str(r, "log_id"));
    EXPECT_EQ(word(log[0].source), c.source);
  }
  // Each row was announced (on the loop), nothing else ran.
  auto t = types();
  EXPECT_EQ(std::count(t.begin(), t.end(), "action_log"), 5);
  EXPECT_EQ(std::count(t.begin(), t.end(), "agent"), 0);
}

TEST_F(ExecutionTest, DeepDeskActionWaitsForTheSecondConfirmUnlessAlwaysRunIsOn) {
  // The file exists only if the shell command really ran, so it proves both the waiting and the
  // later run without relying on the reported status.
  fs::path marker = dir / "ran";
  ProposedAction a = command("touch '" + marker.string() + "'");
  json::object r = run(a, from("chat", true));
  EXPECT_EQ(str(r, "status"), "need_deep");
  EXPECT_EQ(str(r, "token").size(), 22u);
  EXPECT_EQ(str(r.at("action").as_object(), "title"), "Ready to run this command?");
  // The pending approval can be looked up apart from the reply that announced it. Both must give
  // the same token, or confirming from one of them would fail.
  EXPECT_EQ(rt->confirms().pending()->to_json().at("token"), r.at("token"));
  EXPECT_FALSE(fs::exists(marker));
  auto log = boot->list_action_log();
  EXPECT_EQ(log[0].status, ActionStatus::need_deep);
  EXPECT_EQ(log[0].detail, "Waiting for your approval");
  EXPECT_EQ(log[0].undo_hint, "Depends on the command. Check what it changed.");

  // Only auto_accept is switched on; the admin grant stays off. So the deep run that follows needs
  // no administrator permission, just the switch.
  desk_switches(/*auto_accept=*/true, false);
  r = run(a, from("chat", true));
  EXPECT_EQ(str(r, "status"), "ok") << dump_json(r);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(str(r, "undo_hint"), "Depends on the command. Check what it changed.");
  EXPECT_EQ(str(r, "log_id"), boot->list_action_log()[0].id);
  // The desk remembers it as its last action.
  EXPECT_EQ(boot->get_agent_session().last_action->action_id, "run_command");
}

TEST_F(ExecutionTest, ACardFixIsNeverAutoConfirmedByTheDeskSwitch) {
  // With both switches on, the source is the only thing that keeps this command waiting: the same
  // kind of action from chat ran at once in the test above.
  desk_switches(true, true);
  json::object r = run(command("true"), from("card_fix", true));
  EXPECT_EQ(str(r, "status"), "need_deep");
}

TEST_F(ExecutionTest, RunShowsTheTerminalPaneAndAnnouncesTheDesk) {
  desk_switches(true, false);
  // The bus is attached before the run because events pushed without one are dropped, not kept for
  // later.
  auto bus = std::make_shared<StreamBus>(loop.get_executor());
  rt->desk().set_stream_bus(bus);
  json::object r = run(command("echo hello-pane"), from("chat", true));
  ASSERT_EQ(str(r, "status"), "ok") << dump_json(r);
  // One drain fills both lists, so entry i of kinds and entry i of labels describe the same event.
  // The label changes between the two term events, that is between the pane opening and its output
  // arriving.
  std::vector<std::string> kinds, labels;
  for (auto& e : bus->drain()) {
    kinds.push_back(str(e, "type"));
    labels.push_back(str(e, "label"));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"status", "term", "term", "status", "trace"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"Processing your request…",
                                              "Processing your request…", "Reading the output…",
                                              "Reading the output…", "Reading the output…"}));
  // The terminal entry stays in the stored chat with the command's output.
  AgentSession s = boot->get_agent_session();
  // Searches the whole chat rather than a fixed position, so the check doesn't depend on which
  // message holds the terminal block.
  bool found = false;
  for (const auto& m : s.messages)
    for (const auto& b : m.blocks)
      if (b.kind == BlockKind::term && b.command == "echo hello-pane") {
        found = true;
        EXPECT_NE(b.result.find("hello-pane"), std::string::npos);
        EXPECT_EQ(b.status, "ok");
      }
  EXPECT_TRUE(found);
  // Taking the traces also empties the list, which the second call below shows. A caller that
  // needs them twice has to keep its own copy.
  auto traces = rt->desk().take_traces(rt->identity().uid);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].title, "Reading the output…");
  EXPECT_TRUE(rt->desk().take_traces(rt->identity().uid).empty());
  auto t = types();
  EXPECT_EQ(std::count(t.begin(), t.end(), "agent"), 2);
}

TEST_F(ExecutionTest, ProcessNameComesFromTheCardAndShowsInTheTerminalLine) {
  // A real child is needed because set_priority changes the nice value of a live process, which is
  // read back from the system below.
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Between fork and exec the child still carries the name of the test program. This waits until
  // it is called sleep, for up to 200 × 10 ms = 2 seconds.
  for (int i = 0; i < 200 && actions::process_name(child) != "sleep"; ++i)
    std::this_thread::sleep_for(10ms);
  Incident card;
  card.id = "card-n";
  card.primary_process = "sleep";
  card.primary_pid = child;
  // The run gets only the id card-n, so the card has to be in the store before the call for its
  // process name to be found.
  boot->create_incident(card);
  json::object r = run(ProposedAction{.action_id = "set_priority", .args = {{"pid", child}}},
                       from("chat", true, "card-n"));
  EXPECT_EQ(str(r, "status"), "ok") << dump_json(r);
  // A new child normally has the nice value of its parent, 0 in a plain run; 10 shows that the
  // action reached the process.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, child), 10);
  bool shown = false;
  for (const auto& m : boot->get_agent_session().messages)
    for (const auto& b : m.blocks)
      if (b.kind == BlockKind::term && b.command.find("name=sleep") != std::string::npos)
        shown = true;
  EXPECT_TRUE(shown);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(ExecutionTest, RefusedForLackOfRightsAsksForAdminWithAToken) {
  // auto_accept lets the first attempt run without a token. With admin off, the refusal can't be
  // retried elevated and must go back to the user as a question.
  desk_switches(true, /*admin=*/false);
  // The command only prints a refusal and exits with 1. The denial is recognised from this failed
  // run, so no protected resource is needed.
  json::object r = run(command("echo 'Access is denied.'; exit 1"), from("chat", true));
  EXPECT_EQ(str(r, "status"), "need_admin") << dump_json(r);
  EXPECT_EQ(str(r, "token").size(), 22u);
  const json::object& view = r.at("action").as_object();
  EXPECT_EQ(str(view, "title"), "This needs administrator permission");
  EXPECT_TRUE(view.at("args").as_object().at("elevated").as_bool());
  EXPECT_FALSE(str(r, "detail").empty());
  EXPECT_EQ(rt->confirms().pending()->to_json().at("status").as_string(), "need_admin");
  auto log = boot->list_action_log();
  // The command did run once, but its failure isn't logged as a separate error: the single row
  // says need_admin and carries the same detail as the reply.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, ActionStatus::need_admin);
  EXPECT_EQ(log[0].detail, str(r, "detail"));
  // The token carries the elevated copy.
  auto payload = rt->confirms().consume(rt->current_scope(), str(r, "token"));
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->item.args.at("elevated").as_bool());
}

TEST_F(ExecutionTest, WithTheAdminGrantTheRefusalIsRetriedElevatedAtOnce) {
  // An elevated process runs elevated requests directly: the same refusal
  // comes back from the elevated run.
  vexmoor::platform::set_env("VEXMOOR_ELEVATED", "1");
  desk_switches(true, /*admin=*/true);
  json::object r = run(command("echo 'Access is denied.'; exit 1"), from("chat", true));
  // Environment variables belong to the whole process. It is unset before the checks, because a
  // failing ASSERT leaves the function early and the variable would then leak into later tests.
  vexmoor::platform::unset_env("VEXMOOR_ELEVATED");
  EXPECT_EQ(str(r, "status"), "error");
  EXPECT_TRUE(str(r, "detail").starts_with("Still denied after administrator retry. "))
      << str(r, "detail");
  // The prefix alone would tell the user nothing, so some detail of the second failure has to
  // follow it.
  EXPECT_GT(str(r, "detail").size(),
            std::string("Still denied after administrator retry. ").size());
  // Only the elevated attempt left a row.
  auto log = boot->list_action_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, ActionStatus::error);
}

TEST_F(ExecutionTest, AnExecutorFailureBecomesAnErrorResult) {
  // The replaced runner throws instead of acting, so clear_temp deletes nothing here. The
  // exception must end up in the result and in the log, not in the caller.
  rt->fixes().set_action_runner([](std::string_view, const json::object&,
                                   const actions::ExecuteOptions&) -> actions::ActionResult {
    throw std::invalid_argument("bad level");
  });
  json::object r = run(ProposedAction{.action_id = "clear_temp"}, from("card_fix", true));
  EXPECT_EQ(str(r, "status"), "error");
  // The C++ exception type is reported under the name ValueError, followed by the message of
  // what().
  EXPECT_EQ(str(r, "detail"), "ValueError: bad level");
  EXPECT_EQ(boot->list_action_log()[0].status, ActionStatus::error);
}

TEST_F(ExecutionTest, AKnownLessonIsAppliedAndTheFailedActionRetried) {
  desk_switches(true, false);
  fs::path marker = dir / "marker";
  // The command fails with exit code 3 as long as the marker file is missing and succeeds once it
  // exists. One and the same action can so fail, be cured and be retried.
  ProposedAction needs_marker =
      command("test -f '" + marker.string() + "' || { echo 'marker file is missing'; exit 3; }");
  ProposedAction make_marker = command("touch '" + marker.string() + "'");

  // Learn: the failure, then the fix that worked.
  EXPECT_EQ(str(run(needs_marker, from("chat", true)), "status"), "error");
  // The failure is kept as an open error in the session. The next success closes it, and the pair
  // becomes a lesson: what failed and what cured it.
  ASSERT_TRUE(boot->get_agent_session().open_error);
  EXPECT_EQ(str(run(make_marker, from("chat", true)), "status"), "ok");
  AgentSession s = boot->get_agent_session();
  ASSERT_EQ(s.lessons.size(), 1u);
  EXPECT_FALSE(s.open_error);

  // The same failure again: the lesson's fix runs, then the retry succeeds.
  fs::remove(marker);
  // Counted after the learning runs, so the difference below covers only what this one call adds.
  std::size_t rows_before = boot->list_action_log(1000).size();
  json::object r = run(needs_marker, from("chat", true));
  EXPECT_EQ(str(r, "status"), "ok") << dump_json(r);
  EXPECT_TRUE(r.at("lesson_applied").as_bool());
  EXPECT_EQ(str(r, "lesson_note"), "This issue was seen earlier, applying the fix directly.");
  EXPECT_EQ(boot->list_action_log(1000).size(), rows_before + 3);  // failure, fix, retry
  // Counts the times the lesson's fix led to success. The test with the failing fix below expects
  // it to stay at 0.
  EXPECT_EQ(boot->get_agent_session().lessons[0].applied_count, 1);
  bool known = false;
  for (const auto& t : rt->desk().take_traces(rt->identity().uid))
    if (t.title == "Known fix" && t.kind == TraceKind::retry) known = true;
  EXPECT_TRUE(known);
}

TEST_F(ExecutionTest, AFailingLessonFixReturnsTheFirstFailureUnchanged) {
  desk_switches(true, false);
  // The lesson is written straight into the session, since a fix that fails could never be learned
  // by running it.
  AgentSession s = boot->get_agent_session();
  ErrorLesson lesson;
  // The key has to come from error_key on the text the command will print; that is how the failure
  // is matched to the lesson.
  lesson.key = agent::error_key("disk quota exceeded");
  lesson.error = "disk quota exceeded";
  lesson.fix = "clean up";
  lesson.action_id = "run_command";
  // Exit code 4 makes the fix itself fail. Its output differs from the first error, so the detail
  // checked below shows which of the two failures was returned.
  lesson.args = json::object{{"command", "echo cleanup failed; exit 4"}};
  s.lessons.push_back(lesson);
  boot->save_agent_session(s);
  json::object r = run(command("echo 'disk quota exceeded'; exit 2"), from("chat", true));
  EXPECT_EQ(str(r, "status"), "error");
  // The key is left out rather than set to false, so a client can treat its mere presence as the
  // sign that a lesson helped.
  EXPECT_FALSE(r.contains("lesson_applied"));
  EXPECT_NE(str(r, "detail").find("disk quota exceeded"), std::string::npos);
  AgentSession after = boot->get_agent_session();
  EXPECT_FALSE(after.open_error);  // no open error for the lesson's attempts
  EXPECT_EQ(after.lessons[0].applied_count, 0);
}

// ---------------------------------------------------------------- confirm tokens

TEST_F(ExecutionTest, ATokenIsConsumedOnceUnlessItsCardIsStillOpen) {
  ProposedAction a{
      .action_id = "stop_service", .args = {{"service", "Spooler"}}, .risk = Risk::deep};
  // Stored as {item, incident_id, expires}.
  std::string t0 = rt->confirms().issue(rt->current_scope(), a, std::nullopt);
  // Takes the row directly from the store, past the confirms object, to check the stored form.
  // This also removes it, so the rest of the test uses fresh tokens.
  std::optional<json::object> row = boot->pop_confirm(t0);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("item").at("action_id").as_string(), "stop_service");
  EXPECT_TRUE(row->at("incident_id").is_null());
  // A token lives 300 seconds. The five seconds of tolerance cover the time between issuing it and
  // reading the clock here.
  EXPECT_NEAR(row->at("expires").as_double(), now_s() + 300.0, 5.0);

  std::string token = rt->confirms().issue(rt->current_scope(), a, std::string("card-x"));
  auto first = rt->confirms().consume(rt->current_scope(), token);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->item.action_id, "stop_service");
  EXPECT_EQ(first->incident_id.value_or(""), "card-x");
  EXPECT_NEAR(first->expires, now_s() + 300.0, 5.0);
  // The second attempt fails because the payload was removed by the first and no open card carries
  // this token.
  EXPECT_FALSE(rt->confirms().consume(rt->current_scope(), token));
  EXPECT_FALSE(boot->pop_confirm(token));  // gone from the database too

  // With its approval card still open in the desk chat it is rebuilt.
  std::string t2 = rt->confirms().issue(rt->current_scope(), a, std::nullopt);
  AgentSession s = boot->get_agent_session();
  s.incident_id = "desk-card";
  ChatMessage m;
  m.role = Role::assistant;
  m.blocks.push_back(hitl("open", t2, {{"id", "stop_service"}, {"risk", "deep"}}));
  s.messages.push_back(m);
  boot->save_agent_session(s);
  // The first call takes the stored payload. The next one finds nothing stored and falls back to
  // the open card, which the reason below proves. The card id then comes from the session, as the
  // token was issued without one.
  ASSERT_TRUE(rt->confirms().consume(rt->current_scope(), t2));
  auto again = rt->confirms().consume(rt->current_scope(), t2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->item.reason, "hitl recover");
  EXPECT_EQ(again->incident_id.value_or(""), "desk-card");
  EXPECT_FALSE(rt->confirms().consume(rt->current_scope(), ""));
  EXPECT_FALSE(rt->confirms().consume(rt->current_scope(), "never-issued"));
}

TEST_F(ExecutionTest, AnExpiredTokenIsHonouredOnlyThroughItsOpenCard) {
  ProposedAction a{.action_id = "quit_process", .args = {{"pid", 99}}, .risk = Risk::quit};
  std::string expired_1 = rt->confirms().issue(rt->current_scope(), a, std::nullopt);
  // Two tokens are needed because trying an expired one may use it up. The first is tried without
  // a card, the second with one.
  std::string expired_2 = rt->confirms().issue(rt->current_scope(), a, std::nullopt);
  // One second more than the 300 a token lives, added to the clock the runtime reads.
  clock_skew = 301.0;  // both past their five minutes
  EXPECT_FALSE(rt->confirms().consume(rt->current_scope(), expired_1));

  AgentSession s = boot->get_agent_session();
  ChatMessage m;
  m.role = Role::assistant;
  m.blocks.push_back(hitl("open", expired_2, {{"id", "quit_process"}, {"risk", "quit"}}));
  s.messages.push_back(m);
  boot->save_agent_session(s);
  auto p = rt->confirms().consume(rt->current_scope(), expired_2);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->item.risk, Risk::quit);  // from the card
  // The rebuilt payload gets a new life of 300 seconds counted from the skewed clock; 290 leaves
  // ten seconds of slack.
  EXPECT_GT(p->expires, now_s() + clock_skew + 290.0);
}

TEST_F(ExecutionTest, TokensSurviveARestartThroughTheDatabase) {
  std::string token = rt->confirms().issue(rt->current_scope(), ProposedAction{.action_id = "clear_temp"}, std::nullopt);
  // The runtime goes, the store stays. Anything held only in the runtime's memory is lost here, so
  // a token that still works must have been read from the database.
  rt.reset();
  RuntimeOptions o;
  o.collector = std::make_shared<testing::ScriptedCollector>();
  o.session_locked = [] { return false; };
  rt = std::make_unique<Runtime>(loop, pool.get_executor(), boot, std::move(o));
  auto p = rt->confirms().consume(rt->current_scope(), token);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->item.action_id, "clear_temp");
}

// ---------------------------------------------------------------- threads

TEST_F(ExecutionTest, OnAWorkerThreadRowsAreStoredButNotAnnouncedAndEventsReachTheLoop) {
  rt->remember_loop();
  // Capture the loop (as the server does) so hand-overs are delivered.
  testing::run_on(loop, [&]() -> asio::awaitable<int> {
    rt->remember_loop();
    co_return 0;
  }());
  desk_switches(true, false);
  // As in the server, the loop always has work: hand-overs are never dropped.
  auto keep = asio::make_work_guard(loop);
  auto bus = std::make_shared<StreamBus>(loop.get_executor());
  rt->desk().set_stream_bus(bus);
  // The async policy forces a second thread, while this one keeps running the loop. A lazily
  // started task would run in get() instead, on the thread this test means to avoid.
  auto fut = std::async(std::launch::async, [&] {
    return rt->fixes().try_execute_here(command("echo from-worker"), from("confirm", true)).to_json();
  });
  while (fut.wait_for(0ms) != std::future_status::ready) testing::run_for(loop, 20ms);
  json::object r = fut.get();
  // The worker may have handed over events just before it finished. This gives the loop time to
  // deliver them before they are counted.
  testing::run_for(loop, 100ms);
  EXPECT_EQ(str(r, "status"), "ok") << dump_json(r);
  EXPECT_EQ(boot->list_action_log()[0].source, ActionSource::confirm);
  auto t = types();
  // The row is in the store but no action_log message was sent, as the test name says. The two
  // desk updates for the terminal pane do arrive, handed over to the loop.
  EXPECT_EQ(std::count(t.begin(), t.end(), "action_log"), 0);
  EXPECT_EQ(std::count(t.begin(), t.end(), "agent"), 2);
  std::vector<std::string> kinds;
  for (auto& e : bus->drain()) kinds.push_back(str(e, "type"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"status", "term", "term", "status", "trace"}));
}

TEST_F(ExecutionTest, StreamEventsAreDroppedWithoutABus) {
  // Pushed while no bus is attached. The label x must not turn up later: the first event read from
  // the new bus has to be y.
  rt->desk().push_stream(rt->identity().uid, json::object{{"type", "status"}, {"label", "x"}});
  auto bus = std::make_shared<StreamBus>(loop.get_executor());
  rt->desk().set_stream_bus(bus);
  testing::run_on(loop, [&]() -> asio::awaitable<int> {
    rt->desk().push_stream(rt->identity().uid, json::object{{"type", "status"}, {"label", "y"}});
    co_return 0;
  }());
  auto got = testing::run_on(loop, bus->pop_for(10ms));
  ASSERT_TRUE(got);
  EXPECT_EQ(str(*got, "label"), "y");
  // An empty result after the wait means the bus holds nothing more, so the early event was
  // dropped and not merely delayed.
  EXPECT_FALSE(testing::run_on(loop, bus->pop_for(10ms)));
}

TEST_F(ExecutionTest, NotedStepsKeepTheDraftReplyInTheStoredChat) {
  rt->desk().set_draft_reply("Working on it");
  AgentTrace t{.kind = TraceKind::tool, .title = "Checking sensors", .status = "running"};
  // Noting a step also stores the draft reply, so a chat read from the store in the middle of a
  // turn already shows text. The id of that message is remembered for the turn.
  rt->desk().note_trace(rt->current_scope(), t);
  AgentSession s = boot->get_agent_session();
  ASSERT_FALSE(s.messages.empty());
  EXPECT_EQ(s.messages.back().content, "Working on it");
  EXPECT_EQ(rt->desk().turn_assistant_id().value_or(""), s.messages.back().id);
  rt->desk().set_draft_reply("Working on it, done");
  rt->desk().note_trace(rt->current_scope(), t);
  s = boot->get_agent_session();
  EXPECT_EQ(s.messages.size(), 1u);  // the same message, updated
  EXPECT_EQ(s.messages.back().content, "Working on it, done");
  // Both steps are kept although they are equal: the message is updated in place, but traces are
  // added one by one.
  EXPECT_EQ(rt->desk().take_traces(rt->identity().uid).size(), 2u);
}

}  // namespace
}  // namespace vexmoor
