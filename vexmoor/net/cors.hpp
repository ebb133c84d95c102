// Who may talk to the server: the cross-origin policy (browser origins), the
// Host names the server answers to (against DNS rebinding, where a hostile
// page's own name resolves to the loopback address) and the local access key
// (against other local accounts, which reach the loopback port too).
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

// A secret that every request to the paths it covers must carry, in its
// header or in its cookie. The cookie is named for the server's port, since
// browsers share one host's cookies between its ports. Off by default.
struct AccessPolicy {
  bool enabled = false;
  std::string key;
  std::string header;         // e.g. "X-Vexmoor-Key"
  std::string cookie_prefix;  // the cookie is this and the port
  // The requests that need the key; empty: every request.
  std::function<bool(http::verb, std::string_view path)> covers;
  std::string refusal;  // `detail` of the 401

  std::string cookie_name(unsigned short port) const;
};

// A cookie's value in the Cookie header values (the first of that name).
std::optional<std::string_view> cookie_value(const std::vector<std::string_view>& cookie_headers,
                                             std::string_view name);

// 401 with the policy's refusal when the request needs the key and carries
// neither the header nor the cookie with it (compared in constant time);
// nothing when it may pass.
std::optional<Response> refuse_access(const AccessPolicy& access, http::verb method,
                                      std::string_view path,
                                      std::optional<std::string_view> key_header,
                                      const std::vector<std::string_view>& cookie_headers,
                                      unsigned short port);

}  // namespace vexmoor::server
