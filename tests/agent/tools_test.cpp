#include "vexmoor/agent/tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/agent_host.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/agent/llm/errors.hpp"
#include "vexmoor/agent/screening.hpp"

namespace vexmoor::agent {
namespace {

using testing::AgentTestHost;

template <class T>
T run_sync(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> k;
  for (const auto& m : o) k.emplace_back(m.key());
  return k;
}

json::value parsed(const std::string& text) { return json::parse(text); }

Sample two_process_sample() {
  Sample s;
  s.ts = 1700000000.5;
  s.cpu = 97.4;
  s.ram_percent = 61.0;
  s.ram_used_bytes = 5'000'000'000;  // 4.6566 GB
  s.disk_percent = 48.2;
  s.disk_read_bps = 3.456 * 1048576;
  s.disk_write_bps = 0.004 * 1048576;
  s.disk_util = 12.0;
  s.idle_seconds = 3.0;
  s.hung_pids = {77};
  ProcessSnap a;
  a.pid = 4242;
  a.name = "chrome";
  a.cpu = 88.25;
  a.rss = 734003200;  // 700.0 MB
  a.status = "running";
  ProcessSnap b;
  b.pid = 77;
  b.name = "notepad";
  b.cpu = 0.04;
  b.rss = 1048576 * 3 / 2;  // 1.5 MB
  b.status = "sleeping";
  b.hung = true;
  s.processes = {a, b};
  return s;
}

TEST(ModelJson, NumbersInTheirShortDecimalForm) {
  struct C {
    json::value v;
    const char* text;
  };
  const std::vector<C> cases = {
      {97.4, "97.4"},     {12.0, "12.0"},       {0.0, "0.0"},    {-1.5, "-1.5"},
      {0.25, "0.25"},     {1e16, "1e+16"},      {123456789012345.0, "123456789012345.0"},
      {42, "42"},         {json::value(nullptr), "null"}, {true, "true"}, {"a\"b", R"("a\"b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_json(c.v), c.text);
  EXPECT_EQ(model_json(json::object{{"b", 1}, {"a", json::array{1.5, "x"}}}),
            R"({"b":1,"a":[1.5,"x"]})");
  EXPECT_EQ(round_to(2.675, 2), 2.67);  // the binary value is below the tie
  EXPECT_EQ(round_to(0.125, 2), 0.12);  // an exact tie goes to even
  EXPECT_EQ(round_to(700.04, 1), 700.0);
}

TEST(ReadPayloads, SnapshotKeysOrderAndRounding) {
  const Sample s = two_process_sample();
  json::object rich = parsed(snapshot_json(&s, true)).as_object();
  EXPECT_EQ(keys_of(rich),
            (std::vector<std::string>{"ts", "cpu", "ram_percent", "ram_used_gb", "disk_percent",
                                      "disk_read_mbps", "disk_write_mbps", "disk_util", "disk_busy",
                                      "idle_seconds", "hung_pids", "processes", "rich_snapshot"}));
  EXPECT_EQ(rich.at("ts").as_double(), 1700000000.5);
  EXPECT_EQ(rich.at("ram_used_gb").as_double(), 4.66);
  EXPECT_EQ(rich.at("disk_read_mbps").as_double(), 3.46);
  EXPECT_EQ(rich.at("disk_write_mbps").as_double(), 0.0);
  EXPECT_EQ(rich.at("disk_busy").as_double(), 12.0);
  EXPECT_EQ(rich.at("hung_pids"), (json::array{77}));
  const json::array& procs = rich.at("processes").as_array();
  ASSERT_EQ(procs.size(), 2u);
  EXPECT_EQ(keys_of(procs[0].as_object()),
            (std::vector<std::string>{"pid", "name", "cpu", "rss_mb", "hung", "status"}));
  EXPECT_EQ(procs[0].at("cpu").as_double(), 88.2);
  EXPECT_EQ(procs[0].at("rss_mb").as_double(), 700.0);
  EXPECT_EQ(procs[1].at("cpu").as_double(), 0.0);
  EXPECT_EQ(procs[1].at("rss_mb").as_double(), 1.5);
  EXPECT_EQ(procs[1].at("hung"), true);

  json::object plain = parsed(snapshot_json(&s, false)).as_object();
  EXPECT_EQ(plain.at("rich_snapshot"), false);
  EXPECT_FALSE(plain.at("processes").as_array()[0].as_object().contains("status"));

  Sample with_extra = s;
  with_extra.extra["gpu"] = 40;
  EXPECT_EQ(keys_of(parsed(snapshot_json(&with_extra, true)).as_object()).back(), "extra");
}

TEST(ReadPayloads, DiskTopProcessesAndMissingSamples) {
  const Sample s = two_process_sample();
  json::object disk = parsed(disk_json(&s)).as_object();
  EXPECT_EQ(keys_of(disk), (std::vector<std::string>{"space_percent", "busy_percent", "util_percent",
                                                     "read_mbps", "write_mbps", "note"}));
  EXPECT_EQ(disk.at("space_percent").as_double(), 48.2);
  EXPECT_EQ(disk.at("read_mbps").as_double(), 3.46);
  EXPECT_EQ(disk.at("note").as_string(), DISK_NOTE);

  json::array top = parsed(top_processes_json(&s)).as_array();
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(keys_of(top[1].as_object()),
            (std::vector<std::string>{"pid", "name", "cpu", "rss_mb", "status", "hung"}));
  EXPECT_EQ(top[1].at("status"), "sleeping");

  EXPECT_EQ(parsed(snapshot_json(nullptr, true)), (json::object{{"error", "no sample yet"}}));
  EXPECT_EQ(parsed(disk_json(nullptr)), (json::object{{"error", "no sample yet"}}));
  EXPECT_EQ(parsed(top_processes_json(nullptr)), json::array{});
  EXPECT_EQ(parsed(baseline_json(nullptr, {})), (json::object{{"error", "no sample"}}));
}

struct ToolsFixture : ::testing::Test {
  vexmoor::testing::TempDir dir{"vx-tools"};
  AgentTestHost host{dir.path() / "board.db"};
  Incident card;
  void SetUp() override {
    Incident c;
    c.id = "card-1";
    c.summary = "Looking into it…";
    card = host.db->create_incident(c);
  }
  InvestDeps deps(bool desk = false) {
    return InvestDeps{&host, card.id, desk ? "chat" : "trigger", false, desk};
  }
};

TEST_F(ToolsFixture, MemoryPayloads) {
  host.db->add_rule("cpu_spike:chrome", "compiles");
  host.db->add_mute("mem_hog:*", unix_now() + 3600, "busy");
  host.db->add_mute("old", unix_now() - 10, "gone");
  json::object rules = parsed(rules_json(host.list_rules(), host.active_mutes())).as_object();
  EXPECT_EQ(keys_of(rules), (std::vector<std::string>{"thats_fine", "busy_mutes"}));
  ASSERT_EQ(rules.at("thats_fine").as_array().size(), 1u);
  EXPECT_EQ(rules.at("thats_fine").as_array()[0].at("pattern"), "cpu_spike:chrome");
  ASSERT_EQ(rules.at("busy_mutes").as_array().size(), 1u);
  EXPECT_EQ(rules.at("busy_mutes").as_array()[0].at("pattern"), "mem_hog:*");

  json::array open = parsed(open_incidents_json(host.open_incidents())).as_array();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].at("id"), "card-1");
  EXPECT_EQ(open[0], to_json(*host.db->get_incident("card-1")));  // the full record

  Settings st = host.db->get_settings();
  EXPECT_EQ(parsed(settings_json(st)), to_json(st));

  json::object none = parsed(lessons_json(std::nullopt)).as_object();
  EXPECT_EQ(keys_of(none), (std::vector<std::string>{"lessons", "prompt", "auto_accept", "admin_granted"}));
  EXPECT_EQ(none.at("prompt"), "");
  AgentSession session = host.db->get_agent_session();
  ErrorLesson l;
  l.key = "access denied";
  l.error = "Access denied";
  l.fix = "elevated";
  l.action_id = "run_command";
  session.lessons = {l};
  session.admin_granted = true;
  host.db->save_agent_session(session);
  json::object with = parsed(lessons_json(host.agent_session())).as_object();
  EXPECT_EQ(with.at("lessons").as_array().size(), 1u);
  EXPECT_NE(with.at("prompt").as_string().find("Access denied"), json::string::npos);
  EXPECT_EQ(with.at("admin_granted"), true);

  json::array acts = parsed(actions_json()).as_array();
  ASSERT_FALSE(acts.empty());
  EXPECT_EQ(keys_of(acts[0].as_object()),
            (std::vector<std::string>{"id", "title", "risk", "undo_hint", "needs_admin", "description"}));
}

TEST(ActionArgs, KeysOnlyWhenGiven) {
  struct C {
    std::optional<std::int64_t> pid;
    std::optional<std::string> name, service, plan, command;
    bool elevated;
    json::object want;
  };
  const std::vector<C> cases = {
      {0, "", std::nullopt, std::nullopt, std::nullopt, false, {{"pid", 0}}},
      {std::nullopt, "chrome", "", "", "", false, {{"name", "chrome"}}},
      {12, "x", "svc", "balanced", "dir", true,
       {{"pid", 12}, {"name", "x"}, {"service", "svc"}, {"plan", "balanced"}, {"command", "dir"}, {"elevated", true}}},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    json::object got = action_args(c.pid, c.name, c.service, c.plan, c.command, c.elevated);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(keys_of(got), keys_of(c.want));
  }
}

TEST_F(ToolsFixture, ProposeAttachesWithTheRegistryRisk) {
  json::object r = propose(deps(), "run_command", "user asked", {.command = "ipconfig /flushdns"});
  EXPECT_EQ(r.at("status"), "proposed");
  EXPECT_EQ(r.at("action"), (json::object{{"action_id", "run_command"},
                                         {"args", json::object{{"command", "ipconfig /flushdns"}}},
                                         {"reason", "user asked"},
                                         {"risk", "deep"}}));
  json::object p = propose(deps(), "set_priority", "hog", {.pid = 4242, .name = "chrome"});
  EXPECT_EQ(p.at("action").at("risk"), "soft");
  EXPECT_EQ(propose(deps(), "format_disk", "no", {}),
            (json::object{{"status", "error"}, {"detail", "unknown action"}}));
  ASSERT_EQ(host.proposals.size(), 2u);
  EXPECT_EQ(host.db->get_incident("card-1")->proposed_actions.size(), 2u);
  EXPECT_TRUE(host.traces.empty());  // not desk mode
  // In desk mode the proposal leaves its trace.
  propose(deps(true), "clear_temp", "space", {});
  ASSERT_EQ(host.traces.size(), 1u);
  EXPECT_EQ(host.traces[0].title, "Proposing a fix");
  EXPECT_EQ(host.traces[0].detail, "clear_temp");
}

TEST_F(ToolsFixture, ExecuteRetargetsOnlyAtTheDeskAndShowsTheModelItsView) {
  host.samples.push_back(two_process_sample());  // chrome is pid 4242 now
  host.action_answer = [](const ProposedAction&) {
    return json::object{{"status", "ok"},
                        {"detail", "  lowered  "},
                        {"lesson_applied", true},
                        {"lesson_note", "Used the fix from earlier"},
                        {"log_id", 9}};
  };
  json::object out = run_sync(execute(deps(), "set_priority", {.pid = 1111, .name = "chrome"}));
  ASSERT_EQ(host.actions.size(), 1u);
  EXPECT_EQ(host.actions[0].item.args.at("pid"), 1111);  // unchanged outside the desk
  EXPECT_EQ(host.actions[0].item.reason, "agent execute_action");
  EXPECT_EQ(host.actions[0].source, "trigger");
  EXPECT_EQ(host.actions[0].incident_id, "card-1");
  EXPECT_FALSE(host.actions[0].deep_confirmed);
  EXPECT_EQ(out.at("next"), "Used the fix from earlier");
  EXPECT_EQ(out.at("detail"), "lowered");
  EXPECT_EQ(out.at("log_id"), 9);

  run_sync(execute(deps(true), "set_priority", {.pid = 1111, .name = "chrome", .elevated = true}));
  ASSERT_EQ(host.actions.size(), 2u);
  EXPECT_EQ(host.actions[1].item.args.at("pid"), 4242);  // the live pid of that name
  EXPECT_EQ(host.actions[1].item.args.at("elevated"), true);
  EXPECT_EQ(host.actions[1].source, "chat");
  // The desk passes on whether the user ordered it, never an order of its own.
  EXPECT_FALSE(host.actions[1].chat_imperative);
  ASSERT_EQ(host.traces.size(), 2u);
  EXPECT_EQ(host.traces[0].title, "Running a fix");
  EXPECT_EQ(host.traces[1].status, "ok");
  InvestDeps ordered = deps(true);
  ordered.chat_imperative = true;
  run_sync(execute(ordered, "set_priority", {.pid = 1111, .name = "chrome"}));
  ASSERT_EQ(host.actions.size(), 3u);
  EXPECT_TRUE(host.actions[2].chat_imperative);
  host.traces.clear();

  host.action_answer = [](const ProposedAction&) {
    return json::object{{"status", "ok"},
                        {"detail", "Name    Id\n----    --\nchrome  1\nedge    2\n"}};
  };
  json::object dump = run_sync(execute(deps(), "run_command", {.command = "Get-Process"}));
  EXPECT_EQ(dump.at("detail"), "Output is in the terminal pane. Summarize for the human. Do not paste it.");
  host.action_answer = [](const ProposedAction&) { return json::object{{"status", "need_card"}}; };
  json::object bare = run_sync(execute(deps(), "clear_temp", {}));
  EXPECT_EQ(bare.at("detail"), "");  // always present
  EXPECT_EQ(run_sync(execute(deps(), "nope", {})),
            (json::object{{"status", "error"}, {"detail", "unknown action"}}));
  EXPECT_EQ(host.actions.size(), 5u);  // the unknown id never reached the action path
}

TEST(Toolsets, ThreeToolsetsWithTheirToolsAndBudgets) {
  auto sets = investigator_toolsets(3);
  ASSERT_EQ(sets.size(), 3u);
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"observe",
       {"get_snapshot", "get_disk", "get_top_processes", "get_process_detail",
        "compare_baseline_tool", "get_recent_trend"}},
      {"memory", {"list_open_incidents", "list_rules", "get_settings_tool", "list_lessons"}},
      {"act", {"list_actions", "propose_action", "execute_action", "terminal"}},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sets[i].id, want[i].first);
    std::vector<std::string> names;
    for (const auto& t : sets[i].tools) {
      names.push_back(t.name);
      EXPECT_TRUE(t.description.empty()) << t.name;
    }
    EXPECT_EQ(names, want[i].second);
    EXPECT_EQ(sets[i].max_retries, 3);
  }
  EXPECT_EQ(sets[0].instructions, OBSERVE_INSTRUCTIONS);
  EXPECT_EQ(sets[1].instructions, MEMORY_INSTRUCTIONS);
  EXPECT_EQ(sets[2].instructions, ACT_INSTRUCTIONS);
  const json::object& exec = sets[2].tools[2].parameters;
  EXPECT_EQ(exec.at("required"), (json::array{"action_id"}));
  EXPECT_EQ(exec.at("properties").at("pid").at("type"), (json::array{"integer", "null"}));
  EXPECT_EQ(exec.at("properties").at("elevated").at("type"), "boolean");
  EXPECT_EQ(sets[2].tools[1].parameters.at("required"), (json::array{"action_id", "reason"}));
  EXPECT_EQ(sets[0].tools[3].parameters.at("required"), (json::array{"pid"}));
}

}  // namespace
}  // namespace vexmoor::agent
