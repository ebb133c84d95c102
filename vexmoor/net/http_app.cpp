/*
 * Finds the route for a request and turns a thrown failure into an answer. match_route walks the
 * App's routers, and the routes in each, in their stored order; the first route that fits kind,
 * path and method wins. response_for_exception tries refusals first, then the App's handlers, and
 * ends in a logged 500.
 */
#include "vexmoor/net/http_app.hpp"

#include <optional>

#include "vexmoor/base/observability.hpp"

namespace vexmoor::server {

namespace {

const observability::Logger& slog() {
  static const observability::Logger l("vexmoor.server");
  return l;
}

bool method_fits(const Route& r, http::verb v) {
  if (!r.method) return true;
  if (*r.method == v) return true;
  return *r.method == http::verb::get && v == http::verb::head;
}

}  // namespace

Router& App::add_router(bool guarded) {
  // A deque keeps references to its elements valid when it grows at the end, so a caller may hold
  // on to the returned router while adding more.
  routers_.emplace_back(guarded);
  return routers_.back();
}

namespace {

// The answer of a refusal (HttpError, RequestValidationError); none for any
// other failure.
std::optional<Response> refusal_answer(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const HttpError& he) {
    Response r = Response::error(he.status(), he.detail());
    for (const auto& [k, v] : he.headers()) r.set_header(k, v);
    return r;
  } catch (const RequestValidationError& ve) {
    return Response::error(422, ve.detail());
  } catch (...) {
    return std::nullopt;  // no refusal: the application's handlers decide
  }
}

}  // namespace

Response response_for_exception(const App& app, std::exception_ptr e, const Request* req) {
  if (std::optional<Response> refusal = refusal_answer(e)) return std::move(*refusal);
  for (const auto& h : app.exception_handlers()) {
    try {
      if (auto r = h(e)) return *r;
    } catch (...) {
      // A handler that throws counts as one that declined: the next one still gets its turn.
      slog().exception("exception handler failed");
    }
  }
  std::string where = req ? std::string(req->method_string()) + " " + req->path : std::string();
  slog().exception("request failed" + (where.empty() ? "" : ": " + where), e);
  return Response::error(500, "Internal Server Error");
}

RouteMatch match_route(const App& app, std::string_view path, http::verb v, bool upgrade) {
  RouteMatch m;
  std::set<std::string> allowed;
  bool claimed = false;  // a fallback took the path: no later route is tried
  for (const auto& router : app.routers()) {
    if (claimed) break;
    for (const auto& route : router.routes()) {
      // WebSocket routes and plain ones never compete: each is skipped for the other kind of
      // request.
      if (static_cast<bool>(route.ws) != upgrade) continue;
      PathParams params;
      if (!route.pattern.match(path, params)) continue;
      if (method_fits(route, v)) {
        m.route = &route;
        m.router = &router;
        m.params = std::move(params);
        return m;
      }
      if (route.fallback) {
        claimed = true;
        break;
      }
      m.method_mismatch = true;
      if (route.method) {
        allowed.insert(std::string(http::to_string(*route.method)));
        if (*route.method == http::verb::get) allowed.insert("HEAD");
      }
    }
  }
  // The set sorts and drops duplicates: GET and DELETE routes on one path, asked with POST, give
  // "DELETE, GET, HEAD".
  for (const auto& a : allowed) m.allow += (m.allow.empty() ? "" : ", ") + a;
  return m;
}

}  // namespace vexmoor::server
