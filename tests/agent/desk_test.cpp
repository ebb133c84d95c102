#include "vexmoor/agent/desk.hpp"

#include <gtest/gtest.h>

#include "vexmoor/agent/diagnosis.hpp"
#include "vexmoor/agent/hitl_copy.hpp"
#include "vexmoor/agent/text.hpp"
#include "vexmoor/platform/shell.hpp"
#include "vexmoor/platform/words.hpp"

namespace vexmoor::agent {
namespace {

ChatMessage msg(Role role, std::string content, std::vector<ChatBlock> blocks = {}) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  m.blocks = std::move(blocks);
  return m;
}

ChatBlock block(BlockKind kind, std::string title, std::string command = "",
                std::string status = "", std::string token = "") {
  ChatBlock b;
  b.kind = kind;
  b.title = std::move(title);
  b.command = std::move(command);
  b.status = std::move(status);
  b.token = std::move(token);
  return b;
}

ProposedAction act(std::string id, json::object args = {}, Risk risk = Risk::soft) {
  ProposedAction a;
  a.action_id = std::move(id);
  a.args = std::move(args);
  a.risk = risk;
  return a;
}

ProcessSnap proc(std::int64_t pid, std::string name, double cpu = 0) {
  ProcessSnap p;
  p.pid = pid;
  p.name = std::move(name);
  p.cpu = cpu;
  return p;
}

Sample sample() {
  Sample s;
  s.ts = 1;
  s.cpu = 12.5;
  s.ram_percent = 47.5;
  s.ram_total_bytes = 16LL << 30;
  s.disk_percent = 63.2;
  return s;
}

TEST(ToolLabels, KnownAndUnknown) {
  EXPECT_EQ(tool_label("get_snapshot"), "Checking sensors");
  EXPECT_EQ(tool_label("analyze_output"), READING);
  EXPECT_EQ(tool_label("submit_diagnosis"), "Filing the board card");
  EXPECT_EQ(tool_label("some_new_tool"), "some new tool");
  AgentTrace t = desk_tool_trace("get_disk");
  EXPECT_EQ(t.kind, TraceKind::tool);
  EXPECT_EQ(t.title, "Checking disk");
  EXPECT_EQ(t.detail, "");
  EXPECT_EQ(t.status, "running");
  t = desk_tool_trace("propose_action", "clear_temp", "ok");
  EXPECT_EQ(t.title, "Proposing a fix");
  EXPECT_EQ(t.detail, "clear_temp");
  EXPECT_EQ(t.status, "ok");
}

struct HealthCase {
  std::string text;
  bool health;
};
class WantsHealth : public ::testing::TestWithParam<HealthCase> {};
TEST_P(WantsHealth, Table) { EXPECT_EQ(wants_health_report(GetParam().text), GetParam().health); }
INSTANTIATE_TEST_SUITE_P(
    Table, WantsHealth,
    ::testing::Values(HealthCase{"why is my fan loud", true}, HealthCase{"random fanfare", false},
                      HealthCase{"What's wrong?", true}, HealthCase{"  RAM?", true},
                      HealthCase{"cpu-bound", true}, HealthCase{"scram", false},
                      HealthCase{"memory_leak", false},  // '_' is a word character
                      HealthCase{"Check the GAUGES", true}, HealthCase{"overheating", true},
                      HealthCase{"", false}, HealthCase{"   ", false},
                      HealthCase{"empty the bin", false},
                      HealthCase{"fan\xc3\xa9", false}));  // é is a letter, no boundary

TEST(ShouldFileDeskDiagnosis, Rules) {
  Diagnosis d;
  d.severity = Color::green;
  EXPECT_FALSE(should_file_desk_diagnosis("what's wrong", std::nullopt));
  EXPECT_TRUE(should_file_desk_diagnosis("what's wrong", d));
  EXPECT_FALSE(should_file_desk_diagnosis("clear temp", d));
  d.severity = Color::yellow;
  EXPECT_TRUE(should_file_desk_diagnosis("clear temp", d));
  d.severity = Color::red;
  EXPECT_TRUE(should_file_desk_diagnosis("", d));
}

struct DumpCase {
  std::string text;
  bool dump;
};
class HostDump : public ::testing::TestWithParam<DumpCase> {};
TEST_P(HostDump, Table) { EXPECT_EQ(looks_like_host_dump(GetParam().text), GetParam().dump); }
INSTANTIATE_TEST_SUITE_P(
    Table, HostDump,
    ::testing::Values(
        DumpCase{"Name  Id\n----  --\nfoo   1", true}, DumpCase{"a --- b", false},
        DumpCase{"Get-Process | Format-Table", true}, DumpCase{"WIN32_StartupCommand", true},
        DumpCase{std::string(900, 'a'), false}, DumpCase{std::string(901, 'a'), true},
        // 900 characters of two bytes each are still 900 characters
        DumpCase{[] {
                   std::string s;
                   for (int i = 0; i < 900; ++i) s += "\xc3\xa9";
                   return s;
                 }(),
                 false},
        DumpCase{std::string(9, '\\') + std::string(272, 'x'), true},
        DumpCase{std::string(9, '\\') + std::string(271, 'x'), false},  // 280: not longer
        DumpCase{std::string(8, '\\') + std::string(500, 'x'), false}, DumpCase{"", false}));

TEST(DetailFilters, ModelAndHuman) {
  EXPECT_EQ(tool_detail_for_model("   "), "");
  EXPECT_EQ(tool_detail_for_model("  ok done \n"), "ok done");
  EXPECT_EQ(tool_detail_for_model("x\n----\ny"),
            "Output is in the terminal pane. Summarize for the human. Do not paste it.");
  EXPECT_EQ(human_command_result(""), "");
  EXPECT_EQ(human_command_result("  fine "), "fine");
  EXPECT_EQ(human_command_result(std::string(1000, 'z')),
            "Command finished. The output is in the terminal above.");
}

struct SanitizeCase {
  std::string in;
  std::string out;
};
class Sanitize : public ::testing::TestWithParam<SanitizeCase> {};
TEST_P(Sanitize, Table) { EXPECT_EQ(sanitize_desk_reply(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(
    Table, Sanitize,
    ::testing::Values(
        SanitizeCase{"", ""}, SanitizeCase{"  \n\n ", ""},
        SanitizeCase{"Get-Process | Format-Table Name", "Done. The output is in the terminal above."},
        SanitizeCase{"All good, I paused it.\n\nName    Id\n----    --\nfoo     1",
                     "All good, I paused it."},
        // the separator line drops its whole paragraph
        SanitizeCase{"Here:\nName\n----\nx\n \t\nStill here.", "Still here."},
        SanitizeCase{"  One.\n \n\n  Two.  \n\nThree.  ", "One.\n\nTwo.\n\nThree."},
        SanitizeCase{"line one\nline two", "line one\nline two"},
        // any white space between the two line breaks, as trimming counts it
        SanitizeCase{"A.\n\x1f\nB.", "A.\n\nB."},
        SanitizeCase{"A.\n\xe1\xa0\x8e\nB.", "A.\n\xe1\xa0\x8e\nB."},
        SanitizeCase{"Short.\n\n" + std::string(901, 'a'), "Short."},
        SanitizeCase{"Short.\n\n" + std::string(900, 'a'), "Short.\n\n" + std::string(900, 'a')}));

TEST(FoldAssistantReply, DedupesBlocksByKindAndCommandOrTitle) {
  std::vector<ChatMessage> messages{
      msg(Role::user, "run it"),
      msg(Role::assistant, "", {block(BlockKind::term, "sh", "whoami", "ok")})};
  std::string id = fold_assistant_reply(
      messages, "Done.",
      {block(BlockKind::term, "sh", "whoami", "ok"), block(BlockKind::tool, "Checking disk"),
       block(BlockKind::tool, "Checking disk"), block(BlockKind::term, "sh", "ls", "ok"),
       block(BlockKind::hitl, "Checking disk")});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(id, messages[1].id);
  EXPECT_EQ(messages[1].content, "Done.");
  ASSERT_EQ(messages[1].blocks.size(), 4u);
  EXPECT_EQ(messages[1].blocks[1].title, "Checking disk");
  EXPECT_EQ(messages[1].blocks[2].command, "ls");
  EXPECT_EQ(messages[1].blocks[3].kind, BlockKind::hitl);
}

TEST(FoldAssistantReply, TargetsByIdAndKeepsContentOnEmptyReply) {
  std::vector<ChatMessage> messages{msg(Role::assistant, "first"), msg(Role::user, "q"),
                                    msg(Role::assistant, "second")};
  std::string id = fold_assistant_reply(messages, "", {}, messages[0].id);
  EXPECT_EQ(id, messages[0].id);
  EXPECT_EQ(messages[0].content, "first");
  id = fold_assistant_reply(messages, "replaced", {}, messages[0].id);
  EXPECT_EQ(messages[0].content, "replaced");
  EXPECT_EQ(messages.size(), 3u);
}

TEST(FoldAssistantReply, UnknownIdAndFilledLastMessageAppends) {
  std::vector<ChatMessage> messages{msg(Role::user, "q"), msg(Role::assistant, "has text")};
  std::string id = fold_assistant_reply(messages, "new", {block(BlockKind::tool, "t")},
                                        std::string("nope"));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].id, id);
  EXPECT_EQ(messages[2].role, Role::assistant);
  EXPECT_EQ(messages[2].content, "new");
  EXPECT_EQ(messages[2].blocks.size(), 1u);
  EXPECT_EQ(messages[1].content, "has text");

  // a blank last assistant message is taken as the target
  messages.push_back(msg(Role::assistant, "  \n"));
  id = fold_assistant_reply(messages, "filled");
  EXPECT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[3].content, "filled");
  EXPECT_EQ(id, messages[3].id);

  std::vector<ChatMessage> empty;
  id = fold_assistant_reply(empty, "");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].content, "");
  EXPECT_EQ(empty[0].id, id);
}

