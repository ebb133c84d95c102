#include "vexmoor/auth/jwks.hpp"
#include "vexmoor/base/ids.hpp"
#include "vexmoor/base/record_json.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "vexmoor/base/text.hpp"
#include "vexmoor/http/http_client.hpp"

namespace vexmoor::auth {

namespace {

using text::trim_ascii;

bool member_is(const boost::json::object& o, std::string_view name, std::string_view expected) {
  auto it = o.find(name);
  if (it == o.end()) return true;  // absent: no restriction
  return it->value().is_string() && it->value().get_string() == expected;
}

}  // namespace

JwksFetcher http_jwks_fetcher(double timeout_s) {
  return [timeout_s](const std::string& url) {
    http::Request req;
    req.url = url;
    req.timeout_s = timeout_s;
    req.connect_timeout_s = std::min(timeout_s, 5.0);
    req.max_response_bytes = 1u << 20;  // a key set is a few kilobytes
    req.headers = {{"Accept", "application/json"}};
    http::Response res = http::send(req);
    JwksDocument doc;
    doc.status = res.status;
    doc.body = std::move(res.body);
    doc.cache_control = res.header("Cache-Control").value_or("");
    doc.age = res.header("Age").value_or("");
    return doc;
  };
}

std::optional<double> max_age_seconds(std::string_view cache_control) {
  std::optional<double> out;
  const std::string lowered = text::lower_ascii(cache_control);
  std::string_view rest = lowered;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = trim_ascii(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item == "no-store" || item == "no-cache") return 0.0;
    if (item.starts_with("max-age")) {
      std::string_view v = trim_ascii(item.substr(7));
      if (!v.starts_with('=')) continue;
      v = trim_ascii(v.substr(1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      out = std::strtod(std::string(v).c_str(), nullptr);
    }
  }
  return out;
}

std::optional<std::map<std::string, RsaPublicKey, std::less<>>> parse_jwks(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& doc = *parsed;
  auto it = doc.as_object().find("keys");
  if (it == doc.as_object().end() || !it->value().is_array()) return std::nullopt;
  std::map<std::string, RsaPublicKey, std::less<>> keys;
  for (const auto& k : it->value().get_array()) {
    if (!k.is_object()) continue;
    const auto& jwk = k.get_object();
    auto kid = jwk.find("kid");
    if (kid == jwk.end() || !kid->value().is_string() || kid->value().get_string().empty())
      continue;
    if (!member_is(jwk, "use", "sig") || !member_is(jwk, "alg", "RS256")) continue;
    auto key = RsaPublicKey::from_jwk(jwk);
    if (!key) continue;
    keys.insert_or_assign(std::string(kid->value().get_string()), std::move(*key));
  }
  return keys;
}

JwksCache::JwksCache(Options options) : options_(std::move(options)) {
  if (!options_.fetcher) options_.fetcher = http_jwks_fetcher();
  if (!options_.clock) options_.clock = unix_now;
}

double JwksCache::now() const { return options_.clock(); }

std::size_t JwksCache::fetch_count() const {
  std::shared_lock lock(state_mutex_);
  return fetches_;
}

JwksCache::Lookup JwksCache::lookup(std::string_view kid, const std::string& url, double t,
                                    std::optional<RsaPublicKey>& out) const {
  if (!set_ || set_->url != url || t >= set_->expires_at) return Lookup::stale;
  auto it = set_->keys.find(kid);
  if (it == set_->keys.end()) return Lookup::miss_fresh;
  out = it->second;
  return Lookup::hit;
}

std::optional<RsaPublicKey> JwksCache::key(std::string_view kid) {
  const std::string url = options_.url ? options_.url() : std::string();
  if (url.empty() || kid.empty()) return std::nullopt;
  std::optional<RsaPublicKey> out;
  {
    std::shared_lock lock(state_mutex_);
    if (lookup(kid, url, now(), out) == Lookup::hit) return out;
  }

  // One fetcher at a time; whoever waited here sees the set it fetched.
  std::lock_guard fetch_lock(fetch_mutex_);
  const double t = now();
  {
    std::shared_lock lock(state_mutex_);
    Lookup state = lookup(kid, url, t, out);
    if (state == Lookup::hit) return out;
    if (last_attempt_) {
      double since = t - *last_attempt_;
      if (!last_attempt_ok_ && since < options_.retry_interval_s) return std::nullopt;
      if (last_attempt_ok_ && state == Lookup::miss_fresh && since < options_.refetch_interval_s)
        return std::nullopt;
    }
  }

  std::shared_ptr<KeySet> fetched;
  try {
    JwksDocument doc = options_.fetcher(url);
    if (doc.status == 200) {
      if (auto keys = parse_jwks(doc.body)) {
        double age = max_age_seconds(doc.cache_control).value_or(options_.default_max_age_s);
        // Time the answer already spent in caches on the way counts against it.
        std::string_view spent = trim_ascii(doc.age);
        if (!spent.empty() &&
            std::all_of(spent.begin(), spent.end(), [](char c) { return c >= '0' && c <= '9'; }))
          age -= std::strtod(std::string(spent).c_str(), nullptr);
        age = std::clamp(age, options_.min_max_age_s, options_.max_max_age_s);
        fetched = std::make_shared<KeySet>();
        fetched->url = url;
        fetched->keys = std::move(*keys);
        fetched->expires_at = t + age;
      }
    }
  } catch (...) {
    fetched.reset();
  }

  std::unique_lock lock(state_mutex_);
  ++fetches_;
  last_attempt_ = t;
  last_attempt_ok_ = fetched != nullptr;
  if (fetched) set_ = std::move(fetched);
  out.reset();
  lookup(kid, url, t, out);
  return out;
}

}  // namespace vexmoor::auth
