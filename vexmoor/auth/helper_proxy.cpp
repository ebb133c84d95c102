#include "vexmoor/auth/helper_proxy.hpp"

#include <boost/url/parse.hpp>

#include "vexmoor/base/observability.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/net/message.hpp"

namespace vexmoor::auth {

namespace {

std::string authority_of(const boost::urls::url_view& u) {
  std::string a = text::lower_ascii(u.host());
  if (u.has_port()) a += ":" + std::string(u.port());
  return a;
}

std::string lower_trimmed(std::string_view s) { return text::lower_ascii(text::trim_ascii(s)); }

}  // namespace

bool is_hop_header(std::string_view name) {
  for (auto h : HOP)
    if (text::iequals_ascii(name, h)) return true;
  return false;
}

std::string rewrite_helper_location(std::string_view location, std::string_view public_origin,
                                    std::string_view upstream_host) {
  auto parsed = boost::urls::parse_uri_reference(location);
  if (!parsed || !parsed->has_authority()) return std::string(location);
  std::string host = lower_trimmed(upstream_host);
  // The auth domain may carry a port; then the port is part of the match.
  bool same = host.find(':') != std::string::npos ? authority_of(*parsed) == host
                                                 : text::lower_ascii(parsed->host()) == host;
  if (host.empty() || !same) return std::string(location);
  std::string origin(public_origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::string out = origin;
  std::string_view path = parsed->encoded_path();
  out += path.empty() ? "/" : std::string(path);
  if (parsed->has_query()) out += "?" + std::string(parsed->encoded_query());
  if (parsed->has_fragment()) out += "#" + std::string(parsed->encoded_fragment());
  return out;
}

std::string rewrite_set_cookie(std::string_view value, std::string_view upstream_host) {
  std::string host = lower_trimmed(upstream_host);
  std::string out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t semi = value.find(';', start);
    std::string_view piece =
        text::trim_ascii(value.substr(start, semi == std::string_view::npos ? value.npos
                                                                             : semi - start));
    bool drop = false;
    if (text::istarts_with_ascii(piece, "domain=")) {
      std::string_view d = piece.substr(7);
      while (!d.empty() && d.front() == '.') d.remove_prefix(1);
      std::string dom = text::lower_ascii(d);
      drop = !host.empty() && (dom == host || (dom.size() > host.size() &&
                                               dom.compare(dom.size() - host.size(), host.size(),
                                                           host) == 0 &&
                                               dom[dom.size() - host.size() - 1] == '.'));
    }
    if (!drop) {
      if (!out.empty()) out += "; ";
      out += piece;
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

std::shared_ptr<http::Client> make_proxy_client() {
  http::Client::Options o;
  o.timeout_s = 30.0;
  o.follow_redirects = false;
  return std::make_shared<http::Client>(std::move(o));
}

server::Response proxy_firebase_helper(server::Request& request, std::string_view path,
                                       const http::Client& client, const AuthDomain& auth_domain) {
  std::string domain = auth_domain ? std::string(text::trim_ascii(auth_domain())) : std::string();
  if (domain.empty()) return server::Response::text(std::string(PROXY_NOT_CONFIGURED), 404);

  http::Request out;
  out.method = std::string(request.method_string());
  out.url = "https://" + domain + "/" + std::string(path);
  if (!request.raw_query.empty()) out.url += "?" + request.raw_query;
  for (const auto& field : request.message().m) {
    std::string name(field.name_string());
    if (!is_hop_header(name)) out.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  out.body = request.body();

  http::Response answer;
  try {
    answer = client.send(std::move(out));
  } catch (const std::exception&) {
    observability::get_logger("auth.proxy").exception("firebase auth helper proxy failed");
    return server::Response::text(std::string(PROXY_UNREACHABLE), 502);
  }

  std::string host(request.header("Host"));
  std::string public_origin = "http://" + (host.empty() ? std::string("localhost") : host);
  server::Response res;
  res.status = static_cast<int>(answer.status);
  res.body = std::move(answer.body);
  for (auto& [name, value] : answer.headers) {
    if (is_hop_header(name)) continue;
    if (text::iequals_ascii(name, "location"))
      res.headers.emplace_back(name, rewrite_helper_location(value, public_origin, domain));
    else if (text::iequals_ascii(name, "set-cookie"))
      res.headers.emplace_back(name, rewrite_set_cookie(value, domain));
    else
      res.headers.emplace_back(name, value);
  }
  return res;
}

void install_firebase_auth_proxy(server::Router& router, AuthDomain auth_domain,
                                 std::shared_ptr<http::Client> client) {
  if (!client) client = make_proxy_client();
  struct Mount {
    const char* route;
    const char* prefix;
    bool rest;
  };
  static constexpr Mount mounts[] = {{"/__/auth/{rest:path}", "__/auth/", true},
                                     {"/__/auth", "__/auth", false},
                                     {"/__/firebase/{rest:path}", "__/firebase/", true},
                                     {"/__/firebase", "__/firebase", false}};
  for (const Mount& m : mounts) {
    for (std::string_view method : METHODS) {
      router.add(boost::beast::http::string_to_verb(method), m.route,
                 [m, client, auth_domain](server::Request& r) {
                   // Forwarded as received (still percent-encoded).
                   std::string_view target = r.target();
                   target = target.substr(0, target.find('?'));
                   std::string path;
                   if (target.rfind(std::string("/") + m.prefix, 0) == 0 ||
                       target == std::string("/") + m.prefix) {
                     path = std::string(target.substr(1));
                   } else {
                     path = m.prefix;
                     if (m.rest) path += r.param("rest");
                   }
                   return proxy_firebase_helper(r, path, *client, auth_domain);
                 });
    }
  }
}

}  // namespace vexmoor::auth