TEST(TracesFromResult, TitleDetailStatus) {
  AgentTrace t = traces_from_result("clear_temp", {{"status", "ok"}, {"detail", "Removed 3"}});
  EXPECT_EQ(t.kind, TraceKind::tool);
  EXPECT_EQ(t.title, "Clear known temp files");
  EXPECT_EQ(t.detail, "Removed 3");
  EXPECT_EQ(t.status, "ok");
  t = traces_from_result("frobnicate", {{"status", "denied"}});
  EXPECT_EQ(t.title, "execute frobnicate");
  EXPECT_EQ(t.detail, "denied");
  t = traces_from_result("quit_process", {});
  EXPECT_EQ(t.detail, "");
  EXPECT_EQ(t.status, "");
}

TEST(HitlBlock, FromPending) {
  json::object action{{"id", "run_command"},
                      {"title", "Ready to run this command?"},
                      {"description", "Run one command"},
                      {"args", json::object{{"command", "whoami"}}}};
  ChatBlock b = hitl_block({{"status", "need_deep"}, {"token", "tok123"}, {"action", action}});
  EXPECT_EQ(b.kind, BlockKind::hitl);
  EXPECT_EQ(b.status, "open");
  EXPECT_EQ(b.title, "Ready to run this command?");
  EXPECT_EQ(b.detail, "Run one command");
  EXPECT_EQ(b.token, "tok123");
  EXPECT_EQ(b.action, action);

  b = hitl_block({{"status", "need_deep"}, {"action", "not an object"}});
  EXPECT_EQ(b.title, "This changes the system");
  EXPECT_EQ(b.detail, "");
  EXPECT_EQ(b.token, "");
  EXPECT_TRUE(b.action.empty());
}

