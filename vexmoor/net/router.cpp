/*
 * Splits each route path into segments once, when the route is added, and compares request paths
 * with those segments one by one. A malformed pattern therefore throws at registration, not while
 * a request is served. Both guards may be replaced while other threads read them, so they share
 * one mutex. The route list has no lock, so adding a route must not overlap with reading it.
 */
#include "vexmoor/net/router.hpp"

#include <stdexcept>

namespace vexmoor::server {

PathPattern::PathPattern(std::string pattern) : text_(std::move(pattern)) {
  std::string_view p = text_;
  if (p.empty() || p.front() != '/') throw std::invalid_argument("route path must start with /: " + text_);
  std::size_t i = 1;
  // The <= keeps the empty segment after a final slash: "/" gives one empty literal, and "/a/"
  // gives "a" and "", so it differs from "/a".
  while (i <= p.size()) {
    std::size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    Segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (auto colon = name.find(':'); colon != std::string_view::npos) {
        if (name.substr(colon + 1) != "path") throw std::invalid_argument("unknown converter: " + text_);
        s.rest = true;
        name = name.substr(0, colon);
      }
      s.param = std::string(name);
    } else {
      s.literal = std::string(seg);
    }
    segments_.push_back(std::move(s));
    if (segments_.back().rest && slash != p.size())
      throw std::invalid_argument("{...:path} must be last: " + text_);
    i = slash + 1;
  }
}

bool PathPattern::match(std::string_view path, PathParams& params) const {
  if (path.empty() || path.front() != '/') return false;
  std::size_t i = 1;  // start of the current path segment
  // Values gather here first, so a path that fails at a later segment leaves the caller's params
  // untouched.
  PathParams found;
  for (std::size_t k = 0; k < segments_.size(); ++k) {
    const Segment& s = segments_[k];
    if (s.rest) {
      // i follows a slash already found, so it is at most path.size() and substr cannot throw.
      // With "/assets/{path:path}", "/assets/" gives an empty value, while "/assets" failed one
      // segment earlier.
      found[s.param] = std::string(path.substr(i));
      params = std::move(found);
      return true;
    }
    std::size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (!s.param.empty()) {
      if (seg.empty()) return false;
      found[s.param] = std::string(seg);
    } else if (seg != s.literal) {
      return false;
    }
    bool last = k + 1 == segments_.size();
    if (last) {
      if (slash != std::string_view::npos) return false;
    } else {
      if (slash == std::string_view::npos) return false;
      i = slash + 1;
    }
  }
  params = std::move(found);
  return true;
}

void Router::set_guard(Guard guard) {
  std::lock_guard lk(guard_mu_);
  guard_ = std::move(guard);
}

Guard Router::guard() const {
  std::lock_guard lk(guard_mu_);
  // Returns a copy, so the caller can run the guard without holding the lock.
  return guard_;
}

void Router::set_loop_guard(LoopGuard guard) {
  std::lock_guard lk(guard_mu_);
  loop_guard_ = std::move(guard);
}

LoopGuard Router::loop_guard() const {
  std::lock_guard lk(guard_mu_);
  return loop_guard_;
}

Route& Router::push(Route r) {
  routes_.push_back(std::move(r));
  return routes_.back();
}

Route& Router::websocket(std::string path, WebSocketHandler h) {
  Route r{http::verb::get, PathPattern(std::move(path))};
  r.ws = std::move(h);
  return push(std::move(r));
}

}  // namespace vexmoor::server
