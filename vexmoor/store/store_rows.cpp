// Reading stored columns back as records, shared by the record families.
#include "vexmoor/store/store_rows.hpp"

#include <cstdio>

#include "vexmoor/base/text.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

namespace store_rows {

using text::is_space;

char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len, bool& valid) {
  std::size_t next = i;
  const char32_t cp = text::next_code_point(s, next);
  len = next - i;
  // A genuine U+FFFD takes three bytes in UTF-8, so the replacement character with a length of 1
  // can only mean an invalid byte.
  valid = !(cp == 0xFFFD && len == 1);
  return valid ? cp : static_cast<unsigned char>(s[i]);
}

std::string fold_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A blank is written only once a later visible character arrives, which trims the end; it is not
  // set while the output is empty, which trims the start. " a \t b " becomes "a b".
  bool pending_blank = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    bool valid = true;
    char32_t cp = decode_utf8(s, i, len, valid);
    // An invalid byte is never taken as white space, even if its value equals that of a space
    // character; it is copied through unchanged.
    if (valid && is_space(cp)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

[[noreturn]] void not_json(const SqliteStatement& st, int col, std::string_view what) {
  throw StoreError(std::string(what) + ": column " + std::string(st.column_name(col)) +
                   " is not valid JSON");
}

std::vector<ChatMessage> read_messages(const json::value& v, std::string_view what) {
  // Anything but an array takes the general path, which turns a validation failure into a
  // StoreError.
  if (!v.is_array()) return validate<std::vector<ChatMessage>>(v, what);
  static const ChatMessage prototype{};
  const auto& a = v.get_array();
  std::vector<ChatMessage> out;
  out.reserve(a.size());
  std::vector<FieldError> errs;
  // The path to the current value: the index is pushed before reading and popped after, so an
  // error names the message it came from.
  json::array loc;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Copying the prototype avoids drawing a random id for every message, most of which would be
    // overwritten at once.
    ChatMessage m = prototype;
    loc.push_back(static_cast<std::int64_t>(i));
    detail::value_from_json(a[i], m, loc, errs);
    loc.pop_back();
    // Without this, messages stored without an id would all share the prototype's.
    if (!a[i].is_object() || !a[i].get_object().contains("id")) m.id = new_id();
    out.push_back(std::move(m));
  }
  // Checked after the loop, so a single StoreError reports the problems of all messages in the
  // column.
  if (!errs.empty()) {
    throw StoreError(std::string(what) +
                     ": stored row does not read back: " + ValidationError(std::move(errs)).what());
  }
  return out;
}

// Unlike the nullable times elsewhere, which read as 0, a NULL here fails the whole row.
double required_time(const SqliteStatement& st, int col, std::string_view field,
                     std::string_view what) {
  if (st.is_null(col)) {
    throw StoreError(std::string(what) + ": stored row does not read back: " + std::string(field) +
                     ": Field required");
  }
  return st.get_double(col);
}

std::string thread_key_of(const AgentSession& s) {
  return s.thread_key.empty() ? std::string(DEFAULT_THREAD_KEY) : s.thread_key;
}

// The query must take the key as ?1 and return the time first. None and 0 mean different things to
// merge_chat_thread: no local row at all, or a row without a time.
std::optional<double> local_time(SqliteConnection& db, std::string_view sql,
                                 const std::string& key) {
  auto st = db.cached(sql);
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.is_null(0) ? 0.0 : st.get_double(0);
}

}  // namespace store_rows

using store_rows::decode_utf8;

// The output is pure ASCII and parses to the same strings. Text that is already ASCII is returned
// as it is, without a second copy being built.
std::string dump_json_ascii(const json::value& v) {
  std::string text = dump_json(v);
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) return text;
  // Bytes above 0x7F only occur inside strings, where a \u escape stands for
  // the same character.
  std::string out;
  out.reserve(text.size() + 16);
  // The longest text written is a surrogate pair, 12 characters and the terminator, which fits.
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 1;
    bool valid = true;
    char32_t cp = decode_utf8(text, i, len, valid);
    // decode_utf8 returns the raw byte for an invalid one; escaping that would turn a stray 0xE9
    // into a real "é", so the replacement character is written instead.
    if (!valid) cp = 0xFFFD;
    if (cp <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      char32_t v2 = cp - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v2 >> 10)),
                    static_cast<unsigned>(0xDC00 + (v2 & 0x3FF)));
      out += buf;
    }
    i += len;
  }
  return out;
}

}  // namespace vexmoor