struct TermCase {
  ProposedAction item;
  std::string line;
};
class TermCommand : public ::testing::TestWithParam<TermCase> {};
TEST_P(TermCommand, Table) { EXPECT_EQ(term_command(GetParam().item), GetParam().line); }
INSTANTIATE_TEST_SUITE_P(
    Table, TermCommand,
    ::testing::Values(
        TermCase{act("run_command", {{"command", "  Get-Process  "}}), "Get-Process"},
        TermCase{act("run_command"), ""},
        TermCase{act("set_priority", {{"name", "chrome.exe"}, {"pid", 4312}}),
                 "set_priority pid=4312 name=chrome.exe"},
        TermCase{act("stop_service", {{"service", "WSearch"}, {"name", ""}, {"elevated", true}}),
                 "stop_service service=WSearch elevated=true"},
        TermCase{act("set_power_plan", {{"plan", "saver"}, {"elevated", false}, {"pid", nullptr}}),
                 "set_power_plan plan=saver"},
        TermCase{act("clear_temp", {{"process", "x"}}), "clear_temp"}));

TEST(TermBlock, Fields) {
  ChatBlock b = term_block("whoami", "", "", "Processing your request…");
  EXPECT_EQ(b.kind, BlockKind::term);
  EXPECT_EQ(b.status, "running");
  // The system's own shell: "sh" on Linux, "powershell" on Windows.
  EXPECT_EQ(b.title, platform::shell_name());
  EXPECT_TRUE(b.title == "sh" || b.title == "powershell") << b.title;
  EXPECT_EQ(b.detail, "Processing your request…");
  EXPECT_EQ(b.command, "whoami");
  EXPECT_EQ(b.result, "");
  b = term_block("whoami", "ok", "  root\n", "hint");
  EXPECT_EQ(b.status, "ok");
  EXPECT_EQ(b.detail, "root");
  EXPECT_EQ(b.result, "root");
}

TEST(UpsertTerm, ReplacesRunningEntry) {
  std::vector<ChatMessage> messages{msg(Role::assistant, "a"), msg(Role::user, "u")};
  upsert_term(messages, "whoami", "running", "", "wait");
  // the user message is newest: the entry goes to the newest assistant message
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_EQ(messages[0].blocks.size(), 1u);
  upsert_term(messages, "whoami", "ok", "root");
  ASSERT_EQ(messages[0].blocks.size(), 1u);
  EXPECT_EQ(messages[0].blocks[0].status, "ok");
  EXPECT_EQ(messages[0].blocks[0].result, "root");
  // no longer running: a new entry is appended rather than replacing it
  upsert_term(messages, "whoami", "ok", "root again");
  ASSERT_EQ(messages[0].blocks.size(), 2u);
  EXPECT_EQ(messages[0].blocks[0].result, "root");
  EXPECT_EQ(messages[0].blocks[1].result, "root again");
}

TEST(UpsertTerm, RunningEntryInANewerUserMessageIsFound) {
  std::vector<ChatMessage> messages{
      msg(Role::assistant, "a"),
      msg(Role::user, "u", {block(BlockKind::term, "sh", "ls", "running")})};
  upsert_term(messages, "ls", "error", "boom");
  EXPECT_TRUE(messages[0].blocks.empty());
  EXPECT_EQ(messages[1].blocks[0].status, "error");
}

