/*
 * Splits and decodes request targets, queries and forms, and implements Request on top of the
 * parsed Beast message. parse_target separates path from query before decoding; the query stays
 * encoded until query or query_params runs it through parse_urlencoded, which form uses for the
 * body as well. These lookups parse their text anew on each call and keep no cache.
 */
#include "vexmoor/net/request.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "vexmoor/net/message.hpp"

namespace vexmoor::server {

using boost::urls::grammar::hexdig_value;

std::string decode_lenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound needs two characters after the "%", so a cut-off "%4" at the end stays as written.
    // A decoded byte is not scanned again: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hexdig_value(s[i + 1]), l = hexdig_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view part) {
    std::string plus(part);
    // Blanks are put in before the escapes are decoded, so that a "%2B" still comes out as a real
    // plus sign.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return decode_lenient(plus);
  };
  std::size_t start = 0;
  // Empty pieces are skipped and only the first "=" splits: "a=1&&b&c=x=y" gives (a, 1), (b, "")
  // and (c, "x=y"). Duplicate names are kept in order.
  while (start <= s.size()) {
    std::size_t amp = s.find('&', start);
    if (amp == std::string_view::npos) amp = s.size();
    std::string_view piece = s.substr(start, amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) out.emplace_back(decode(piece), "");
      else out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view s) {
  auto valid = boost::urls::make_pct_string_view(s);
  if (!valid) return std::nullopt;
  return valid->decode();
}

std::optional<Target> parse_target(std::string_view target) {
  if (target.empty()) return std::nullopt;
  std::string_view path = target, query;
  if (target.front() != '/') {
    // Absolute form (proxies): keep the path and query only.
    auto r = boost::urls::parse_absolute_uri(target);
    if (!r) return std::nullopt;
    // These views point into target, not into r, so they outlive this block.
    path = r->encoded_path();
    query = r->encoded_query();
    if (path.empty()) path = "/";
  } else if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (auto h = path.find('#'); h != std::string_view::npos) path = path.substr(0, h);
  // A malformed escape stays as written, as browsers and proxies leave it.
  // The well-formed escapes around it are still decoded.
  return Target{decode_lenient(path), std::string(query)};
}

// ------------------------------------------------------------------ request

Request::Request() : msg_(std::make_shared<Message>()) {}
Request::Request(std::shared_ptr<Message> message) : msg_(std::move(message)) {
  if (!msg_) msg_ = std::make_shared<Message>();
}
Request::~Request() = default;
// Copies share one Message, so a change made through message() shows in all of them. A moved-from
// Request has none, and its accessors must not be called until it is assigned again.
Request::Request(const Request&) = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(const Request&) = default;
Request& Request::operator=(Request&&) noexcept = default;

http::verb Request::method() const { return msg_->m.method(); }
std::string_view Request::method_string() const { return msg_->m.method_string(); }
std::string_view Request::target() const { return msg_->m.target(); }
const std::string& Request::body() const { return msg_->m.body(); }
unsigned Request::version() const { return msg_->m.version(); }
bool Request::keep_alive() const { return msg_->m.keep_alive(); }

// The view points into the message and lasts only as long as that field does. An absent header and
// an empty one look alike here; has_header tells them apart.
std::string_view Request::header(std::string_view name) const {
  auto it = msg_->m.find(name);
  if (it == msg_->m.end()) return {};
  return it->value();
}

bool Request::has_header(std::string_view name) const { return msg_->m.find(name) != msg_->m.end(); }

std::optional<std::string> Request::query(std::string_view name) const {
  for (auto& [k, v] : parse_urlencoded(raw_query))
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Request::query_params() const {
  return parse_urlencoded(raw_query);
}

// Does not look at Content-Type: the caller must know that the body is a form.
std::vector<std::pair<std::string, std::string>> Request::form() const {
  return parse_urlencoded(msg_->m.body());
}

std::optional<std::string> Request::form_field(std::string_view name) const {
  for (auto& [k, v] : form())
    if (k == name) return v;
  return std::nullopt;
}

const std::string& Request::param(std::string_view name) const {
  auto it = params.find(name);
  if (it == params.end()) throw std::out_of_range("no path parameter " + std::string(name));
  return it->second;
}

// The stream is borrowed, not owned: whoever set it must keep it alive while the handler uses it.
ResponseStream& Request::stream() {
  if (!stream_) throw std::logic_error("this handler has no response stream");
  return *stream_;
}

}  // namespace vexmoor::server
