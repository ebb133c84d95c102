// What the Store's record families share, for store/ alone: the desk's ids,
// white-space folding, and reading stored columns back as records (a row
// that does not read back throws StoreError naming the row and column).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmoor/base/models.hpp"
#include "vexmoor/db/sqlite.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor::store_rows {

inline constexpr std::string_view DESK_ID = "desk";
inline constexpr std::string_view DEFAULT_THREAD_KEY = "agent-desk";

// Decodes one UTF-8 sequence at s[i]; an invalid byte decodes as itself with
// length 1 and `valid` false.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len, bool& valid);
// Runs of white space folded to one blank, ends trimmed.
std::string fold_space(std::string_view s);

[[noreturn]] void not_json(const SqliteStatement& st, int col, std::string_view what);

template <class T>
T validate(const json::value& v, std::string_view what) {
  try {
    return from_json<T>(v);
  } catch (const ValidationError& e) {
    throw StoreError(std::string(what) + ": stored row does not read back: " + e.what());
  }
}

// Messages are read against a prototype: a default ChatMessage draws a random
// id, which only a stored message without an id needs.
std::vector<ChatMessage> read_messages(const json::value& v, std::string_view what);

// A JSON column read as a record (or list of records) into `out`; false when
// the column is NULL. The parse tree lives in a scratch buffer: only the
// records built from it outlive the call.
template <class T>
bool record_column(const SqliteStatement& st, int col, const std::string& what, T& out) {
  if (st.is_null(col)) return false;
  unsigned char scratch[8192];
  json::monotonic_resource mr(scratch, sizeof scratch);
  auto parsed = parse_json(st.get_view(col), json::storage_ptr(&mr));
  if (!parsed) not_json(st, col, what);
  const json::value& v = *parsed;
  std::string where = what + ": " + std::string(st.column_name(col));
  if constexpr (std::is_same_v<T, std::vector<ChatMessage>>) {
    out = read_messages(v, where);
  } else {
    out = validate<T>(v, where);
  }
  return true;
}

// A word column read as its vocabulary; a NULL or unknown word fails the row.
template <class E>
E word_column(const SqliteStatement& st, int col, std::string_view field, std::string_view what) {
  std::optional<E> v;
  if (!st.is_null(col)) v = from_word<E>(st.get_text(col));
  if (!v) {
    throw StoreError(std::string(what) + ": stored row does not read back: " + std::string(field) +
                     ": " + detail::vocabulary_message<E>());
  }
  return *v;
}

// A time column that must not be NULL.
double required_time(const SqliteStatement& st, int col, std::string_view field,
                     std::string_view what);

// The key of a session's archived thread ("agent-desk" when it has none).
std::string thread_key_of(const AgentSession& s);

// Local time of a row (0 when NULL), or none when there is no row.
std::optional<double> local_time(SqliteConnection& db, std::string_view sql,
                                 const std::string& key);

}  // namespace vexmoor::store_rows