TEST(UpsertTerm, NoAssistantMessageAppendsOne) {
  std::vector<ChatMessage> messages{msg(Role::user, "u"), msg(Role::system, "s")};
  upsert_term(messages, "ls", "running");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].role, Role::assistant);
  EXPECT_EQ(messages[2].content, "");
  ASSERT_EQ(messages[2].blocks.size(), 1u);
  EXPECT_EQ(messages[2].blocks[0].command, "ls");
}

TEST(BlocksFromTraces, StatusMapping) {
  std::vector<AgentTrace> traces{{TraceKind::tool, "A", "d1", "error"},
                                 {TraceKind::retry, "B", "d2", "denied"},
                                 {TraceKind::warn, "C", "", "ok"},
                                 {TraceKind::tool, "D", "", ""}};
  auto blocks = blocks_from_traces(traces);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].kind, BlockKind::tool);
  EXPECT_EQ(blocks[0].title, "A");
  EXPECT_EQ(blocks[0].detail, "d1");
  EXPECT_EQ(blocks[0].status, "error");
  EXPECT_EQ(blocks[1].status, "error");
  EXPECT_EQ(blocks[2].status, "done");
  EXPECT_EQ(blocks[3].status, "done");
}

TEST(PatchHitl, TokenMatching) {
  std::vector<ChatMessage> messages{
      msg(Role::assistant, "old", {block(BlockKind::hitl, "Old card", "", "open", "tok-old")}),
      msg(Role::assistant, "new",
          {block(BlockKind::tool, "t"), block(BlockKind::hitl, "New card", "", "open", "tok-new")})};
  EXPECT_TRUE(patch_hitl(messages, "tok-old", "resolved", "Done it"));
  EXPECT_EQ(messages[0].blocks[0].status, "resolved");
  EXPECT_EQ(messages[0].blocks[0].result, "Done it");
  EXPECT_EQ(messages[1].blocks[1].status, "open");

  EXPECT_FALSE(patch_hitl(messages, "tok-none", "cancelled"));

  // a call without a token matches the newest card
  EXPECT_TRUE(patch_hitl(messages, "", "cancelled"));
  EXPECT_EQ(messages[1].blocks[1].status, "cancelled");
  EXPECT_EQ(messages[1].blocks[1].result, "");

  // a card without a token matches any token
  messages.push_back(msg(Role::assistant, "x", {block(BlockKind::hitl, "No token", "", "open")}));
  EXPECT_TRUE(patch_hitl(messages, "tok-old", "resolved"));
  EXPECT_EQ(messages[2].blocks[0].status, "resolved");
  std::vector<ChatMessage> none{msg(Role::user, "hi")};
  EXPECT_FALSE(patch_hitl(none, "", "resolved"));
}

struct ChunkCase {
  std::string text;
  std::size_t words;
  std::vector<std::string> pieces;
};
class ReplyChunks : public ::testing::TestWithParam<ChunkCase> {};
TEST_P(ReplyChunks, Table) {
  auto pieces = iter_reply_chunks(GetParam().text, GetParam().words);
  EXPECT_EQ(pieces, GetParam().pieces);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, std::string(trim(GetParam().text)).empty()
                        ? std::string()
                        : GetParam().text.substr(GetParam().text.find_first_not_of(" \n\t")));
}
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyChunks,
    ::testing::Values(
        ChunkCase{"one two three", 2, {"one two ", "three"}}, ChunkCase{"", 2, {}},
        ChunkCase{"   ", 2, {}}, ChunkCase{"  lead  and\ntrail \n", 2, {"lead  and\n", "trail \n"}},
        ChunkCase{"a b c d", 2, {"a b ", "c d"}}, ChunkCase{"a b c", 1, {"a ", "b ", "c"}},
        ChunkCase{"h\xc3\xa9 \xe2\x9c\x85 x", 2, {"h\xc3\xa9 \xe2\x9c\x85 ", "x"}}));

TEST(RefreshPid, RetargetsAtTheLiveProcess) {
  Sample s = sample();
  s.processes = {proc(10, "other.exe"), proc(4312, "Chrome.exe", 50), proc(99, "chrome.exe", 1)};
  ProposedAction zero = act("set_priority", {{"pid", 0}, {"name", "chrome.exe"}});
  ProposedAction got = refresh_pid(&s, zero);
  EXPECT_EQ(got.args, (json::object{{"pid", 4312}, {"name", "Chrome.exe"}}));

  ProposedAction current = act("set_priority", {{"pid", 4312}, {"name", "chrome.exe"}});
  EXPECT_EQ(refresh_pid(&s, current).args, current.args);  // unchanged, name kept

  ProposedAction stale = act("quit_process", {{"pid", 1}, {"process", "CHROME.EXE"}});
  EXPECT_EQ(refresh_pid(&s, stale).args,
            (json::object{{"pid", 4312}, {"process", "CHROME.EXE"}, {"name", "Chrome.exe"}}));

  EXPECT_EQ(refresh_pid(nullptr, zero).args, zero.args);
  EXPECT_EQ(refresh_pid(&s, act("clear_temp")).args, json::object{});
  ProposedAction gone = act("quit_process", {{"name", "gone.exe"}});
  EXPECT_EQ(refresh_pid(&s, gone).args, gone.args);
}

