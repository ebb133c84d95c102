#include "vexmoor/api/account_routes.hpp"

#include <openssl/rand.h>

#include <boost/url/parse.hpp>

#include <exception>

#include "vexmoor/api/api.hpp"
#include "vexmoor/api/route_handler.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/billing/cloud.hpp"
#include "vexmoor/billing/errors.hpp"
#include "vexmoor/net/http_errors.hpp"
#include "vexmoor/platform/words.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

namespace {

using server::HttpError;
using server::Request;
using server::Response;

json::array to_array(const auto& records) {
  json::array a;
  for (const auto& r : records) a.push_back(to_json(r));
  return a;
}

json::object public_user(const auth::AuthUser& u) {
  return {{"uid", u.uid}, {"email", u.email}, {"name", u.name}};
}

json::value consent_of(const Settings& s) {
  return s.consent_at ? json::value(*s.consent_at) : json::value(nullptr);
}

// The two billing failures as the API answers them; anything else passes.
[[noreturn]] void rethrow_billing(std::exception_ptr e) {
  switch (billing::find_billing_failure(e)) {
    case billing::BillingFailure::out_of_credits:
      throw HttpError(402, http_errors::OUT_OF_CREDITS);
    case billing::BillingFailure::billing_down:
      throw HttpError(503, http_errors::BILLING_DOWN);
    case billing::BillingFailure::none:
      break;
  }
  std::rethrow_exception(e);
}

bool billing_down(std::exception_ptr e) {
  return billing::find_billing_failure(e) == billing::BillingFailure::billing_down;
}

std::string provider() {
  std::string p = config::trim(config::current().BILLING_CHECKOUT_PROVIDER);
  return p.empty() ? std::string(config::DEFAULT_CHECKOUT_PROVIDER) : p;
}

// The backend, or 503.
std::shared_ptr<billing::BillingPort> backend(Runtime& rt) {
  auto b = rt.cards().billing();
  if (!b) throw HttpError(503, http_errors::BILLING_DOWN);
  return b;
}

// `call` (a blocking backend call) as the request's user: the cloud is
// shown their token, whoever is the board's current user.
template <class F>
auto as_user(const UserScope& who, F call) {
  return [token = who.identity.id_token, call = std::move(call)] {
    billing::CallerToken as(token);
    return call();
  };
}

// Ensures the customer, then runs `call` on a worker as the request's user;
// billing failures become 402/503.
template <class F>
asio::awaitable<json::object> billed(Runtime& rt, UserScope who, F call) {
  std::exception_ptr failure;
  json::object out;
  try {
    auto job = as_user(who, std::move(call));
    co_await rt.cards().ensure_customer(std::move(who));
    out = co_await rt.on_worker(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) rethrow_billing(failure);
  co_return out;
}

// A billing call on a worker, as the board itself; billing failures become
// 402/503.
template <class F>
asio::awaitable<json::object> billing_call(Runtime& rt, F call) {
  std::exception_ptr failure;
  json::object out;
  try {
    out = co_await rt.on_worker(std::move(call));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) rethrow_billing(failure);
  co_return out;
}

FieldError length_error(const char* field, std::size_t max, bool too_short) {
  FieldError e;
  e.loc.emplace_back("body");
  e.loc.emplace_back(field);
  if (too_short) {
    e.msg = "String should have at least 1 character";
    e.type = "string_too_short";
  } else {
    e.msg = "String should have at most " + std::to_string(max) + " characters";
    e.type = "string_too_long";
  }
  return e;
}

void check_length(std::vector<FieldError>& errs, const char* field, const std::string& v,
                  std::size_t max) {
  std::size_t n = text::char_count(v);
  if (n < 1) errs.push_back(length_error(field, max, true));
  else if (n > max) errs.push_back(length_error(field, max, false));
}

void raise_if(std::vector<FieldError>& errs) {
  if (errs.empty()) return;
  json::array detail;
  for (const auto& e : errs) detail.push_back(to_json(e));
  throw server::RequestValidationError(std::move(detail));
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '-' || c == '[' || c == ']' || c == ':';
}

}  // namespace

const std::string& account_wiped() {
  static const std::string text = platform::fill(ACCOUNT_WIPED_TEXT);
  return text;
}

std::string _pay_token(std::string_view value, std::string_view field) {
  std::string v = config::trim(value);
  bool ok = !v.empty() && v.size() <= PAY_VALUE_MAX;
  for (char c : v) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_');
  }
  if (!ok) throw HttpError(400, "invalid " + std::string(field));
  return v;
}

std::optional<std::string> board_origin(std::string_view host) {
  std::string h = text::lower_ascii(text::trim_ascii(host));
  if (h.empty() || h.size() > 64) return std::nullopt;
  for (char c : h)
    if (!host_char(c)) return std::nullopt;
  std::string name = h, port;
  if (h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string::npos) return std::nullopt;
    name = h.substr(0, close + 1);
    std::string rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (auto colon = h.find(':'); colon != std::string::npos) {
    name = h.substr(0, colon);
    port = h.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (name != "localhost" && name != "127.0.0.1" && name != "[::1]") return std::nullopt;
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    long n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return std::nullopt;
  }
  return "http://" + name + (port.empty() ? std::string() : ":" + port);
}

