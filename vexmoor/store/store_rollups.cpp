// Minute rollups: written once a minute, kept BASELINE_DAYS days.
#include "vexmoor/store/store.hpp"
#include "vexmoor/store/store_rows.hpp"

#include <limits>

#include "vexmoor/base/config.hpp"
#include "vexmoor/db/sqlite.hpp"

namespace vexmoor {

using namespace store_rows;

namespace {

// A rollup's top list, read leniently: what is not a list reads as none and
// entries that are not top processes are left out.
void read_top(std::string_view text, std::vector<TopProcess>& out) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return;
  for (const auto& item : parsed->get_array()) {
    std::vector<FieldError> errs;
    // Each item has its own error list, which is dropped with it, so one bad entry does not affect
    // the rest.
    if (auto p = try_from_json<TopProcess>(item, errs)) out.push_back(std::move(*p));
  }
}

}  // namespace

namespace store_sql {
// samples_since reads these columns by position, with id as 0 and top_json as 9, so a change in
// their order must be made there too. The id settles the order of rows with equal times.
const std::string_view SELECT_SAMPLES_SINCE =
    "SELECT id, ts, cpu, ram_percent, ram_used, disk_percent, disk_read_bps, disk_write_bps, "
    "disk_util, top_json FROM samples WHERE ts >= ?1 ORDER BY ts, id";
// Strictly earlier, so a row exactly at the cutoff is kept.
const std::string_view DELETE_SAMPLES_BEFORE = "DELETE FROM samples WHERE ts < ?1";
}  // namespace store_sql

void Store::insert_rollup(const RollupMinute& m) {
  std::string top_text = dump_json_ascii(to_json(m.top));
  std::lock_guard lock(mu_);
  auto& db = _db();
  // Adding the new minute and dropping old ones happen together, so each insert also keeps the
  // table to its time span without a separate cleanup.
  SqliteTransaction tx(db);
  {
    auto st = db.cached(
        "INSERT INTO samples (ts, cpu, ram_percent, ram_used, disk_percent, disk_read_bps, "
        "disk_write_bps, disk_util, top_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    st.bind_all(m.ts, m.cpu, m.ram_percent, m.ram_used, m.disk_percent, m.disk_read_bps,
                m.disk_write_bps, m.disk_util, top_text);
    st.run();
  }
  {
    auto st = db.cached(store_sql::DELETE_SAMPLES_BEFORE);
    // The cutoff is counted back from the new rollup's own time, not from the clock. With m.ts at
    // 1000000 and a span of 2 days it would be 1000000 - 172800 = 827200, and rows before that go.
    st.bind(1, m.ts - static_cast<double>(config::BASELINE_DAYS) * 86400.0);
    st.run();
  }
  tx.commit();
}

// The start time is inclusive. Passing with_top as false leaves each top list empty and saves
// parsing its JSON.
std::vector<RollupMinute> Store::samples_since(double t, bool with_top) {
  std::vector<RollupMinute> out;
  std::lock_guard lock(mu_);
  auto st = _db().cached(store_sql::SELECT_SAMPLES_SINCE);
  st.bind(1, t);
  auto measure = [&](int col) {
    // NULL becomes NaN rather than 0, so a missing measurement is not mistaken for an idle one.
    // Callers must allow for it, as NaN spreads through sums and compares false.
    return st.is_null(col) ? std::numeric_limits<double>::quiet_NaN() : st.get_double(col);
  };
  while (st.step()) {
    RollupMinute m;
    m.ts = measure(1);
    m.cpu = measure(2);
    m.ram_percent = measure(3);
    m.ram_used = measure(4);
    m.disk_percent = measure(5);
    m.disk_read_bps = measure(6);
    m.disk_write_bps = measure(7);
    m.disk_util = measure(8);
    // The view is parsed within this step, before the next st.step() can invalidate the column's
    // text.
    if (with_top && !st.is_null(9)) read_top(st.get_view(9), m.top);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vexmoor