TEST(ConversationBlock, LastTwentyFourOneLineEach) {
  EXPECT_EQ(conversation_block({}), "(no earlier turns)");
  std::vector<ChatMessage> messages{msg(Role::system, "hidden note"), msg(Role::user, "hi\nthere"),
                                    msg(Role::assistant, "hello")};
  EXPECT_EQ(conversation_block(messages), "Note: hidden note\nHuman: hi\nthere\nYou: hello");
  std::vector<ChatMessage> many;
  for (int i = 0; i < 30; ++i)
    many.push_back(msg(Role::user, std::string(1, 'm').append(std::to_string(i))));
  std::string block = conversation_block(many);
  EXPECT_EQ(block.rfind("Human: m6\n", 0), 0u);
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 23);
  EXPECT_EQ(block.substr(block.size() - 10), "Human: m29");
  EXPECT_EQ(conversation_block(many, 2), "Human: m28\nHuman: m29");
  const std::string all = conversation_block(many, 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 29);

  // Within the size budget: the most recent messages that fit, the newest
  // always, cut on a character boundary when it alone is too long.
  std::vector<ChatMessage> big{msg(Role::user, std::string(40, 'a')),
                               msg(Role::assistant, std::string(30, 'b')),
                               msg(Role::user, std::string(30, 'c'))};
  EXPECT_EQ(conversation_block(big, 24, 60),
            "You: " + std::string(30, 'b') + "\nHuman: " + std::string(30, 'c'));
  EXPECT_EQ(conversation_block(big, 24, 100).rfind("Human: aaa", 0), 0u);
  EXPECT_EQ(conversation_block(big, 24, 10), "Human: " + std::string(10, 'c') + "…");
  std::vector<ChatMessage> wide{msg(Role::user, "\u00e9\u00e9\u00e9")};  // two bytes each
  EXPECT_EQ(conversation_block(wide, 24, 3), "Human: \u00e9…");
  std::vector<ChatMessage> huge;
  for (int i = 0; i < 24; ++i) huge.push_back(msg(Role::user, std::string(32 * 1024, 'h')));
  EXPECT_LE(conversation_block(huge).size(), CONVERSATION_BUDGET + 64);
}

TEST(Narrate, HealthFactsRootCauseAndOffers) {
  Sample s = sample();
  s.processes = {proc(4, "System", 0.5), proc(100, "chrome.exe", 30)};
  Diagnosis d;
  d.root_cause = "chrome.exe is busy...";
  d.proposed_actions = {act("set_priority"), act("frob_thing")};
  EXPECT_EQ(narrate(&s, "how is the cpu", d, {}, std::nullopt),
            "Right now CPU is 12%, RAM 48%, disk 63% full. Top process is System (pid 4) at 0% "
            "CPU. chrome.exe is busy... I can run: Lower process priority, frob thing. Say go "
            "ahead if you want that, or tell me something else to try.");
  // A cause keeps its full stop, or gets one.
  d.root_cause = "chrome.exe (pid 100) is on top of the CPU";
  EXPECT_EQ(narrate(&s, "why is it slow?", d, {}, std::nullopt).rfind(
                "chrome.exe (pid 100) is on top of the CPU. I can run: Lower process priority", 0),
            0u);
  d.root_cause = "You asked to clear known temp files.";
  d.proposed_actions.clear();
  EXPECT_EQ(narrate(&s, "clear my temp files", d,
                    {json::object{{"status", "ok"}, {"detail", "Cleared 3 temp items."}}},
                    std::nullopt),
            "You asked to clear known temp files. Done: Cleared 3 temp items.");
  // A green verdict is no answer to an order the desk cannot carry out.
  Diagnosis quiet;
  quiet.severity = Color::green;
  quiet.root_cause = "CPU, RAM, and disk are in a usual range.";
  EXPECT_EQ(narrate(&s, "Please run the command echo hello for me.", quiet, {}, std::nullopt),
            without_model_text());
  EXPECT_EQ(narrate(&s, "Why is my computer slow?", quiet, {}, std::nullopt),
            "CPU, RAM, and disk are in a usual range. " + without_model_text());
  EXPECT_EQ(narrate(nullptr, "", std::nullopt, {}, std::nullopt), "What should I look at?");
  EXPECT_EQ(narrate(nullptr, "do a thing", std::nullopt, {}, std::nullopt),
            platform::words().name == "Linux"
                ? "Without a model I can only run the built-in fixes: Lower process priority, "
                  "Quit one process, Empty the Trash, Clear known temp files, Pause the file "
                  "indexer, Pause automatic package updates. Set up a model in Settings to run "
                  "commands."
                : "Without a model I can only run the built-in fixes: Lower process priority, "
                  "Quit one process, Empty Recycle Bin, Clear known temp files, Pause Windows "
                  "Search indexer, Pause Windows Update. Set up a model in Settings to run "
                  "commands.");
  // no health facts without a sample
  EXPECT_EQ(narrate(nullptr, "cpu?", std::nullopt, {}, std::nullopt), without_model_text());
}

