// Who may talk to the server: the cross-origin policy (browser origins) and
// the Host names the server answers to (against DNS rebinding, where a
// hostile page's own name resolves to the loopback address).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmoor/net/request.hpp"
#include "vexmoor/net/response.hpp"

namespace vexmoor::server {

struct CorsPolicy {
  bool enabled = false;
  std::vector<std::string> allow_origins;                 // exact origins
  std::function<bool(std::string_view)> allow_origin_if;  // further origins
  bool allow_credentials = true;
  std::string allow_methods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
  int max_age = 600;

  bool allowed(std::string_view origin) const;
};

// The headers a response to `origin` carries (none when it is not allowed).
Headers cors_headers(const CorsPolicy& cors, std::string_view origin);

// The answer to a cross-origin preflight (OPTIONS with Origin and
// Access-Control-Request-Method), or nothing when the request is none. A
// refused preflight is a 400 that grants nothing: no Allow-* headers.
std::optional<Response> preflight(const CorsPolicy& cors, http::verb method,
                                  std::optional<std::string_view> origin,
                                  std::optional<std::string_view> request_method,
                                  std::optional<std::string_view> request_headers);

// The Host names served (compared without letter case), each with the
// server's own port or none. Off by default.
struct HostPolicy {
  bool enabled = false;
  std::vector<std::string> names;  // "localhost", "127.0.0.1", "[::1]"

  bool allowed(std::string_view host, unsigned short port) const;
};

// The refusal of a request whose Host is not served: 400 when it is missing
// or empty, 421 otherwise; nothing when it is served.
std::optional<Response> refuse_host(const HostPolicy& hosts, std::optional<std::string_view> host,
                                    unsigned short port);

}  // namespace vexmoor::server
