#include "vexmoor/agent/llm/partial_json.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "vexmoor/base/json_read.hpp"
#include "vexmoor/base/text.hpp"

namespace vexmoor::agent::llm {

namespace json = boost::json;

namespace {

// Deeper nesting than any answer needs is refused rather than recursed into.
constexpr int MAX_DEPTH = 64;

enum class Got {
  complete,  // the value is finished
  partial,   // the text stopped inside it; `value` is what is settled so far
  none,      // the text stopped before anything settled
  error      // not JSON
};

struct Result {
  Got got;
  json::value value;
};

// Drops an unfinished UTF-8 sequence at the end of `s`.
void trim_utf8_tail(std::string& s) {
  std::size_t n = s.size();
  std::size_t back = 0;
  while (back < 4 && back < n && (static_cast<unsigned char>(s[n - 1 - back]) & 0xC0) == 0x80)
    ++back;
  if (back == n) return;
  auto lead = static_cast<unsigned char>(s[n - 1 - back]);
  std::size_t need = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                       : (lead >> 3) == 0x1E ? 4 : 1;
  if (back + 1 < need) s.resize(n - 1 - back);
}

class Reader {
 public:
  // `whole`: the text is all there is (a number at its end is finished).
  Reader(std::string_view t, bool whole) : t_(t), whole_(whole) {}

  Result value(int depth) {
    ws();
    if (at_end()) return {Got::none, {}};
    if (depth > MAX_DEPTH) return {Got::error, {}};
    char c = t_[i_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      std::string s;
      Got g = string(s);
      if (g == Got::error) return {Got::error, {}};
      return {g, json::value(json::string(s))};
    }
    if (c == 't') return literal("true", json::value(true));
    if (c == 'f') return literal("false", json::value(false));
    if (c == 'n') return literal("null", json::value(nullptr));
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return {Got::error, {}};
  }

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }
  bool at_end() const { return i_ >= t_.size(); }

 private:
  Result object(int depth) {
    ++i_;  // '{'
    json::object o;
    for (bool first = true;; first = false) {
      ws();
      if (at_end()) return {Got::partial, std::move(o)};
      if (t_[i_] == '}' && first) {
        ++i_;
        return {Got::complete, std::move(o)};
      }
      if (t_[i_] != '"') return {Got::error, {}};
      std::string key;
      Got k = string(key);
      if (k == Got::error) return {Got::error, {}};
      if (k != Got::complete) return {Got::partial, std::move(o)};
      ws();
      if (at_end()) return {Got::partial, std::move(o)};
      if (t_[i_] != ':') return {Got::error, {}};
      ++i_;
      Result v = value(depth + 1);
      if (v.got == Got::error) return {Got::error, {}};
      if (v.got == Got::none) return {Got::partial, std::move(o)};
      // A repeated key keeps its first value: a later one would take back
      // what shorter prefixes showed.
      if (!o.contains(key)) o.emplace(key, std::move(v.value));
      if (v.got == Got::partial) return {Got::partial, std::move(o)};
      ws();
      if (at_end()) return {Got::partial, std::move(o)};
      if (t_[i_] == '}') {
        ++i_;
        return {Got::complete, std::move(o)};
      }
      if (t_[i_] != ',') return {Got::error, {}};
      ++i_;
    }
  }

  Result array(int depth) {
    ++i_;  // '['
    json::array a;
    for (bool first = true;; first = false) {
      ws();
      if (at_end()) return {Got::partial, std::move(a)};
      if (t_[i_] == ']' && first) {
        ++i_;
        return {Got::complete, std::move(a)};
      }
      Result v = value(depth + 1);
      if (v.got == Got::error) return {Got::error, {}};
      if (v.got == Got::none) return {Got::partial, std::move(a)};
      a.push_back(std::move(v.value));
      if (v.got == Got::partial) return {Got::partial, std::move(a)};
      ws();
      if (at_end()) return {Got::partial, std::move(a)};
      if (t_[i_] == ']') {
        ++i_;
        return {Got::complete, std::move(a)};
      }
      if (t_[i_] != ',') return {Got::error, {}};
      ++i_;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at i_; -1 when the text ends first, -2 when not hex.
  long hex4() {
    if (i_ + 4 > t_.size()) {
      for (std::size_t j = i_; j < t_.size(); ++j)
        if (hex(t_[j]) < 0) return -2;
      return -1;
    }
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex(t_[i_ + k]);
      if (h < 0) return -2;
      v = v * 16 + h;
    }
    i_ += 4;
    return v;
  }

  Got string(std::string& out) {
    ++i_;  // opening quote
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == '"') {
        ++i_;
        return Got::complete;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Got::error;
      if (c != '\\') {
        out.push_back(c);
        ++i_;
        continue;
      }
      if (i_ + 1 >= t_.size()) break;  // the escape is unfinished
      char e = t_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          long cp = hex4();
          if (cp == -2) return Got::error;
          if (cp == -1) goto stop;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate needs its low half before it means anything.
            if (i_ + 2 > t_.size()) {
              if (i_ < t_.size() && t_[i_] != '\\') return Got::error;
              goto stop;
            }
            if (t_[i_] != '\\' || t_[i_ + 1] != 'u') return Got::error;
            i_ += 2;
            long lo = hex4();
            if (lo == -2) return Got::error;
            if (lo == -1) goto stop;
            if (lo < 0xDC00 || lo > 0xDFFF) return Got::error;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Got::error;
          }
          text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: return Got::error;
      }
    }
  stop:
    i_ = t_.size();
    trim_utf8_tail(out);
    return Got::partial;
  }

  Result literal(std::string_view word, json::value v) {
    std::string_view rest = t_.substr(i_);
    if (rest.size() >= word.size()) {
      if (rest.substr(0, word.size()) != word) return {Got::error, {}};
      i_ += word.size();
      return {Got::complete, std::move(v)};
    }
    if (word.substr(0, rest.size()) != rest) return {Got::error, {}};
    i_ = t_.size();
    return {Got::none, {}};
  }

  Result number() {
    std::size_t start = i_;
    while (i_ < t_.size()) {
      char c = t_[i_];
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        ++i_;
      } else {
        break;
      }
    }
    // A number that runs to the end of the text may still grow.
    if (i_ >= t_.size() && !whole_) return {Got::none, {}};
    // Read as every other JSON of the program is (0e999 is 0, not NaN).
    auto v = parse_json(t_.substr(start, i_ - start));
    if (!v || !v->is_number()) return {Got::error, {}};
    return {Got::complete, std::move(*v)};
  }

  std::string_view t_;
  bool whole_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<json::value> parse_partial_json(std::string_view text) {
  Reader r(text, false);
  Result res = r.value(0);
  if (res.got == Got::complete || res.got == Got::partial) return std::move(res.value);
  return std::nullopt;
}

std::optional<json::value> parse_complete_json(std::string_view text,
                                               boost::system::error_code* error) {
  // The strict parser checks the text (UTF-8 included); the reader then
  // takes the values as the prefixes had them.
  if (!parse_json(text, {}, error)) return std::nullopt;
  Reader r(text, true);
  Result res = r.value(0);
  r.ws();
  if (res.got == Got::complete && r.at_end()) return std::move(res.value);
  if (error) *error = json::error::syntax;
  return std::nullopt;
}

}  // namespace vexmoor::agent::llm
