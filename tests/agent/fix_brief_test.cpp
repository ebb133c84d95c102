/*
 * Pins the wording a user reads around a proposed fix: the button labels, the brief that offers
 * the fix, and the lines that report how it went. The tests build an Incident or a JSON result in
 * memory, pass it to one function and mostly compare the whole returned string, so a changed
 * space, bullet or newline fails. The two approval paragraphs are shared constants, checked once
 * against _how_to_approve and again as the end of complete briefs. No state passes from one test
 * to another.
 */
#include "vexmoor/agent/fix_brief.hpp"

#include <gtest/gtest.h>

#include "vexmoor/actions/registry.hpp"
#include "vexmoor/agent/hitl_copy.hpp"

namespace vexmoor::agent {
namespace {

// Sets just these four fields; the others keep their defaults. The args matter beyond execution,
// because the brief reads the target's name from them to decide whether a security note is due.
ProposedAction act(std::string id, json::object args, std::string reason, Risk risk) {
  ProposedAction a;
  a.action_id = std::move(id);
  a.args = std::move(args);
  a.reason = std::move(reason);
  a.risk = risk;
  return a;
}

ChatMessage msg(Role role, std::string content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// Written out in full instead of being fetched from _how_to_approve, so a change of wording there
// shows up both in the Labels test and in the briefs that end with it.
const std::string PLAIN_APPROVAL =
    "You can keep chatting here. If you want me to run it, press Run the fix on the card. "
    "Deep system still opens one more confirm card — press Looks Good 👍 there to approve.";
// Takes the place of the plain paragraph as soon as one proposed action changes a security
// product. It spells out that two clicks are needed and that typed text does not count.
const std::string SECURITY_APPROVAL =
    "To run it: press Run the fix on the card, then press Looks Good 👍 on the confirm card "
    "on the Desk. That second click is the approval. Typing in the box is not. Earlier clicks "
    "shown in the chat are not confirm buttons.";

TEST(HitlCopy, Labels) {
  // The escapes are UTF-8 bytes. The ellipsis in the two progress texts is the single character E2
  // 80 A6, so three typed dots would not match.
  EXPECT_EQ(LOOKS_GOOD, "Looks Good \xF0\x9F\x91\x8D");
  EXPECT_EQ(TRY_AGAIN_LABEL, "Try Again \xF0\x9F\x94\x84");
  EXPECT_EQ(ADMIN_BANNER, "\xE2\x9A\xA1 Admin mode on");
  EXPECT_EQ(PROCESSING, "Processing your request\xE2\x80\xA6");
  EXPECT_EQ(READING, "Reading the output\xE2\x80\xA6");
  EXPECT_EQ(GRANT_ADMIN, "Grant Admin Permission");
  EXPECT_EQ(AUTO_ACCEPT, "Always run commands");
  // An ASSERT, because the lines below index entries 0 and 10 and would read past the end of a
  // shorter list.
  ASSERT_EQ(HITL_LABELS.size(), 11u);
  EXPECT_EQ(HITL_LABELS[0].second, LOOKS_GOOD);
  EXPECT_EQ(HITL_LABELS[10].first, "SEEN_BEFORE");
  EXPECT_EQ(_how_to_approve(false), PLAIN_APPROVAL);
  EXPECT_EQ(_how_to_approve(true), SECURITY_APPROVAL);
}

// Covers the order in which the headline is chosen when there is no summary: the trigger detail if
// there is one, otherwise the stock phrase. A root cause gets its own paragraph below the
// headline, and an empty one leaves no gap.
TEST(FixBrief, NoSummaryNoProposals) {
  Incident inc;
  EXPECT_EQ(build_fix_brief(inc),
            "Here's the problem: Something looks off.\n\n"
            "I don't have a safe automatic fix lined up. Tell me what you want to try.");
  inc.trigger_detail = "CPU held at 95%";
  inc.root_cause = "A compiler is busy.";
  EXPECT_EQ(build_fix_brief(inc),
            "Here's the problem: CPU held at 95%\n\nA compiler is busy.\n\n"
            "I don't have a safe automatic fix lined up. Tell me what you want to try.");
}

// The allowlist's description of a fix, in this platform's words.
std::string description(std::string_view id) {
  // The id must be in the registry, since the result is dereferenced at once. Looking the text up
  // keeps the expected briefs right on platforms whose descriptions differ.
  return std::string(actions::get_action(id)->description);
}

TEST(FixBrief, ListsProposalsWithDescriptions) {
  Incident inc;
  inc.summary = "chrome.exe is using 90% CPU.";
  inc.trigger_detail = "ignored";
  // The two actions take opposite paths. set_priority is in the registry, so it shows a title, its
  // reason after a dash and a description line. make_coffee has no title to show, so its id is
  // printed with a space for the underscore and no description follows; its reason is only blanks,
  // which trims to nothing and drops the dash too.
  inc.proposed_actions = {act("set_priority", {{"pid", 1}, {"name", "chrome.exe"}},
                              "Lower it", Risk::soft),
                          act("make_coffee", {}, "   ", Risk::deep)};
  EXPECT_EQ(build_fix_brief(inc),
            "Here's the problem: chrome.exe is using 90% CPU.\n\n"
            "Proposed fix:\n"
            "• Lower process priority — Lower it (soft)\n"
            "  " + description("set_priority") + "\n"
            "• make coffee (deep)\n\n" +
                PLAIN_APPROVAL);
}

TEST(FixBrief, SecurityProductSwitchesTheApproval) {
  Incident inc;
  inc.summary = "Defender is scanning.";
  // Both targets are recognised as security software, but the note depends on the action. Lowering
  // priority earns the assurance that protection stays on, while stopping a service only gets the
  // warning about what it changes.
  inc.proposed_actions = {act("set_priority", {{"name", "MsMpEng.exe"}}, "", Risk::soft),
                          act("stop_service", {{"service", "bdagent.exe"}}, "", Risk::deep)};
  EXPECT_EQ(build_fix_brief(inc),
            "Here's the problem: Defender is scanning.\n\n"
            "Proposed fix:\n"
            "• Lower process priority (soft)\n"
            "  " + description("set_priority") + "\n"
            "  That changes MsMpEng.exe. Protection stays on; this only yields CPU.\n"
            "• Stop a named service (deep)\n"
            "  " + description("stop_service") + "\n"
            "  That changes bdagent.exe, which is a security product.\n\n" +
                SECURITY_APPROVAL);
  // clearing temp files near a security product is not a security change
  inc.proposed_actions = {act("clear_temp", {{"name", "msmpeng.exe"}}, "", Risk::soft)};
  // Searches for the closing paragraph alone, as the rest of the brief is not the point here. The
  // args carry the same kind of name as above, so the action id must have a part in the choice.
  EXPECT_NE(build_fix_brief(inc).find(PLAIN_APPROVAL), std::string::npos);
}

TEST(HasFixBrief, OnlyAssistantMessagesThatBeginWithIt) {
  Incident inc;
  EXPECT_FALSE(has_fix_brief(inc));
  // Each message meets one condition and misses the other: the first has the right opening but
  // comes from the user, the second comes from the assistant but has the opening further in.
  inc.messages = {msg(Role::user, "Here's the problem: mine"),
                  msg(Role::assistant, "So. Here's the problem: x")};
  EXPECT_FALSE(has_fix_brief(inc));
  // Uses the real output of build_fix_brief, so the opening it writes and the one has_fix_brief
  // looks for cannot drift apart unnoticed.
  inc.messages.push_back(msg(Role::assistant, build_fix_brief(inc)));
  EXPECT_TRUE(has_fix_brief(inc));
}

// The name becomes part of the GoogleTest test name, so it must be unique in the table and hold
// only letters, digits and underscores.
struct ResultCase {
  std::string name;
  json::object result;
  std::string text;
};
// Among the ok rows, the detail is trimmed and follows the tick. Output that looks like a table,
// with a row of dashes under its header, is replaced by a pointer to the terminal. A lesson note
// is added unless the text already contains it: with "Done" as both detail and note, the word
// appears once, followed by the action's description.
class OneResultLine : public ::testing::TestWithParam<ResultCase> {};
TEST_P(OneResultLine, Table) { EXPECT_EQ(_one_result_line(GetParam().result), GetParam().text); }

// Closes the text of each need_deep row. The lines before it appear only when their field is
// present, so a bare status leaves just the first sentence and this one. An undo hint on the
// result wins over the one inside the action, and the assurance about the scan is given for
// set_priority but not for quit_process.
const std::string DEEP_APPROVE =
    "To approve: press Looks Good 👍 on the confirm card in this chat. Cancel leaves everything "
    "as-is. Typing in the chat box is not the approval.";

// The status picks the opening; need_admin, error and a missing status share "Couldn't run it." A
// denial whose detail mentions a security product, in either letter case, also explains the fix
// and how to approve it, with "that process" standing in when the args name no target.
INSTANTIATE_TEST_SUITE_P(
    Table, OneResultLine,
    ::testing::Values(
        ResultCase{"ok_plain", {{"status", "ok"}, {"detail", "  Removed 3 files "}},
                   "✅ Removed 3 files"},
        ResultCase{"ok_empty", {{"status", "ok"}, {"detail", ""}}, "✅"},
        ResultCase{"ok_dump",
                   {{"status", "ok"}, {"detail", "Name Id\n---- --\nsh 1"}},
                   "✅ Command finished. The output is in the terminal above."},
        ResultCase{"ok_lesson",
                   {{"status", "ok"}, {"detail", "Started WSearch"}, {"lesson_note", SEEN_BEFORE}},
                   "✅ Started WSearch This resolved the earlier issue. This issue was seen "
                   "earlier, applying the fix directly."},
        ResultCase{"ok_description",
                   {{"status", "ok"},
                    {"detail", "Done"},
                    {"lesson_note", "Done"},  // already in the text
                    {"action", json::object{{"description", "Stops it."}}}},
                   "✅ Done Stops it."},
        ResultCase{"need_deep_full",
                   {{"status", "need_deep"},
                    {"token", "t"},
                    {"action", json::object{{"id", "set_priority"},
                                            {"title", "Lower process priority"},
                                            {"description", "Yields the CPU."},
                                            {"undo_hint", "Reset it."},
                                            {"args", json::object{{"name", "MsMpEng.exe"}}}}}},
                   "Lower process priority needs a second confirm before I touch the system.\n"
                   "What this does: Yields the CPU.\n"
                   "Target: MsMpEng.exe.\n"
                   "This does not stop the scan or turn protection off. It only lowers how much "
                   "CPU that process can grab until you reset it.\n"
                   "Undo: Reset it.\n" +
                       DEEP_APPROVE},
        ResultCase{"need_deep_bare",
                   {{"status", "need_deep"}, {"undo_hint", " From result "},
                    {"action", json::object{{"undo_hint", "from action"},
                                            {"id", "quit_process"},
                                            {"args", json::object{{"name", "msmpeng.exe"}}}}}},
                   "This change needs a second confirm before I touch the system.\n"
                   "Target: msmpeng.exe.\n"
                   "Undo: From result\n" +
                       DEEP_APPROVE},
        ResultCase{"need_deep_nothing", {{"status", "need_deep"}},
                   "This change needs a second confirm before I touch the system.\n" +
                       DEEP_APPROVE},
        ResultCase{"need_card", {{"status", "need_card"}, {"detail", "Press Run the fix on the card."}},
                   "I didn't run it yet. Press Run the fix on the card if you want this proposed."},
        ResultCase{"denied_security",
                   {{"status", "denied"},
                    {"detail", "msmpeng.exe is a Security Product — needs a clear ask"},
                    {"action", json::object{{"args", json::object{{"name", "msmpeng.exe"}}}}}},
                   "I didn't run it. msmpeng.exe is a Security Product — needs a clear ask\n"
                   "What the proposed fix would do: lower msmpeng.exe's CPU priority so the rest "
                   "of the machine can stay responsive. It would not stop the scan or turn "
                   "protection off.\n"
                   "To approve: press Run the fix on the card, then Looks Good 👍 on the "
                   "confirm card. That second click is the approval."},
        ResultCase{"denied_security_no_target",
                   {{"status", "denied"}, {"detail", "a security product"}},
                   "I didn't run it. a security product\n"
                   "What the proposed fix would do: lower that process's CPU priority so the "
                   "rest of the machine can stay responsive. It would not stop the scan or turn "
                   "protection off.\n"
                   "To approve: press Run the fix on the card, then Looks Good 👍 on the "
                   "confirm card. That second click is the approval."},
        ResultCase{"denied", {{"status", "denied"}, {"detail", " Blocked by policy "}},
                   "I didn't run it. Blocked by policy"},
        ResultCase{"denied_empty", {{"status", "denied"}}, "I didn't run it."},
        ResultCase{"need_admin", {{"status", "need_admin"}, {"detail", "Access is denied."}},
                   "Couldn't run it. Access is denied."},
        ResultCase{"error_empty", {{"status", "error"}}, "Couldn't run it."},
        ResultCase{"no_status", {{"detail", "odd"}}, "Couldn't run it. odd"}),
    [](const auto& info) { return info.param.name; });

TEST(DescribeFixResults, JoinsWithBlankLines) {
  EXPECT_EQ(describe_fix_results({}),
            "There's no proposed fix to run yet. Tell me what you want to try.");
  // Results keep their order and are separated by one blank line, with none after the last.
  EXPECT_EQ(describe_fix_results({{{"status", "ok"}, {"detail", "A"}},
                                  {{"status", "error"}, {"detail", "B"}}}),
            "✅ A\n\nCouldn't run it. B");
  // An empty object still counts as a result: it has no status, so it reads as a failure instead
  // of being skipped. The need_card text is the same here without a detail as in the table with
  // one.
  EXPECT_EQ(describe_fix_results({{{"status", "need_card"}}, {}}),
            "I didn't run it yet. Press Run the fix on the card if you want this proposed.\n\n"
            "Couldn't run it.");
}

}  // namespace
}  // namespace vexmoor::agent