TEST(Narrate, ResultsAndPending) {
  json::object pending{{"status", "need_deep"},
                       {"token", "t"},
                       {"action", json::object{{"title", "Stop a named service"},
                                               {"args", json::object{{"name", "WSearch"},
                                                                     {"elevated", true}}}}}};
  std::vector<json::object> results{{{"status", "ok"}, {"detail", " Removed 3 files "}},
                                    {{"status", "error"}, {"detail", "boom"}},
                                    {{"status", "denied"}, {"detail", ""}},
                                    {{"status", "need_card"}, {"detail", "Press Fix this"}},
                                    pending};
  Diagnosis d;
  d.root_cause = "";
  d.proposed_actions = {act("set_priority")};  // not offered: results exist
  EXPECT_EQ(narrate(nullptr, "go", d, results, pending),
            "Stop a named service on WSearch needs you to press Looks Good 👍 on the card in this "
            "chat. First turn on Grant Admin Permission in the composer if it is not already on. "
            "That is the approval. Cancel leaves the system as-is. It does not stop a scan or "
            "turn protection off if this is a security process. Done: Removed 3 files That "
            "attempt did not go through: boom");

  EXPECT_EQ(narrate(nullptr, "", std::nullopt, {}, json::object{{"status", "need_deep"}}),
            "This change needs you to press Looks Good 👍 on the card in this chat. That is the "
            "approval. Cancel leaves the system as-is. It does not stop a scan or turn protection "
            "off if this is a security process.");
}

struct Recorder {
  std::vector<ProposedAction> ran;
  std::vector<json::object> answers;
  ExecuteFn fn() {
    return [this](const ProposedAction& a) {
      ran.push_back(a);
      json::object r = answers.at(ran.size() - 1);
      return r;
    };
  }
};

Incident desk_card(std::vector<ProposedAction> proposals) {
  Incident inc;
  inc.id = "card";
  inc.source = IncidentSource::chat;
  inc.trigger_kind = "desk";
  inc.trigger_detail = "";
  inc.proposed_actions = std::move(proposals);
  return inc;
}

TEST(LocalDeskTurn, GoAheadRunsProposalsUntilSecondConfirm) {
  Sample s = sample();
  s.processes = {proc(777, "chrome.exe", 40)};
  Incident inc = desk_card({act("set_priority", {{"pid", 0}, {"name", "chrome.exe"}}),
                            act("pause_windows_update", {}, Risk::deep), act("clear_temp")});
  Recorder rec;
  rec.answers = {{{"status", "ok"}, {"detail", "Lowered chrome.exe"}},
                 {{"status", "need_deep"},
                  {"token", "tok"},
                  {"action", json::object{{"title", "Pause Windows Update"}}}}};
  AgentOutput out = local_desk_turn(&s, "go ahead", &inc, rec.fn(), false);
  ASSERT_EQ(rec.ran.size(), 2u);  // stopped at the second confirm
  EXPECT_EQ(rec.ran[0].args.at("pid"), 777);  // re-targeted before running
  EXPECT_EQ(rec.ran[1].action_id, "pause_windows_update");
  EXPECT_EQ(out.reply,
            "Pause Windows Update needs you to press Looks Good 👍 on the "
            "card in this chat. That is the approval. Cancel leaves the system as-is. It does not "
            "stop a scan or turn protection off if this is a security process. Done: Lowered "
            "chrome.exe");
  EXPECT_TRUE(out.execute_now.empty());
  EXPECT_FALSE(out.user_imperative_clear);
  ASSERT_TRUE(out.diagnosis);
  // each desk turn is judged as the chat message it is, never echoed back
  EXPECT_EQ(out.diagnosis->summary, "Nothing looks wrong.");
}

TEST(LocalDeskTurn, ChatOrderRunsTheDiagnosisAction) {
  Recorder rec;
  rec.answers = {{{"status", "ok"}, {"detail", "Emptied"}}};
  Incident inc = desk_card({});
  AgentOutput out = local_desk_turn(nullptr, "empty the recycle bin", &inc, rec.fn(), true);
  ASSERT_EQ(rec.ran.size(), 1u);
  EXPECT_EQ(rec.ran[0].action_id, "empty_recycle_bin");
  EXPECT_EQ(out.reply, "You asked to empty " + std::string(platform::words().trash) + ". Done: Emptied");
  EXPECT_TRUE(out.user_imperative_clear);
}

