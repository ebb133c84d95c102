// Forwards Firebase's sign-in helper pages ("/__/auth", "/__/firebase") to
// the configured auth domain, so the whole sign-in can run on the board's
// own origin. Redirects and cookies that would lead away from the board
// origin are rewritten.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vexmoor/http/http_client.hpp"
#include "vexmoor/net/router.hpp"

namespace vexmoor::auth {

// Never copied in either direction (any letter case).
inline constexpr std::array<std::string_view, 11> HOP = {
    "keep-alive", "content-length", "content-encoding", "transfer-encoding",
    "proxy-authenticate", "proxy-authorization", "te", "host", "upgrade", "trailers",
    "connection"};
inline constexpr std::array<std::string_view, 7> METHODS = {"GET", "POST", "HEAD", "PUT",
                                                            "PATCH", "OPTIONS", "DELETE"};
inline constexpr std::string_view PROXY_NOT_CONFIGURED = "Firebase auth helper is not configured.";
inline constexpr std::string_view PROXY_UNREACHABLE = "Unable to reach Google sign-in.";

bool is_hop_header(std::string_view name);

// A location on the auth domain moves to the board origin (path, query and
// fragment kept); any other location, relative ones included, is unchanged.
std::string rewrite_helper_location(std::string_view location, std::string_view public_origin,
                                    std::string_view upstream_host);
// Drops a Domain attribute naming the auth domain or one of its sub-domains.
std::string rewrite_set_cookie(std::string_view value, std::string_view upstream_host);

// The shared outgoing client: 30 s, redirects not followed.
std::shared_ptr<http::Client> make_proxy_client();

// The auth domain, read at every request (empty: not configured).
using AuthDomain = std::function<std::string()>;

// Forwards one request to https://{auth domain}/{path}. Blocking: call it on
// a worker thread.
server::Response proxy_firebase_helper(server::Request& request, std::string_view path,
                                       const http::Client& client, const AuthDomain& auth_domain);

// The four routes, for every one of METHODS.
void install_firebase_auth_proxy(server::Router& router, AuthDomain auth_domain,
                                 std::shared_ptr<http::Client> client = {});

}  // namespace vexmoor::auth
