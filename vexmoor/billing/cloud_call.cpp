/*
 * Sends one request to the cloud service and reads the text of an answer as a JSON object. The
 * status code is not looked at here, so callers judge it themselves before or after `cloud_body`.
 */
#include "vexmoor/billing/cloud_call.hpp"

#include <utility>

#include "vexmoor/base/config.hpp"
#include "vexmoor/base/json_read.hpp"

namespace vexmoor::billing {

// Taken by value, so the caller's string stays as it was; a string of nothing but slashes ends up
// empty.
std::string cloud_base(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

http::Response cloud_call(const std::string& method, const std::string& url,
                          const std::string& id_token, const std::optional<json::object>& body,
                          double timeout_s) {
  http::Request req;
  req.method = method;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + id_token},
                 {"Content-Type", "application/json"},
                 {"Connection", "close"}};
  // Without a body the request still carries the JSON content type, and `req.body` keeps its
  // default.
  if (body) req.body = json::serialize(*body);
  req.timeout_s = timeout_s;
  req.follow_redirects = false;
  return http::send(req);
}

// Whitespace counts as empty, so a blank line gives {}, `[1]` gives {} and `<html>` gives nullopt.
std::optional<json::object> cloud_body(const std::string& body) {
  if (config::trim(body).empty()) return json::object{};
  auto v = parse_json(body);
  if (!v) return std::nullopt;
  if (!v->is_object()) return json::object{};
  return std::move(v->as_object());
}

}  // namespace vexmoor::billing