std::optional<std::string> own_origin(std::string_view host, unsigned short port) {
  std::optional<std::string> origin = board_origin(host);
  if (!origin || port == 0) return origin;
  std::string_view authority = std::string_view(*origin).substr(7);  // after "http://"
  std::size_t colon = authority.rfind(':'), bracket = authority.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    *origin += ":" + std::to_string(port);
    return origin;
  }
  if (authority.substr(colon + 1) != std::to_string(port)) return std::nullopt;
  return origin;
}

bool on_origin(std::string_view url, std::string_view origin) {
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f) return false;
  if (url.size() < origin.size() || !text::iequals_ascii(url.substr(0, origin.size()), origin))
    return false;
  if (url.size() == origin.size()) return true;
  // Not "http://localhost:8765@evil" nor "http://localhost:87650".
  const char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool payment_address(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return false;
  if (u->scheme_id() == boost::urls::scheme::https) return true;
  // Plain http only for a stand-in payment page on this machine (tests).
  return u->scheme_id() == boost::urls::scheme::http && !u->has_userinfo() &&
         board_origin(u->encoded_host_and_port()).has_value();
}

std::string new_idempotency_key() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

namespace {

asio::awaitable<Response> me(Runtime& rt, Request& r) {
  const auth::AuthUser user = api::request_user(r);
  const UserScope who = api::request_scope(r);
  co_await rt.users().ensure_activity_hydrated(who);
  std::exception_ptr failure;
  try {
    co_await rt.cards().ensure_customer(who);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !billing_down(failure)) rethrow_billing(failure);
  json::object out = public_user(user);
  out["consent_at"] = consent_of(who.store->get_settings());
  co_return Response::json(out);
}

Response consent(Runtime& rt, Request& r, ConsentIn in) {
  const auth::AuthUser& user = api::request_user(r);
  if (!in.accepted) throw HttpError(400, CONSENT_REQUIRED);
  const std::shared_ptr<Store>& db = api::request_scope(r).store;
  Settings s = db->get_settings();
  s.consent_at = rt.now();
  Settings stored = db->put_settings(s);
  json::object out = public_user(user);
  out["consent_at"] = consent_of(stored);
  return Response::json(out);
}

Response delete_account(Runtime& rt, Request& r) {
  rt.users().delete_local_account(api::request_scope(r));
  return Response::json(json::object{{"ok", true}, {"detail", account_wiped()}});
}

asio::awaitable<Response> profile(Runtime& rt, Request& r) {
  const auth::AuthUser user = api::request_user(r);
  const UserScope who = api::request_scope(r);
  co_await rt.users().ensure_activity_hydrated(who);
  json::value wallet = nullptr, ledger = nullptr;
  std::exception_ptr failure;
  try {
    co_await rt.cards().ensure_customer(who);
    if (auto b = rt.cards().billing()) {
      auto get_wallet = as_user(who, [b, uid = user.uid] { return b->get_wallet(uid); });
      wallet = co_await rt.on_worker(get_wallet);
      auto get_ledger =
          as_user(who, [b, uid = user.uid] { return b->get_ledger(uid, LEDGER_LIMIT); });
      ledger = co_await rt.on_worker(get_ledger);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !billing_down(failure)) rethrow_billing(failure);
  const std::shared_ptr<Store>& db = who.store;
  json::object out{{"user", public_user(user)},
                   {"wallet", wallet},
                   {"ledger", ledger},
                   {"chats", to_array(db->list_chat_threads())},
                   {"actions", to_array(db->list_action_log(PROFILE_ACTIONS_MAX))},
                   {"support_email", config::current().SUPPORT_EMAIL},
                   {"app_version", config::APP_VERSION}};
  const std::string cloud = config::cloud_url();
  bool cloud_ok = false;
  if (!cloud.empty()) {
    auto ping = [cloud] { return billing::ping_cloud(cloud); };
    cloud_ok = co_await rt.on_worker(ping);
  }
  out["cloud_url"] = cloud;
  out["cloud_ok"] = cloud_ok;
  // Whether this board has a billing service at all: the page tells "not
  // set up" from "not answering".
  out["billing_set_up"] = rt.cards().billing() != nullptr;
  co_return Response::json(out);
}

asio::awaitable<Response> wallet(Runtime& rt, Request& r) {
  auto b = backend(rt);
  auto call = [b, uid = api::request_user(r).uid] { return b->get_wallet(uid); };
  json::object out = co_await billed(rt, api::request_scope(r), call);
  co_return Response::json(out);
}

asio::awaitable<Response> ledger(Runtime& rt, Request& r) {
  auto b = backend(rt);
  auto call = [b, uid = api::request_user(r).uid] { return b->get_ledger(uid, LEDGER_LIMIT); };
  json::object out = co_await billed(rt, api::request_scope(r), call);
  co_return Response::json(out);
}

asio::awaitable<Response> catalog(Runtime& rt, Request& r) {
  auto b = backend(rt);
  auto call = [b] { return b->get_catalog(); };
  json::object out = co_await billing_call(rt, call);
  co_return Response::json(out);
}

asio::awaitable<Response> checkout(Runtime& rt, Request& r, CheckoutIn in) {
  std::vector<FieldError> errs;
  check_length(errs, "sku", in.sku, SKU_MAX);
  raise_if(errs);
  auto b = backend(rt);
  // Addresses the payment page sends the user back to: only the board's
  // own origin, with its own port (another port on this machine may be
  // anyone's server).
  std::optional<std::string> origin = own_origin(r.header("host"), r.local_port);
  if (!origin) throw HttpError(400, INVALID_ORIGIN);
  auto address = [&](const std::optional<std::string>& given, const char* field) {
    if (!given || given->empty()) return *origin + "/#/profile";
    if (!on_origin(*given, *origin)) throw HttpError(400, "invalid " + std::string(field));
    return *given;
  };
  std::string success = address(in.success_url, "success_url");
  std::string cancel = address(in.cancel_url, "cancel_url");
  auto call = [b, uid = api::request_user(r).uid, sku = config::trim(in.sku), success, cancel,
               key = new_idempotency_key()] {
    return b->create_checkout(uid, sku, provider(), key, success, cancel);
  };
  json::object out = co_await billed(rt, api::request_scope(r), call);
  // The page opens this address: anything but a secure web page (a
  // "javascript:" one above all) would run in the board's own origin.
  for (const char* key : {"url", "checkout_url"}) {
    const json::value* v = out.if_contains(key);
    if (v && !v->is_null() && !(v->is_string() && payment_address(v->get_string())))
      throw HttpError(502, CHECKOUT_ADDRESS_REFUSED);
  }
  co_return Response::json(out);
}

asio::awaitable<Response> verify_payment(Runtime& rt, Request& r, VerifyIn in) {
  std::vector<FieldError> errs;
  check_length(errs, "sku", in.sku, SKU_MAX);
  check_length(errs, "token", in.token, PAY_TOKEN_MAX);
  raise_if(errs);
  auto b = backend(rt);
  std::exception_ptr failure;
  try {
    co_await rt.cards().ensure_customer(api::request_scope(r));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) rethrow_billing(failure);
  std::string sku = config::trim(in.sku), token = config::trim(in.token);
  if (sku.empty() || token.empty()) throw HttpError(400, SKU_AND_TOKEN_REQUIRED);
  auto call = as_user(api::request_scope(r), [b, uid = api::request_user(r).uid, sku, token,
                                               key = new_idempotency_key()] {
    return b->verify_payment(uid, sku, token, provider(), key);
  });
  json::object out = co_await billing_call(rt, call);
  co_return Response::json(out);
}

asio::awaitable<Response> release(Runtime& rt, Request& r) {
  json::value latest = nullptr;
  auto cloud = std::dynamic_pointer_cast<billing::CloudBilling>(rt.cards().billing());
  if (!config::cloud_url().empty() && cloud) {
    auto call = [cloud]() -> std::optional<json::object> {
      try {
        return cloud->get_release();
      } catch (...) {
        return std::nullopt;
      }
    };
    std::optional<json::object> got = co_await rt.on_worker(call);
    if (got) latest = std::move(*got);
  }
  co_return Response::json(json::object{{"current", config::APP_VERSION}, {"latest", latest}});
}

}  // namespace

void register_account_routes(server::Router& api, std::function<Runtime&()> runtime) {
  using api::bind_runtime;
  api.get("/api/me", bind_runtime(runtime, me));
  api.post<ConsentIn>("/api/consent", bind_runtime(runtime, consent));
  api.del("/api/account", bind_runtime(runtime, delete_account));
  api.get("/api/profile", bind_runtime(runtime, profile));
  api.get("/api/billing/wallet", bind_runtime(runtime, wallet));
  api.get("/api/billing/ledger", bind_runtime(runtime, ledger));
  api.get("/api/billing/catalog", bind_runtime(runtime, catalog));
  api.post<CheckoutIn>("/api/billing/checkout", bind_runtime(runtime, checkout));
  api.post<VerifyIn>("/api/billing/verify", bind_runtime(runtime, verify_payment));
  api.get("/api/release", bind_runtime(runtime, release));
}

void register_payment_return(server::Router& live) {
  live.post("/pay/return", [](Request& r) {
    std::string sku = _pay_token(r.query("sku").value_or(""), "sku");
    std::string payment;
    for (const auto& [k, v] : server::parse_urlencoded(r.body())) {
      if (v.empty()) continue;  // blank fields count as absent
      if (k == "razorpay_payment_id") {
        payment = v;
        break;
      }
    }
    payment = _pay_token(payment, "payment");
    return Response::redirect("/#/profile?paid=" + payment + "&sku=" + sku, 303);
  });
}

}  // namespace vexmoor
