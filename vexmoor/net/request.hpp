// A request as handlers see it: method, decoded path, query, headers, body,
// path parameters and what the guard and the body validation recorded.
// The parsed message itself stays with the server (Request::Message), so
// this header needs neither Asio nor Beast.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>  // <boost/beast/http/verb.hpp> streams without including it
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>

namespace vexmoor::server {

namespace http = boost::beast::http;
namespace json = boost::json;

using PathParams = std::map<std::string, std::string, std::less<>>;

class ResponseStream;

struct RemoteEndpoint {
  std::string address;
  unsigned short port = 0;
};

class Request {
 public:
  // The received message; defined in the server's own sources.
  struct Message;

  Request();
  explicit Request(std::shared_ptr<Message> message);
  ~Request();
  Request(const Request&);
  Request(Request&&) noexcept;
  Request& operator=(const Request&);
  Request& operator=(Request&&) noexcept;

  std::string path;                      // percent-decoded
  std::string raw_query;                 // after "?", still encoded
  PathParams params;                     // from the route pattern
  RemoteEndpoint remote;
  unsigned short local_port = 0;         // the server's own port it came in on
  std::optional<json::value> body_json;  // parsed body of JSON routes
  std::any body_record;                  // validated record of typed routes
  std::any user;                         // whatever the guard records

  http::verb method() const;
  std::string_view method_string() const;
  std::string_view target() const;
  const std::string& body() const;
  unsigned version() const;
  bool keep_alive() const;
  // A header's value ("" when absent); names are case-insensitive.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // First value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> query(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> query_params() const;
  // Fields of an application/x-www-form-urlencoded body.
  std::vector<std::pair<std::string, std::string>> form() const;
  std::optional<std::string> form_field(std::string_view name) const;
  // A path parameter; throws std::out_of_range when the route has none.
  const std::string& param(std::string_view name) const;

  // The response stream; only inside asynchronous handlers.
  ResponseStream& stream();
  bool has_stream() const { return stream_ != nullptr; }
  void _set_stream(ResponseStream* s) { stream_ = s; }

  Message& message() { return *msg_; }
  const Message& message() const { return *msg_; }

 private:
  std::shared_ptr<Message> msg_;
  ResponseStream* stream_ = nullptr;
};

// Percent-decodes `s` ('+' kept as is); nullopt on a malformed escape.
std::optional<std::string> percent_decode(std::string_view s);

// Decodes every well-formed %xx; a malformed one stays as written while the
// rest around it is still decoded ("a%zz%41" -> "a%zzA"), as browsers and
// the usual URL libraries do.
std::string decode_lenient(std::string_view s);

// Query or form text into decoded pairs ('+' is a blank there).
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view s);

// A request target split into its decoded path and its raw query; the
// absolute form of proxies keeps only its path and query. Nothing for an
// empty or unparseable target.
struct Target {
  std::string path;
  std::string query;
};
std::optional<Target> parse_target(std::string_view target);

}  // namespace vexmoor::server
