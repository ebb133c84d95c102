// The outbox table of the board database and laying a pulled bundle into a
// database: a file made before the table existed stays readable, one
// waiting change per record, an in-flight send of a replaced copy does not
// remove the newer one, wipes empty it, merges never announce.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "vexmoor/activity/port.hpp"
#include "vexmoor/db/sqlite.hpp"
#include "vexmoor/runtime/mirror.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {
namespace {

TEST(Outbox, AnOlderFileGainsTheTableAndKeepsItsRows) {
  testing::TempDir dir("vx-outbox-old");
  const auto path = dir.path() / "app.db";
  {
    // A file as an earlier release left it: no outbox, one card.
    SqliteConnection db(path);
    db.exec_script(
        "CREATE TABLE incidents (id TEXT PRIMARY KEY, created_at REAL, updated_at REAL, "
        "source TEXT, trigger_kind TEXT, trigger_detail TEXT, fingerprint TEXT, status TEXT, "
        "color TEXT, summary TEXT, severity TEXT, root_cause TEXT, is_likely_work INTEGER, "
        "question_if_unsure TEXT, question_answered INTEGER, proposed_actions_json TEXT, "
        "primary_process TEXT, primary_pid INTEGER, messages_json TEXT, diagnosis_json TEXT);"
        "INSERT INTO incidents (id, created_at, updated_at, source, status, color, summary) "
        "VALUES ('old-1', 1.0, 2.0, 'trigger', 'open', 'yellow', 'from before');");
  }
  Store store(path);
  auto card = store.get_incident("old-1");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->summary, "from before");
  store.outbox_put("rule", "r-1", json::object{{"id", "r-1"}});
  EXPECT_EQ(store.outbox_size(), 1);
}

TEST(Outbox, OneWaitingChangePerRecordInItsPlace) {
  testing::TempDir dir("vx-outbox");
  Store store(dir.path() / "app.db");
  store.outbox_put("incident", "a", json::object{{"v", 1}});
  store.outbox_put("rule", "r", json::object{{"v", 1}});
  store.outbox_put("incident", "a", json::object{{"v", 2}});
  store.outbox_put_many({{"incident", "b", json::object{{"v", 1}}},
                         {"session", "a", json::object{{"v", 9}}}});  // another kind, same id
  auto line = store.outbox_peek(10);
  ASSERT_EQ(line.size(), 4u);
  EXPECT_EQ(line[0].record_id, "a");
  EXPECT_EQ(line[0].payload, (json::object{{"v", 2}}));  // replaced where it stood
  EXPECT_EQ(line[0].version, 2);
  EXPECT_EQ(line[1].kind, "rule");
  EXPECT_EQ(line[2].record_id, "b");
  EXPECT_EQ(line[3].kind, "session");
  EXPECT_EQ(store.outbox_peek(2).size(), 2u);

  // The copy in flight was replaced: removing the sent version keeps the
  // newer one waiting.
  OutboxEntry sent = line[1];
  store.outbox_put("rule", "r", json::object{{"v", 2}});
  EXPECT_FALSE(store.outbox_done(sent.seq, sent.version));
  EXPECT_EQ(store.outbox_size(), 4);
  store.outbox_done_many({{line[0].seq, line[0].version}, {line[2].seq, line[2].version}});
  EXPECT_EQ(store.outbox_size(), 2);
  auto rest = store.outbox_peek(10);
  EXPECT_EQ(rest[0].kind, "rule");
  EXPECT_EQ(rest[0].payload, (json::object{{"v", 2}}));

  store.wipe();
  EXPECT_EQ(store.outbox_size(), 0);
}

