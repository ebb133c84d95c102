/*
 * Turns error records into Sentry envelopes and posts them from one worker thread. capture()
 * applies the limits, builds the scrubbed envelope on the calling thread and queues it; run()
 * takes envelopes out one at a time and sends them with the lock released. The queue, the token
 * allowance, the pause deadline and the counters are shared between the two and guarded by mu_.
 * The DSN is parsed once, and the URL and header derived from it are reused for each send. A
 * failed event is not retried, only counted.
 */
#include "vexmoor/net/sentry.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <random>

#include <boost/url/parse.hpp>

#include "vexmoor/base/config.hpp"
#include "vexmoor/base/record_json.hpp"
#include "vexmoor/base/regex.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/http/http_client.hpp"
#include "vexmoor/platform/time.hpp"

namespace vexmoor::sentry {

namespace json = boost::json;
namespace obs = observability;

namespace {

// The cast matters: std::isalnum is undefined for negative values, which a plain char above 127
// can be.
bool project_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Gives 32 lowercase hex digits for 16 random bytes, high half first, so 0xA7 becomes "a7".
// std::random_device fills in when OpenSSL's generator reports failure.
std::string hex_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string rfc3339_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  platform::utc_time(t, tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Tags are short names and values; Sentry refuses values over 200 characters.
void add_tag(json::object& tags, const char* name, const std::string& value) {
  if (!value.empty()) tags[name] = scrub(value, 200);
}

}  // namespace

// The path is empty or starts with "/", so it joins without a separator: "/sentry" with project 42
// ends in "/sentry/api/42/envelope/", and an empty path in "/api/42/envelope/".
std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  return url + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header() const {
  std::string h = "Sentry sentry_version=7, sentry_client=vexmoor/" +
                  std::string(config::APP_VERSION) + ", sentry_key=" + public_key;
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

std::optional<Dsn> parse_dsn(std::string_view text) {
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) return std::nullopt;
  const auto& u = *r;
  Dsn d;
  d.scheme = text::lower_ascii(u.scheme());
  if (d.scheme != "http" && d.scheme != "https") return std::nullopt;
  if (!u.has_authority() || !u.has_userinfo() || u.has_query() || u.has_fragment())
    return std::nullopt;
  // user() and password() decode percent escapes, so the token check below sees the characters
  // that would really enter the header. An escaped line break is refused there.
  d.public_key = u.user();
  if (u.has_password()) d.secret_key = u.password();
  d.host = std::string(u.encoded_host());
  d.port = u.port();
  if (d.public_key.empty() || d.host.empty()) return std::nullopt;
  // Key and secret go into a header: plain tokens only.
  auto plain = [](const std::string& s) { return std::all_of(s.begin(), s.end(), project_char); };
  if (!plain(d.public_key) || !plain(d.secret_key)) return std::nullopt;
  if (!std::all_of(d.port.begin(), d.port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;

  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The last path segment is the project and what precedes it is the prefix: "/sentry/42/" loses
  // its final slash, then gives project "42" and path "/sentry". "/42" gives an empty path, and a
  // bare "/" has become empty and is refused.
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  d.project_id = path.substr(slash + 1);
  d.path = path.substr(0, slash);
  if (d.project_id.empty() || !std::all_of(d.project_id.begin(), d.project_id.end(), project_char))
    return std::nullopt;
  // The prefix is kept as written (still encoded), but may not climb.
  if (d.path.find("/..") != std::string::npos || d.path.find("/./") != std::string::npos)
    return std::nullopt;
  return d;
}

std::string scrub(std::string_view text, std::size_t max_chars) {
  // ID tokens: a base64url JSON header ("eyJ" is '{"'), payload and signature.
  static const Regex token(R"(eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)");
  // \K drops what was matched so far from the match, so only the credential is replaced and the
  // word before it stays readable: "token=abc" becomes "token=[Filtered]" in the query pattern
  // below.
  static const Regex bearer(R"((?i)\b(?:bearer|basic)\s+\K[^\s"',;]+)");
  static const Regex query(
      R"((?i)\b[a-z_]*(?:token|password|secret|api_key|apikey|signature|dsn)=\K[^&\s"']+)");
  static const Regex json_member(
      R"re((?i)"[a-z_]*(?:token|password|secret|api_key|apikey|signature|dsn)"\s*:\s*"\K(?:[^"\\]|\\.)*)re");
  std::string out = token.replace_all(text, "[Filtered]");
  out = bearer.replace_all(out, "[Filtered]");
  out = query.replace_all(out, "[Filtered]");
  out = json_member.replace_all(out, "[Filtered]");
  // Cutting comes after filtering, because a secret cut in half might no longer fit its pattern
  // and would stay in the text.
  if (out.size() > max_chars) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so the cut moves back to a lead byte. If a
    // two-byte character fills bytes 199 and 200 and the limit is 200, the cut becomes 199 and the
    // whole character goes.
    std::size_t cut = max_chars;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

json::object event_of(const obs::LogRecord& r, std::string_view event_id,
                      std::string_view release) {
  json::object e;
  e["event_id"] = event_id;
  e["timestamp"] = r.ts;
  e["platform"] = "native";
  // capture() lets nothing below error through, so two names are enough here.
  e["level"] = r.level >= obs::Level::critical ? "fatal" : "error";
  e["logger"] = r.logger;
  e["release"] = release;
  e["message"] = json::object{{"formatted", scrub(r.msg, 1024)}};
  json::object tags;
  add_tag(tags, "uid", r.fields.uid);
  add_tag(tags, "turn_id", r.fields.turn_id);
  add_tag(tags, "debit_id", r.fields.debit_id);
  add_tag(tags, "source", r.fields.source);
  add_tag(tags, "event", r.fields.event);
  if (!tags.empty()) e["tags"] = std::move(tags);
  if (!r.exc.empty()) {
    // "Kind: message; caused by ..." -> type and value of one exception.
    std::string exc = scrub(r.exc, 4096);
    // Only the first ": " splits. "IoError: read failed; caused by X: y" gives type "IoError" and
    // value "read failed; caused by X: y"; without a separator the whole text is the type and the
    // value is empty.
    auto colon = exc.find(": ");
    std::string type = colon == std::string::npos ? exc : exc.substr(0, colon);
    std::string value = colon == std::string::npos ? std::string() : exc.substr(colon + 2);
    e["exception"] = json::object{
        {"values", json::array{json::object{{"type", type.substr(0, 200)}, {"value", value}}}}};
  }
  return e;
}

std::string envelope_of(const Dsn& dsn, const json::object& event) {
  json::object header{{"sent_at", rfc3339_now()}};
  if (auto it = event.find("event_id"); it != event.end()) header["event_id"] = it->value();
  // The event is serialized before its item header, because the header states the byte length of
  // exactly this text. Serializing it again or altering it afterwards could make the two disagree.
  std::string item = dump_json(event);
  json::object item_header{{"type", "event"}, {"length", static_cast<std::int64_t>(item.size())}};
  (void)dsn;  // the envelope does not repeat the DSN: its key stays in the header only
  return dump_json(header) + "\n" + dump_json(item_header) + "\n" + item + "\n";
}

// ------------------------------------------------------------------ client

Client::Client(Dsn dsn, Options options)
    : dsn_(std::move(dsn)),
      options_(std::move(options)),
      url_(dsn_.envelope_url()),
      auth_(dsn_.auth_header()),
      tokens_(static_cast<double>(options_.burst)),
      refilled_(Clock::now()) {
  if (options_.release.empty()) options_.release = std::string(config::APP_VERSION);
  // Started last, once the options are final and the other members exist, because run() uses the
  // mutex, the queue and the counters at once.
  worker_ = std::thread([this] { run(); });
}

Client::~Client() {
  {
    // Set under the lock so that the worker cannot check the flag, miss the notification and then
    // sleep on. The join below waits for a send already in progress.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// Token bucket; the caller holds mu_. With burst 10 and 10 per minute, a token returns every 6
// seconds. Once empty, a call 3 seconds later finds 0.5 and is refused, but the fraction is kept,
// so another 3 seconds later the count reaches 1 and the call passes.
bool Client::take_token(Clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - refilled_).count();
  refilled_ = now;
  tokens_ = std::min(static_cast<double>(options_.burst),
                     tokens_ + elapsed * options_.per_minute / 60.0);
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

void Client::capture(const obs::LogRecord& record) {
  if (record.level < obs::Level::error) return;
  // The event is built here, on the caller's thread, so that the record need
  // not outlive the call; it is a few small strings.
  std::string envelope;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    // take_token() stands last because it changes the allowance: an event refused for a stop, a
    // pause or a full queue costs no token.
    if (stopping_ || now < paused_until_ || queue_.size() >= options_.queue_limit ||
        !take_token(now)) {
      ++counts_.dropped;
      return;
    }
  }
  // Built with the lock released, so the scrubbing and serializing hold up neither the worker nor
  // other capturing threads.
  envelope = envelope_of(dsn_, event_of(record, hex_id(), options_.release));
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(envelope));
    ++counts_.queued;
  }
  cv_.notify_one();
}

void Client::flush(double timeout_s) {
  std::unique_lock lock(mu_);
  // busy_ is needed beside the queue, since the envelope being sent has already left it.
  idle_cv_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                    [&] { return queue_.empty() && !busy_; });
}

Client::Counts Client::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void Client::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    std::string envelope = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();

    bool sent = false;
    std::optional<double> pause;
    try {
      http::Request req;
      req.method = "POST";
      req.url = url_;
      req.body = std::move(envelope);
      req.headers = {{"Content-Type", "application/x-sentry-envelope"},
                     {"X-Sentry-Auth", auth_},
                     {"User-Agent", "vexmoor/" + std::string(config::APP_VERSION)}};
      req.timeout_s = options_.timeout_s;
      req.connect_timeout_s = std::min(options_.timeout_s, 3.0);
      // The auth header and the event go only to the DSN's own endpoint; a redirect answer counts
      // as dropped.
      req.follow_redirects = false;
      req.max_response_bytes = 64u << 10;
      http::Response res = http::send(req);
      // Other failing statuses, such as 500, lose this event but set no pause, so the next queued
      // one is tried directly.
      sent = res.ok();
      if (res.status == 429) {
        double after = 60.0;
        if (auto ra = res.header("Retry-After")) {
          char* end = nullptr;
          // Only a number of seconds from 0 up to, but not including, 3600 is taken: "30" pauses
          // for 30 seconds. A date does not parse as a number, so it leaves the default of 60, as
          // does "7200".
          double v = std::strtod(ra->c_str(), &end);
          if (end != ra->c_str() && v >= 0 && v < 3600) after = v;
        }
        pause = after;
      }
    } catch (...) {
      // Unreachable or refused: drop, and leave the endpoint alone a while.
      pause = options_.down_pause_s;
    }

    lock.lock();
    busy_ = false;
    if (sent) ++counts_.sent;
    else ++counts_.dropped;
    if (pause) {
      paused_until_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(*pause));
      // What waits would meet the same endpoint: drop it now.
      counts_.dropped += queue_.size();
      queue_.clear();
    }
    if (queue_.empty()) idle_cv_.notify_all();
  }
  busy_ = false;
  counts_.dropped += queue_.size();
  queue_.clear();
  idle_cv_.notify_all();
}

bool install(Options options) {
  obs::set_error_reporter_factory(
      [options](const std::string& text) -> std::shared_ptr<obs::ErrorReporter> {
        auto dsn = parse_dsn(text);
        if (!dsn) {
          // The DSN itself holds the key: not repeated here.
          obs::get_logger("vexmoor.sentry")
              .warning("SENTRY_DSN is not a usable Sentry DSN; error reporting is off");
          return nullptr;
        }
        return std::make_shared<Client>(std::move(*dsn), options);
      });
  return obs::init_error_reporting();
}

}  // namespace vexmoor::sentry
