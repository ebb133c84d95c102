// The settings rows: one key each, its value as JSON text.
#include "vexmoor/store/store.hpp"
#include "vexmoor/store/store_rows.hpp"

#include "vexmoor/db/sqlite.hpp"

namespace vexmoor {

using namespace store_rows;

void Store::_ensure_settings() {
  auto& db = _db();
  for (const auto& kv : to_object(Settings{})) {
    auto st = db.cached("INSERT OR IGNORE INTO settings (key, value) VALUES (?1, ?2)");
    st.bind_all(std::string_view(kv.key()), dump_json_ascii(kv.value()));
    st.run();
  }
}

Settings Store::get_settings() {
  json::object o;
  {
    std::lock_guard lock(mu_);
    auto st = _db().cached("SELECT key, value FROM settings");
    while (st.step()) {
      json::value v = nullptr;
      if (!st.is_null(1)) {
        std::string text = st.get_text(1);
        auto parsed = parse_json(text);
        v = parsed ? std::move(*parsed) : json::value(json::string(text));
      }
      o[st.get_text(0)] = std::move(v);
    }
  }
  o["remote_view"] = false;
  return validate<Settings>(o, "settings");
}

Settings Store::put_settings(const Settings& settings) {
  json::object o = to_object(settings);
  o["remote_view"] = false;
  {
    std::lock_guard lock(mu_);
    auto& db = _db();
    SqliteTransaction tx(db);
    for (const auto& kv : o) {
      auto st = db.cached(
          "INSERT INTO settings (key, value) VALUES (?1, ?2) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
      st.bind_all(std::string_view(kv.key()), dump_json_ascii(kv.value()));
      st.run();
    }
    tx.commit();
    ++settings_version_;
  }
  return get_settings();
}

}  // namespace vexmoor
