// The open cards a Store keeps in memory against what its file answers: after
// every kind of write (create, save, merge, wipe), across reopening, closing,
// unreadable rows and writers on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "vexmoor/db/sqlite.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {
namespace {

// Builds a card with one message and one proposed action, so comparing cards as JSON also covers
// the nested columns. The arguments hold an integer and a real, which must each keep their type.
// An empty summary becomes "card " plus the id.
Incident card(const std::string& id, double created_at, IncidentStatus status,
              const std::string& summary = "") {
  Incident c;
  c.id = id;
  c.created_at = created_at;
  c.updated_at = created_at;
  c.status = status;
  c.color = Color::yellow;
  c.summary = summary.empty() ? "card " + id : summary;
  ChatMessage m;
  m.role = Role::assistant;
  m.content = "about " + id;
  c.messages.push_back(m);
  ProposedAction a;
  a.action_id = "set_priority";
  a.args["pid"] = 4242;
  a.args["share"] = 0.5;
  c.proposed_actions.push_back(a);
  return c;
}

// Reads the list held in memory. An unknown list gives a text that isn't JSON, so it can't equal
// file_text by accident, while a known but empty list gives "[]".
std::string kept_text(Store& db) {
  auto kept = db.open_incidents_kept();
  if (!kept) return "<not known>";
  json::array a;
  for (const auto& c : *kept) a.push_back(to_json(*c));
  return dump_json(a);
}

// Reads through the database and throws if a row can't be read. This read can also turn an unknown
// kept list into a known one, so the order of calls to this and kept_text matters.
std::string file_text(Store& db) {
  json::array a;
  for (const auto& c : db.open_incidents()) a.push_back(to_json(c));
  return dump_json(a);
}

// Unknown and empty both come back as an empty vector. Tests that must tell them apart check
// open_incidents_kept first.
std::vector<std::string> kept_ids(Store& db) {
  std::vector<std::string> ids;
  if (auto kept = db.open_incidents_kept())
    for (const auto& c : *kept) ids.push_back(c->id);
  return ids;
}

// Gives each test its own folder. A Store and a raw connection opened on path() work on the same
// file, which is how rows get damaged behind the Store's back.
struct OpenCards : ::testing::Test {
  testing::TempDir dir{"vx-open-cards"};
  std::filesystem::path path() const { return dir.path() / "board.db"; }
};

TEST_F(OpenCards, EveryWriteLeavesTheKeptListAsTheFileHasIt) {
  Store db(path());
  struct Step {
    const char* what;
    std::function<void()> run;
    // The open cards afterwards, newest first; none: not checked.
    std::optional<std::vector<std::string>> ids;
  };
  using Ids = std::vector<std::string>;
  // The steps share one store and build on each other, so moving or dropping one changes the
  // expected ids of those after it.
  const std::vector<Step> steps = {
      {"an open card", [&] { db.create_incident(card("a", 100, IncidentStatus::open)); }, Ids{"a"}},
      {"a newer one being looked into",
       [&] { db.create_incident(card("b", 200, IncidentStatus::investigating)); }, Ids{"b", "a"}},
      {"a resolved one is not listed",
       [&] { db.create_incident(card("c", 150, IncidentStatus::resolved)); }, Ids{"b", "a"}},
      {"an update of a listed card",
       [&] {
         Incident a = card("a", 100, IncidentStatus::open, "now with a summary");
         db.save_incident(a);
       },
       Ids{"b", "a"}},
      {"a resolved card opened again takes its place by time",
       [&] {
         // At 150 the card belongs between b at 200 and a at 100, so adding it to either end of
         // the list would fail.
         Incident c = card("c", 150, IncidentStatus::open);
         db.save_incident(c);
       },
       Ids{"b", "c", "a"}},
      {"a save naming another created_at keeps the first one",
       [&] {
         // If 50 were stored, b would drop below a at 100. It stays first because the original 200
         // is kept while summary and status change.
         Incident b = card("b", 50, IncidentStatus::open, "b is open now");
         db.save_incident(b);
         auto kept = db.open_incidents_kept();
         // A failed ASSERT leaves only this lambda. The loop below then goes on to compare the
         // lists.
         ASSERT_TRUE(kept && !kept->empty());
         EXPECT_EQ(kept->front()->created_at, 200);
         EXPECT_EQ(kept->front()->summary, "b is open now");
         EXPECT_EQ(kept->front()->status, IncidentStatus::open);
       },
       Ids{"b", "c", "a"}},
      {"a card as old as another: equal times by id, descending",
       [&] { db.create_incident(card("d", 150, IncidentStatus::open)); }, Ids{"b", "d", "c", "a"}},
      {"and one before it by id",
       [&] { db.create_incident(card("bb", 150, IncidentStatus::investigating)); },
       Ids{"b", "d", "c", "bb", "a"}},
      {"a card resolved",
       [&] {
         Incident a = card("a", 100, IncidentStatus::resolved);
         db.save_incident(a);
       },
       Ids{"b", "d", "c", "bb"}},
      {"a newer copy laid in from the cloud",
       [&] {
         Incident e = card("e", 300, IncidentStatus::open, "from the laptop");
         e.updated_at = unix_now() + 60;
         EXPECT_TRUE(db.merge_incident(e));
       },
       Ids{"e", "b", "d", "c", "bb"}},
      {"an older copy from the cloud changes nothing",
       [&] {
         Incident c = card("c", 150, IncidentStatus::fine);
         // The save that reopened c stamped it with the clock, so a time of 1 is older. Had the
         // copy been applied, its status would have taken c off the list.
         c.updated_at = 1;
         EXPECT_FALSE(db.merge_incident(c));
       },
       Ids{"e", "b", "d", "c", "bb"}},
      {"a newer copy from the cloud that closes a card",
       [&] {
         Incident c = card("c", 150, IncidentStatus::fine);
         // Must lie after the time c was last saved, or the merge would be refused like the one
         // before.
         c.updated_at = unix_now() + 120;
         EXPECT_TRUE(db.merge_incident(c));
       },
       Ids{"e", "b", "d", "bb"}},
      {"marked fine, busy and fixed",
       [&] {
         // Covers the four statuses that don't count as open. Card e carries an updated_at up to a
         // minute ahead from its merge, yet a local save still closes it: only merges compare
         // times.
         for (auto [id, st] : {std::pair{"b", IncidentStatus::fine}, {"d", IncidentStatus::busy},
                               {"e", IncidentStatus::fixed}, {"bb", IncidentStatus::resolved}}) {
           Incident x = card(id, 1, st);
           db.save_incident(x);
         }
       },
       Ids{}},
      {"opened again after all that",
       [&] { db.create_incident(card("f", 400, IncidentStatus::open)); }, Ids{"f"}},
      {"wiped", [&] { db.wipe(); }, Ids{}},
      {"a card after the wipe",
       [&] { db.create_incident(card("g", 500, IncidentStatus::investigating)); }, Ids{"g"}},
  };
  // A new file's list is known and empty, not unknown.
  EXPECT_EQ(kept_text(db), "[]");
  for (const Step& s : steps) {
    s.run();
    // Taken before file_text, since reading the file could refresh the kept list and hide a write
    // that failed to update it.
    const std::string kept = kept_text(db);
    EXPECT_EQ(kept, file_text(db)) << s.what;
    if (s.ids) EXPECT_EQ(kept_ids(db), *s.ids) << s.what;
  }
}

TEST_F(OpenCards, KnownOnOpeningAndNotAfterClosing) {
  {
    Store db(path());
    db.create_incident(card("x", 10, IncidentStatus::open));
    db.create_incident(card("y", 20, IncidentStatus::resolved));
    db.create_incident(card("z", 30, IncidentStatus::investigating));
  }
  Store db(path());
  ASSERT_TRUE(db.open_incidents_kept());
  // The second Store made none of these writes, so its list has to come from the file. The
  // resolved y is left out.
  EXPECT_EQ(kept_ids(db), (std::vector<std::string>{"z", "x"}));
  EXPECT_EQ(kept_text(db), file_text(db));
  db.close();
  EXPECT_FALSE(db.open_incidents_kept());
  EXPECT_THROW(db.open_incidents(), StoreError);
}

TEST_F(OpenCards, AnUnreadableRowLeavesItUnknownUntilTheFileReadsAgain) {
  {
    Store db(path());
    db.create_incident(card("ok", 10, IncidentStatus::open));
    db.create_incident(card("bad", 20, IncidentStatus::open));
  }
  {
    // Writes past the Store, leaving a JSON text that breaks off in the middle of an object.
    SqliteConnection raw(path());
    auto st = raw.prepare("UPDATE incidents SET messages_json = '[{\"role\": ' WHERE id = 'bad'");
    st.run();
  }
  // Opening still works; the list is not known, and the file's read fails
  // as it did.
  Store db(path());
  EXPECT_FALSE(db.open_incidents_kept());
  EXPECT_ANY_THROW(db.open_incidents());
  // A write while it is unknown tries the whole list again (and fails again).
  db.create_incident(card("new", 30, IncidentStatus::open));
  EXPECT_FALSE(db.open_incidents_kept());
  // Once the row reads, the next read of the file makes it known.
  {
    SqliteConnection raw(path());
    auto st = raw.prepare("UPDATE incidents SET messages_json = '[]' WHERE id = 'bad'");
    st.run();
  }
  // This read has to come first: it is what makes the kept list known again. The repair went
  // through another connection, which the Store isn't told about.
  const std::string file = file_text(db);
  ASSERT_TRUE(db.open_incidents_kept());
  EXPECT_EQ(kept_text(db), file);
  EXPECT_EQ(kept_ids(db), (std::vector<std::string>{"new", "bad", "ok"}));
}

TEST_F(OpenCards, WritersOnSeveralThreadsAndAReaderAgree) {
  Store db(path());
  std::atomic<bool> done{false};
  std::atomic<int> bad_snapshots{0};
  // A reader sees whole lists only: open statuses, each card once, newest first.
  std::thread reader([&] {
    while (!done) {
      auto kept = db.open_incidents_kept();
      // An unknown list isn't counted as a bad snapshot; the reader just tries again.
      if (!kept) continue;
      std::set<std::string> ids;
      // Larger than any time used here, so the first card of a snapshot always passes the order
      // check.
      double last = 1e300;
      for (const auto& c : *kept) {
        // Equal times are allowed, as the writers share them; only a later time after an earlier
        // one is wrong. A failed insert means the id was already in this snapshot.
        if (!is_open_status(c->status) || !ids.insert(c->id).second || c->created_at > last)
          ++bad_snapshots;
        last = c->created_at;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&db, w] {
      for (int i = 0; i < 60; ++i) {
        // Seven ids per writer over 60 rounds, so cards are rewritten many times and
        // create_incident also meets ids that exist: i = 10 creates number 3, first saved at i =
        // 3.
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i % 7);
        // Equal times across writers, so the file's own order among equals counts.
        const IncidentStatus st = (i % 3 == 2) ? IncidentStatus::resolved : IncidentStatus::open;
        Incident x = card(id, 1000 + (i % 7), st);
        if (i % 5 == 0)
          db.create_incident(x);
        else
          db.save_incident(x);
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set after the writers are joined, so the reader keeps checking for as long as writes are going
  // on.
  done = true;
  reader.join();
  EXPECT_EQ(bad_snapshots.load(), 0);
  EXPECT_EQ(kept_text(db), file_text(db));
  // The last write of each id falls at i = 53 to 59. Of these 53, 56 and 59 are resolved, so each
  // writer leaves four open cards, 16 in all.
  EXPECT_FALSE(kept_ids(db).empty());
}

}  // namespace
}  // namespace vexmoor