// The action ids a model-free desk turn runs (each run answers "ok").
std::vector<std::string> ran_by(const Sample& s, const std::string& text, const Incident* incident,
                                bool imperative) {
  std::vector<std::string> ran;
  local_desk_turn(
      &s, text, incident,
      [&](const ProposedAction& a) {
        ran.push_back(a.action_id);
        return json::object{{"status", "ok"}, {"detail", "x"}};
      },
      imperative);
  return ran;
}

TEST(LocalDeskTurn, WhatRunsDependsOnTheWording) {
  Incident with = desk_card({act("clear_temp")});
  struct Case {
    std::string text;
    bool imperative;
    const Incident* incident;
    std::vector<std::string> ran;
  };
  std::vector<Case> cases{
      {"please PREFIX this", false, &with, {"clear_temp"}},  // "fix" anywhere
      {"go ahead", false, &with, {"clear_temp"}},
      {"so go ahead", false, &with, {}},
      {" go ahead", false, &with, {}},  // the start test is on the message as sent
      {"hello", true, &with, {"clear_temp"}},
      {"hello", false, &with, {}},
      {"go ahead", false, nullptr, {}},
      // without card proposals, an order runs the diagnosis's own proposals
      {"kill chrome now", true, nullptr, {"quit_process"}},
      {"fix the disk", false, nullptr, {}},  // quiet machine: nothing proposed
  };
  Sample s = sample();
  s.processes = {proc(501, "chrome.exe", 10)};
  for (const Case& c : cases) EXPECT_EQ(ran_by(s, c.text, c.incident, c.imperative), c.ran) << c.text;
}

TEST(LocalDeskPlan, SplitFormMatchesTheWholeTurn) {
  Sample s = sample();
  s.processes = {proc(501, "chrome.exe", 10)};
  Incident inc = desk_card({act("set_priority", {{"name", "chrome.exe"}})});
  LocalDeskPlan plan = _local_desk_plan(&s, "fix it", &inc, false);
  ASSERT_EQ(plan.actions.size(), 1u);
  EXPECT_EQ(plan.actions[0].args.at("pid"), 501);
  std::vector<json::object> results{{{"status", "ok"}, {"detail", "Lowered"}}};
  AgentOutput split = _local_desk_output(&s, "fix it", plan.diagnosis, results, false);
  AgentOutput whole = local_desk_turn(
      &s, "fix it", &inc, [&](const ProposedAction&) { return results[0]; }, false);
  EXPECT_EQ(to_json(split), to_json(whole));
}


// ------------------------------------------------------------- chat orders

TEST(ChatOrders, QuitOrderNamesTheTopProcessOnlyAsAWholeWord) {
  struct Case {
    std::string top;
    std::string message;
    bool quits;
  } cases[] = {
      {"ed", "quit chrome please, it froze and crashed", false},  // "ed" in "crashed"
      {"ed", "it crashed, so kill ed", true},                      // a later, whole match
      {"ed", "kill ed.", true},
      {"ed", "kill ed_backup", true},  // "_" is neither letter nor digit
      {"ed", "kill ted", false},
      {"ed", "kill \xC3\xBF" "ed", false},  // a letter beyond ASCII is a letter too
      {"chrome.exe", "kill chrome", true},
      {"chrome.exe", "KILL Chrome.EXE now", true},
      {"chrome.exe", "kill chromebook", false},
      {"chrome.exe", "kill googlechrome", false},
      {"app", "kill app2", false},
      {"victim-editor", "quit victim-editor", true},
      {"victim-editor", "quit victim-editor2", false},
      {"d\xC3\xA9mo", "terminate D\xC3\x89MO", true},  // lower-cased beyond ASCII first
  };
  for (const Case& c : cases) {
    Sample s = sample();
    s.processes = {proc(4242, c.top, 50)};
    const std::optional<Diagnosis> d = local_from_chat(c.message, &s);
    if (!c.quits) {
      EXPECT_FALSE(d && !d->proposed_actions.empty() &&
                   d->proposed_actions[0].action_id == "quit_process")
          << c.top << " / " << c.message;
      continue;
    }
    ASSERT_TRUE(d) << c.top << " / " << c.message;
    ASSERT_EQ(d->proposed_actions.size(), 1u);
    EXPECT_EQ(d->proposed_actions[0].action_id, "quit_process");
    EXPECT_EQ(d->proposed_actions[0].args.at("pid"), 4242) << c.message;
  }
  // The other orders keep their plain substring tests.
  const std::optional<Diagnosis> bin = local_from_chat("combine the bins", nullptr);
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->proposed_actions[0].action_id, "empty_recycle_bin");
}

TEST(ChatOrders, WholeWordBoundaries) {
  struct Case {
    std::string_view text, word;
    bool found;
  } cases[] = {
      {"ed", "ed", true},        {"crashed", "ed", false}, {"ed crashed", "ed", true},
      {"(ed)", "ed", true},      {"ed9", "ed", false},     {"9ed", "ed", false},
      {"x", "", false},          {"", "ed", false},        {"\xC3\xA9" "ed", "ed", false},
      {"\xE2\x80\x94" "ed", "ed", true},  // a dash is not a letter
  };
  for (const Case& c : cases) EXPECT_EQ(contains_word(c.text, c.word), c.found) << c.text;
}

