// Confirm tokens waiting for a fix's second confirmation.
#include "vexmoor/store/store.hpp"
#include "vexmoor/store/store_rows.hpp"

#include "vexmoor/db/sqlite.hpp"

namespace vexmoor {

using namespace store_rows;

// Putting the same token again replaces both its payload and its expiry.
void Store::put_confirm(const std::string& token, const json::object& payload) {
  double expires = 0.0;
  // The payload's own expiry is copied into a column; a missing or non-numeric value becomes 0,
  // which pop_confirm treats as not set.
  if (auto* v = payload.if_contains("expires")) expires = json_number(*v).value_or(0.0);
  std::string text = dump_json_ascii(payload);
  std::lock_guard lock(mu_);
  auto st = _db().cached(
      "INSERT INTO confirms (token, payload_json, expires) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(token) DO UPDATE SET payload_json = excluded.payload_json, "
      "expires = excluded.expires");
  st.bind_all(token, text, expires);
  st.run();
}

// Reads and deletes in one transaction under mu_, so a token can be taken once: a second pop finds
// no row and returns none. No clock is consulted; the expiry goes back inside the payload.
std::optional<json::object> Store::pop_confirm(const std::string& token) {
  std::string text;
  double expires = 0.0;
  {
    std::lock_guard lock(mu_);
    auto& db = _db();
    SqliteTransaction tx(db);
    {
      auto st = db.cached("SELECT payload_json, expires FROM confirms WHERE token = ?1");
      st.bind(1, token);
      if (!st.step()) return std::nullopt;
      text = st.get_text(0);
      expires = st.is_null(1) ? 0.0 : st.get_double(1);
    }
    auto del = db.cached("DELETE FROM confirms WHERE token = ?1");
    del.bind(1, token);
    del.run();
    tx.commit();
  }
  // Parsed after the delete is committed, so a payload that is not a JSON object yields none and
  // its row is gone as well.
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::object payload = std::move(parsed->get_object());
  // The column wins; only when it is 0 or NULL is the payload's own value tried. The result always
  // has a numeric "expires".
  if (expires == 0.0) {
    if (auto* v = payload.if_contains("expires")) expires = json_number(*v).value_or(0.0);
  }
  payload["expires"] = expires;
  return payload;
}

void Store::clear_confirms() {
  std::lock_guard lock(mu_);
  _db().cached("DELETE FROM confirms").run();
}

}  // namespace vexmoor