// Each mirrored write keeps its change in the outbox in its own
// transaction: it is there by the time the write is announced, under the
// record's id, as the record was written; nothing is kept while the outbox
// is not wanted.
TEST(Outbox, EveryMirroredWriteKeepsItsChangeWithItsRow) {
  testing::TempDir dir("vx-outbox-tx");
  Store store(dir.path() / "app.db");
  bool wanted = true;
  std::vector<std::pair<std::string, std::int64_t>> seen;  // kind, outbox size then
  store.set_activity_hook(
      [&](const std::string& kind, const json::value&) { seen.emplace_back(kind, store.outbox_size()); },
      [&] { return wanted; });

  Incident card;
  card.id = "card-1";
  card.created_at = unix_now();
  store.create_incident(card);
  card.summary = "second state";
  store.save_incident(card);
  const Rule rule = store.add_rule("chrome", "");
  const Mute mute = store.add_mute("npm", unix_now() + 60, "");
  const ActionLogRow row = store.log_action("set_priority", ActionSource::confirm, ActionStatus::ok);
  AgentSession desk = store.get_agent_session();
  ChatMessage m;
  m.role = Role::user;
  m.content = "why is it slow";
  desk.messages = {m};
  store.save_agent_session(desk);

  std::map<std::string, json::value> kept;  // "kind/record id"
  for (const OutboxEntry& e : store.outbox_peek(100)) kept[e.kind + "/" + e.record_id] = e.payload;
  EXPECT_EQ(kept.size(), 6u);
  EXPECT_EQ(kept["incident/card-1"], to_json(*store.get_incident("card-1")));
  EXPECT_EQ(kept["rule/" + rule.id], to_json(rule));
  EXPECT_EQ(kept["mute/" + mute.id], to_json(mute));
  EXPECT_EQ(kept["action_log/" + row.id], to_json(row));
  EXPECT_EQ(kept["session/desk"], to_json(store.get_agent_session()));
  EXPECT_EQ(kept["chat_thread/agent-desk"], to_json(*store.get_chat_thread("agent-desk")));
  // Announced only after the change was in the file.
  std::set<std::string> kinds;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    kinds.insert(seen[i].first);
    EXPECT_GE(seen[i].second, 1) << seen[i].first;
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"incident", "rule", "mute", "action_log", "session",
                                          "chat_thread"}));

  wanted = false;
  store.add_rule("quiet", "");
  store.log_action("clear_temp", ActionSource::confirm, ActionStatus::ok);
  EXPECT_EQ(store.outbox_size(), 6);
  store.set_activity_hook({});
  store.add_rule("unhooked", "");
  EXPECT_EQ(store.outbox_size(), 6);
}

TEST(ApplyBundle, MergesInOrderWithoutAnnouncing) {
  testing::TempDir dir("vx-apply");
  Store store(dir.path() / "app.db");
  std::vector<std::string> announced;
  store.set_activity_hook([&](const std::string& k, const json::value&) { announced.push_back(k); });
  Incident local;
  local.id = "c-1";
  local.created_at = 1;
  local.summary = "local newer";
  store.create_incident(local);
  const double local_time = store.get_incident("c-1")->updated_at;
  announced.clear();

  activity::ActivityBundle b;
  Incident older = local;
  older.updated_at = local_time - 100;
  older.summary = "remote older";
  Incident other = local;
  other.id = "c-2";
  other.updated_at = 50;
  other.summary = "remote only";
  b.incidents = {older, other};
  b.rules = {Rule{"r-1", 10, "chrome", ""}};
  b.mutes = {Mute{"m-1", unix_now() + 600, "npm", ""}};
  b.actions = {ActionLogRow{"a-1", 5, "set_priority", std::nullopt, ActionSource::confirm, ActionStatus::ok, "", ""}};
  AgentSession thread;
  thread.thread_key = "t-1";
  thread.updated_at = 20;
  activity::ActivityChat with{"t-1", "Given title", 20, std::nullopt, thread};
  activity::ActivityChat without{"t-2", "No session", 30, std::nullopt, std::nullopt};
  b.chats = {with, without};
  AgentSession desk;
  desk.id = "desk";
  desk.updated_at = unix_now() + 5;
  ChatMessage m;
  m.content = "hello from the laptop";
  desk.messages = {m};
  b.session = desk;

  apply_bundle(store, b);
  EXPECT_EQ(store.get_incident("c-1")->summary, "local newer");
  EXPECT_EQ(store.get_incident("c-2")->summary, "remote only");
  EXPECT_EQ(store.list_rules().size(), 1u);
  EXPECT_EQ(store.active_mutes(unix_now()).size(), 1u);
  EXPECT_EQ(store.list_action_log(10).size(), 1u);
  auto threads = store.list_chat_threads();
  ASSERT_EQ(threads.size(), 1u);  // the entry without a session is skipped
  EXPECT_EQ(threads[0].title, "Given title");
  EXPECT_EQ(store.get_agent_session().messages.size(), 1u);
  EXPECT_TRUE(announced.empty()) << announced.front();
}

}  // namespace
}  // namespace vexmoor