TEST(ChatOrders, AQuestionIsNeverAnOrder) {
  struct Case {
    std::string text;
    bool order;
  } cases[] = {
      {"why is victim-editor so slow? should I kill it?", false},
      {"kill it?   ", false},
      {"can you clear temp files?", false},
      {"go ahead?", false},
      {"kill it? now", false},  // a question mark anywhere after the verb
      {"kill victim-editor", true},
      {"please fix the fan", true},
      {"so go ahead", true},
      {"Clear the temp files", true},
      {"kill", false},  // the cue needs its trailing blank
      {"skill test", false},
      {"", false},
      {"?", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_imperative(c.text), c.order) << c.text;
}

// Orders the user did not give: a negation before the verb, a question mark
// of any script after it, with invisible characters taken out first.
TEST(ChatOrders, NegationsQuestionsAndInvisibleCharactersAreNoOrder) {
  struct Case {
    std::string text;
    bool order;
  } cases[] = {
      {"Don't kill vxhog", false},
      {"don\u2019t kill vxhog", false},  // typographic apostrophe
      {"DO NOT kill vxhog", false},
      {"never kill vxhog", false},
      {"no, kill vxhog", false},
      {"should I kill vxhog? no wait", false},
      {"kill vxhog?!", false},
      {"kill vxhog\uFF1F", false},           // full-width
      {"kill vxhog?\u200B", false},          // zero-width space after
      {"kill vxhog\u200B?\u2060\uFEFF", false},
      {"kill vxhog\u061F", false},           // Arabic
      {"kill vxhog\u037E", false},           // Greek
      {"kill vxhog\u203D", false},           // interrobang
      {"kill vxhog\u2753", false},           // emoji
      {"k\u200Bill vxhog?", false},
      {"ki\u200Bll vxhog", true},            // the hidden space does not hide the order
      {"\u200Bkill chrome", true},
      {"kill chrome", true},
      {"Kill chrome now!", true},
      {"I know, kill chrome", true},          // "know" is not "no"
      {"why is it slow? kill chrome", true},  // the question came before the verb
      {"nothing helps, kill chrome", true},
      {"go ahead and kill chrome", true},
      {"don't worry, just go ahead", false},
      {"please fix the fan", true},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_imperative(c.text), c.order) << c.text;
}

TEST(ChatOrders, TheModelFreeDeskRunsOnlyWhatWasOrdered) {
  Sample s = sample();
  s.processes = {proc(4242, "vxhog", 95)};
  const Incident with = desk_card({act("clear_temp")});
  struct Case {
    std::string text;
    const Incident* incident;
    std::vector<std::string> ran;
  } cases[] = {
      {"Don't kill vxhog", nullptr, {}},
      {"should I kill vxhog? no wait", nullptr, {}},
      {"kill vxhog?!", nullptr, {}},
      {"kill vxhog\uFF1F", nullptr, {}},
      {"kill vxhog?\u200B", nullptr, {}},
      {"kill vxhog", nullptr, {"quit_process"}},
      {"don't fix it", &with, {}},
      {"can you fix it\uFF1F", &with, {}},
      {"go ahead\u2049", &with, {}},
      {"fix", &with, {"clear_temp"}},
      {"go ahead", &with, {"clear_temp"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ran_by(s, c.text, c.incident, looks_imperative(c.text)), c.ran) << c.text;
}

TEST(ChatOrders, AQuestionMayProposeButRunsNothing) {
  Sample s = sample();
  s.processes = {proc(4242, "victim-editor", 90)};
  Incident with = desk_card({act("quit_process", {{"pid", 4242}, {"name", "victim-editor"}})});
  for (const std::string text : {"why is victim-editor so slow? should I kill it?",
                                 "can you fix this?", "go ahead?"}) {
    for (const Incident* inc : {static_cast<const Incident*>(&with),
                                static_cast<const Incident*>(nullptr)}) {
      std::vector<std::string> ran;
      AgentOutput out = local_desk_turn(
          &s, text, inc,
          [&](const ProposedAction& a) {
            ran.push_back(a.action_id);
            return json::object{{"status", "ok"}, {"detail", "Quit it"}};
          },
          looks_imperative(text));
      EXPECT_TRUE(ran.empty()) << text;
      EXPECT_FALSE(out.user_imperative_clear) << text;
    }
  }
  // The kill question names the process: the fix is offered, not run.
  AgentOutput out = local_desk_turn(
      &s, "why is victim-editor so slow? should I kill it?", nullptr,
      [](const ProposedAction&) { return json::object{{"status", "ok"}, {"detail", "ran"}}; },
      false);
  EXPECT_NE(out.reply.find("I can run: Quit one process."), std::string::npos) << out.reply;
}

}  // namespace
}  // namespace vexmoor::agent
