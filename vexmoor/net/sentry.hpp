// A small Sentry client: error-level log records and unhandled failures go
// out as Sentry events through the project's envelope endpoint.
//
// `install()` registers the client as the logging's error reporter factory;
// `observability::setup_logging()` then builds it from SENTRY_DSN. Capturing
// only queues: one worker thread sends, at most `burst` events at once and
// `per_minute` on average, and drops what does not fit. A refused or
// unreachable endpoint drops the event without a word (saying something
// would be another error to report); a 429 answer pauses sending for its
// Retry-After.
//
// An event carries the record's level, logger, message and failure text and
// its fields (uid, turn_id, debit_id, source, event) as tags, the release
// APP_VERSION, and nothing else: no request, no user data, no host name.
// Anything shaped like an ID token or a bearer or query secret is blanked
// out of the texts, and the texts are cut short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json.hpp>

#include "vexmoor/base/observability.hpp"

namespace vexmoor::sentry {

// {scheme}://{public_key}[:{secret}]@{host}[:{port}][/{path}]/{project_id}
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret_key;  // legacy DSNs only; empty otherwise
  std::string host;        // as written, IPv6 in brackets
  std::string port;        // empty when the scheme's default
  std::string path;        // prefix before the project id, without trailing "/"
  std::string project_id;

  // "{scheme}://{host}[:{port}]{path}/api/{project_id}/envelope/"
  std::string envelope_url() const;
  // "Sentry sentry_version=7, sentry_client=vexmoor/<version>, sentry_key=..."
  std::string auth_header() const;
};

// Nothing when the text is not a usable DSN (another scheme, no key, no
// host, a project id that is not letters, digits, "-" or "_").
std::optional<Dsn> parse_dsn(std::string_view text);

// Blanks ID tokens (three base64url parts, the first a JSON header), bearer
// credentials and secret-named query or form values ("token=...") with
// "[Filtered]", then cuts the text to `max_chars` bytes on a character
// boundary.
std::string scrub(std::string_view text, std::size_t max_chars = 2048);

// The event of one record (JSON object) and its envelope text.
boost::json::object event_of(const observability::LogRecord& record, std::string_view event_id,
                             std::string_view release);
std::string envelope_of(const Dsn& dsn, const boost::json::object& event);

struct Options {
  std::string release = "";     // empty: APP_VERSION
  std::size_t burst = 10;       // events sent back to back at most
  double per_minute = 10.0;     // refill of the burst allowance
  std::size_t queue_limit = 32;  // waiting events at most
  double timeout_s = 5.0;       // one send
  double down_pause_s = 10.0;   // after an unreachable endpoint
};

class Client : public observability::ErrorReporter {
 public:
  Client(Dsn dsn, Options options = {});
  ~Client() override;  // stops the worker; events still queued are dropped
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues the record's event unless the rate or the queue says no; never
  // blocks on the network.
  void capture(const observability::LogRecord& record) override;
  // Waits until the queue is empty and nothing is being sent, or the time
  // is up.
  void flush(double timeout_s) override;

  struct Counts {
    std::size_t queued = 0;   // accepted by capture
    std::size_t sent = 0;     // answered 2xx
    std::size_t dropped = 0;  // refused by rate, queue or pause, or failed to send
  };
  Counts counts() const;

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  bool take_token(Clock::time_point now);

  Dsn dsn_;
  Options options_;
  std::string url_, auth_;
  mutable std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::string> queue_;  // envelopes
  bool busy_ = false, stopping_ = false;
  double tokens_;
  Clock::time_point refilled_;
  Clock::time_point paused_until_{};
  Counts counts_;
  std::thread worker_;
};

// Makes SENTRY_DSN effective: registers the client as the error reporter
// factory (a DSN that does not parse leaves reporting off) and builds it
// from the environment now. Returns whether reporting is on.
bool install(Options options = {});

}  // namespace vexmoor::sentry
