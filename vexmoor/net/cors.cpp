/*
 * Decides from policy objects and header values whether a request may go on and which CORS headers
 * its answer carries. In preflight, refuse_host and refuse_access, nullopt means carry on, while a
 * Response is to be sent instead. Ordinary answers take their headers from cors_headers, which
 * shares its origin check with preflight. No state is kept between calls.
 */
#include "vexmoor/net/cors.hpp"

#include <charconv>

#include "vexmoor/base/ids.hpp"
#include "vexmoor/base/text.hpp"

namespace vexmoor::server {

// The list is compared exactly, letter case included; the callback is asked only when no entry
// matches, and an unset callback means no.
bool CorsPolicy::allowed(std::string_view origin) const {
  for (const auto& o : allow_origins)
    if (o == origin) return true;
  return allow_origin_if && allow_origin_if(origin);
}

Headers cors_headers(const CorsPolicy& cors, std::string_view origin) {
  Headers h;
  // An empty result leaves the answer without CORS headers, so the browser withholds it from the
  // calling page; the request itself is not stopped here.
  if (!cors.enabled || origin.empty() || !cors.allowed(origin)) return h;
  h.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  if (cors.allow_credentials) h.emplace_back("Access-Control-Allow-Credentials", "true");
  // The allowed origin is echoed, so the answer differs by Origin and caches must not reuse it
  // across origins.
  h.emplace_back("Vary", "Origin");
  return h;
}

std::optional<Response> preflight(const CorsPolicy& cors, http::verb method,
                                  std::optional<std::string_view> origin,
                                  std::optional<std::string_view> request_method,
                                  std::optional<std::string_view> request_headers) {
  // OPTIONS without an origin or a requested method is not a preflight and goes on to ordinary
  // handling.
  if (!cors.enabled || method != http::verb::options || !origin || !request_method) return std::nullopt;
  if (!cors.allowed(*origin)) {
    Response r = Response::text("Disallowed CORS origin", 400);
    r.headers.emplace_back("Vary", "Origin");
    return r;
  }
  Response r = Response::text("OK", 200);
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
  r.headers.emplace_back("Access-Control-Allow-Methods", cors.allow_methods);
  r.headers.emplace_back("Access-Control-Max-Age", std::to_string(cors.max_age));
  if (cors.allow_credentials) r.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  if (request_headers) r.headers.emplace_back("Access-Control-Allow-Headers", std::string(*request_headers));
  r.headers.emplace_back("Vary", "Origin");
  return r;
}

bool HostPolicy::allowed(std::string_view host, unsigned short port) const {
  std::string_view name = host, port_text;
  // "[::1]:8765": the port follows the closing bracket; "name:8765" else.
  std::size_t colon = host.rfind(':');
  std::size_t bracket = host.rfind(']');
  // "[::1]:8765" splits after the bracket into "[::1]" and "8765"; in a bare "[::1]" the last
  // colon lies inside, so no port is checked. Brackets stay on the name, so the list must hold
  // them too.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
    if (port_text.empty()) return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The whole text must parse: "8765x" stops early and "99999999999" overflows, so both are
    // refused.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value != port) return false;
  }
  for (const auto& n : names)
    if (text::iequals_ascii(n, name)) return true;
  return false;
}

std::optional<Response> refuse_host(const HostPolicy& hosts, std::optional<std::string_view> host,
                                    unsigned short port) {
  if (!hosts.enabled) return std::nullopt;
  if (!host || text::trim_ascii(*host).empty()) return Response::error(400, "Missing Host header");
  if (!hosts.allowed(text::trim_ascii(*host), port)) return Response::error(421, "Host not allowed");
  return std::nullopt;
}

// Browsers do not separate cookies by port, so the number in the name keeps servers on one host
// from overwriting each other's cookie.
std::string AccessPolicy::cookie_name(unsigned short port) const {
  return cookie_prefix + std::to_string(port);
}

std::optional<std::string_view> cookie_value(const std::vector<std::string_view>& cookie_headers,
                                             std::string_view name) {
  for (std::string_view line : cookie_headers) {
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view pair = text::trim_ascii(line.substr(0, semi));
      // Advance before testing the pair, so that the continue below cannot loop on the same one.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || text::trim_ascii(pair.substr(0, eq)) != name) continue;
      std::string_view value = text::trim_ascii(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      // The first match wins, even with an empty value.
      return value;
    }
  }
  return std::nullopt;
}

std::optional<Response> refuse_access(const AccessPolicy& access, http::verb method,
                                      std::string_view path,
                                      std::optional<std::string_view> key_header,
                                      const std::vector<std::string_view>& cookie_headers,
                                      unsigned short port) {
  if (!access.enabled) return std::nullopt;
  // With no covers callback, every request needs the key.
  if (access.covers && !access.covers(method, path)) return std::nullopt;
  // A wrong key header is not final; the cookie is still tried.
  if (key_header && secrets_equal(access.key, text::trim_ascii(*key_header))) return std::nullopt;
  auto cookie = cookie_value(cookie_headers, access.cookie_name(port));
  if (cookie && secrets_equal(access.key, *cookie)) return std::nullopt;
  return Response::error(401, access.refusal);
}

}  // namespace vexmoor::server
