// A small blocking HTTP/1.1 client (Beast over asio, TLS by OpenSSL).
//
// Every call blocks the calling thread, so callers on the event loop hand it
// to a worker thread. Calls are thread-safe: each thread keeps its own
// connection to the last origin it reached (kept alive for its next call
// there). TLS is verified against the system's store, or against the file
// CURL_CA_BUNDLE or SSL_CERT_FILE names; https_proxy / HTTPS_PROXY,
// http_proxy, all_proxy / ALL_PROXY and NO_PROXY (names, addresses, address
// ranges) are honoured (http://, socks5:// and socks5h:// proxies; loopback
// addresses are never proxied). A caller's Authorization, Cookie and Host
// headers are not carried to another origin on a redirect.
//
// A transport failure (no answer: refused connection, DNS failure, time-out,
// TLS error, oversized answer) throws `TransportError`; any answer, whatever its
// status, is returned as a `Response`.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace vexmoor::http {

// Header lines in order; names compared without regard to letter case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, case-insensitive name; nullopt when absent.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when non-empty, or always for POST/PUT/PATCH
  double timeout_s = 30.0;          // whole exchange; 0 = no limit
  double connect_timeout_s = 10.0;  // connection set-up
  bool follow_redirects = true;     // at most 10 hops, http/https only
  std::size_t max_response_bytes = 64u << 20;
  // Asks for a gzip or deflate body (replacing any Accept-Encoding of the
  // caller) and hands it over decoded. Off for loopback peers, where
  // compressing only costs both sides CPU.
  bool compressed = true;
  // When set, the body of a successful (2xx) answer is handed over in
  // chunks as it arrives instead of being collected (any other answer's body
  // is kept whole, for its message); returning false aborts the transfer
  // (TransportError, kind aborted). Meant for streamed answers (server-sent
  // events).
  std::function<bool(std::string_view)> on_data;
  // Polled about ten times a second while the exchange waits; true ends it
  // (TransportError, kind aborted).
  std::function<bool()> cancelled;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final answer (after redirects)
  std::string body;
  std::string effective_url;

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
  bool ok() const { return status >= 200 && status < 300; }
  // The body as JSON; nullopt when it is not JSON.
  std::optional<boost::json::value> json() const;
};

// No whole answer arrived (refused or failed connection, time-out, TLS,
// an answer over the cap, a cancelled transfer), told apart by `kind`.
class TransportError : public std::runtime_error {
 public:
  enum class Kind { timeout, connect, aborted, too_large, other };
  TransportError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }
  bool timed_out() const { return kind_ == Kind::timeout; }

 private:
  Kind kind_;
};

// One exchange. Throws TransportError on transport failure, std::invalid_argument
// for an empty URL or a scheme other than http/https.
Response send(const Request& request);

// Whether a request to `url` would be sent through a proxy under the current
// proxy variables (loopback and NO_PROXY matches never are). Answers without
// connecting anywhere; std::invalid_argument for a URL `send` refuses.
bool uses_proxy(const std::string& url);

Response get(const std::string& url, const Headers& headers = {}, double timeout_s = 30.0);
Response post(const std::string& url, std::string body, const Headers& headers = {},
              double timeout_s = 30.0);
// POST with the value as compact JSON and "Content-Type: application/json".
Response post_json(const std::string& url, const boost::json::value& body,
                   const Headers& headers = {}, double timeout_s = 30.0);

// A client with defaults applied to every request: base headers (a request's
// own header of the same name wins), time-outs, redirect policy and hooks.
class Client {
 public:
  struct Options {
    Headers default_headers;
    double timeout_s = 30.0;
    double connect_timeout_s = 10.0;
    bool follow_redirects = true;
    // Called with each request just before it is sent (may change it).
    std::function<void(Request&)> on_request;
    // Called with each answer before it is returned.
    std::function<void(const Request&, const Response&)> on_response;
  };

  Client() = default;
  explicit Client(Options options) : options_(std::move(options)) {}

  // `request`'s time-outs and redirect policy are replaced by the client's
  // unless `keep_request_settings` is true.
  Response send(Request request, bool keep_request_settings = false) const;
  Response get(const std::string& url, const Headers& headers = {}) const;
  Response post(const std::string& url, std::string body, const Headers& headers = {}) const;
  Response post_json(const std::string& url, const boost::json::value& body,
                     const Headers& headers = {}) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// Percent-encodes text for a URL query value or path segment.
std::string url_encode(std::string_view text);

}  // namespace vexmoor::http
