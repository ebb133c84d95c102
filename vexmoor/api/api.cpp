#include "vexmoor/api/api.hpp"

#include <stdexcept>

#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/api/agent_routes.hpp"
#include "vexmoor/api/account_routes.hpp"
#include "vexmoor/api/board_routes.hpp"
#include "vexmoor/api/model_routes.hpp"
#include "vexmoor/collector/port.hpp"
#include "vexmoor/store/store.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/ids.hpp"
#include "vexmoor/base/observability.hpp"

namespace vexmoor::api {

namespace fs = std::filesystem;

namespace {

const observability::Logger& log() {
  static const observability::Logger l = observability::get_logger("api");
  return l;
}

server::Response json_response(const json::value& v) { return server::Response::json(v); }

}  // namespace

Runtime& runtime_of(const ApiContext& ctx) {
  Runtime* rt = ctx.runtime ? ctx.runtime() : nullptr;
  if (!rt) throw server::HttpError(503, STARTING);
  return *rt;
}

bool tokens_equal(std::string_view expected, std::string_view given) {
  return secrets_equal(expected, given);
}

// ---------------------------------------------------------------- guard

void require_user(server::Request& request, const ApiContext& ctx) {
  std::string header(request.header("authorization"));
  auth::AuthUser user;
  try {
    user = auth::require_user(header);
  } catch (...) {
    // Whatever failed, the answer says only that a sign-in is needed.
    throw server::HttpError(401, auth::SIGN_IN_DETAIL);
  }
  UserScope scope = runtime_of(ctx).users().remember_user(user, auth::bearer_token(header));
  request.user = RequestUser{std::move(user), std::move(scope)};
}

namespace {

const RequestUser& recorded(const server::Request& request) {
  const auto* u = std::any_cast<RequestUser>(&request.user);
  if (!u || !u->scope.store) throw server::HttpError(401, auth::SIGN_IN_DETAIL);
  return *u;
}

}  // namespace

const auth::AuthUser& request_user(const server::Request& request) {
  return recorded(request).user;
}

const UserScope& request_scope(const server::Request& request) {
  return recorded(request).scope;
}

bool require_user_on_loop(server::Request& request, const ApiContext& ctx) {
  const std::string_view header = request.header("authorization");
  std::optional<auth::AuthUser> user;
  try {
    user = auth::remembered_user(header);
  } catch (...) {
    throw server::HttpError(401, auth::SIGN_IN_DETAIL);
  }
  if (!user) return false;
  Runtime* rt = ctx.runtime ? ctx.runtime() : nullptr;
  if (!rt) return false;
  // Only when this token already signed this user in (and their activity is
  // pulled) is there nothing left for the full path to do; a switch of user
  // opens a database, which the loop must not wait for.
  const Identity id = rt->identity();
  if (id.uid != user->uid || id.id_token != auth::bearer_token(header) ||
      !rt->identity_state().hydrated(user->uid))
    return false;
  // The user's database as already open; one still to open goes the full way.
  std::shared_ptr<Store> db = rt->users().user_store(user->uid, false);
  if (!db) return false;
  request.user = RequestUser{std::move(*user), UserScope{id, std::move(db)}};
  // No wake of the mirror here: it wakes for every change and when a retry
  // is due, and this user's sign-in already woke it once; a wake per request
  // made it read the outbox for each one.
  return true;
}

void install_guard(server::Router& api, ApiContext ctx) {
  api.set_loop_guard([ctx](server::Request& r) { return require_user_on_loop(r, ctx); });
  api.set_guard([ctx = std::move(ctx)](server::Request& r) { require_user(r, ctx); });
}

// ---------------------------------------------------------------- guarded routes

void add_api_routes(server::Router& api, ApiContext ctx) {
  // POST /api/auth/sign-out: forget the user and the token, remove the marker.
  api.post("/api/auth/sign-out", [ctx](server::Request& r) {
    runtime_of(ctx).users().sign_out_session(request_scope(r));
    return json_response(json::object{{"ok", true}});
  });

  // GET /api/health-board: answered on the loop from what is kept in memory
  // (the open cards, the latest sample, the board's last text).
  api.get("/api/health-board", [ctx](server::Request& r) -> asio::awaitable<server::Response> {
    const std::shared_ptr<Store> db = request_scope(r).store;
    co_return server::Response::text(runtime_of(ctx).health_board_text(db), 200,
                                     "application/json");
  });

  // The incidents, what's wrong, the card chat and answers, settings, rules,
  // the action log and the allowlist.
  register_board_routes(api, [ctx]() -> Runtime& { return runtime_of(ctx); });

  // Who is signed in, consent, the profile, the account, the credit shop and
  // the release check.
  register_account_routes(api, [ctx]() -> Runtime& { return runtime_of(ctx); });
  // The operator desk: session, threads, switches, turns and approvals.
  register_agent_routes(api, [ctx]() -> Runtime& { return runtime_of(ctx); });
  // The model choice, its test and the local model servers.
  register_model_routes(api, [ctx]() -> Runtime& { return runtime_of(ctx); });
}

// ---------------------------------------------------------------- open routes

asio::awaitable<void> ServerLiveSocket::accept() { co_await ws_->accept(); }

asio::awaitable<void> ServerLiveSocket::send_text(const std::string& text) {
  bool ok = co_await ws_->send(text);
  if (!ok) throw std::runtime_error("live client send failed");
}

void ServerLiveSocket::abort() { ws_->abort(); }

asio::awaitable<void> ws_live(std::shared_ptr<server::WebSocket> ws, ApiContext ctx) {
  Runtime* rt = ctx.runtime ? ctx.runtime() : nullptr;
  if (!rt) {
    co_await ws->close(1013);  // try again later
    co_return;
  }
  std::string token = ws->request().query("token").value_or("");
  // Verification may fetch the key set: a blocking call, so on a worker.
  auto verify = [token]() -> std::optional<auth::AuthUser> {
    try {
      return auth::user_from_bearer("Bearer " + token);
    } catch (...) {
      return std::nullopt;
    }
  };
  std::optional<auth::AuthUser> user = co_await rt->on_worker(verify);
  if (!user) {
    co_await ws->close(WS_UNAUTHORIZED);
    co_return;
  }
  // Recorded apart from the check: a user database that cannot be opened is
  // a server fault, not a reason for the page to sign in again.
  auto remember = [rt, u = *user, raw = auth::bearer_token("Bearer " + token)] {
    return rt->users().remember_user(u, raw);
  };
  bool remembered = true;
  UserScope who;
  try {
    who = co_await rt->on_worker(remember);
  } catch (const std::exception& e) {
    log().warning(std::string("live socket sign-in failed: ") + e.what());
    remembered = false;
  }
  if (!remembered) {
    co_await ws->close(1011);  // internal error
    co_return;
  }
  co_await rt->users().ensure_activity_hydrated(who);

  // The connection is this user's: it is sent their board and messages only.
  auto live = std::make_shared<ServerLiveSocket>(ws);
  try {
    co_await rt->register_client(live, who);
  } catch (const std::exception& e) {
    log().warning(std::string("live socket not accepted: ") + e.what());
    co_return;
  }
  // Client text is read and ignored; the socket leaves the set when the
  // client goes away or a read fails.
  while (true) {
    std::optional<std::string> msg = co_await ws->receive();
    if (!msg) break;
  }
  rt->live().drop(live);
}

void add_live_routes(server::Router& live, ApiContext ctx) {
  // POST /pay/return: where the payment window posts its result; no sign-in.
  register_payment_return(live);

  // GET /api/auth/session-lock: no sign-in needed.
  live.get("/api/auth/session-lock", [ctx](server::Request&) {
    return json_response(
        json::object{{"invalidate", runtime_of(ctx).users().session_invalidate_pending()}});
  });

  // POST /api/desktop/focus: the second-instance hand-over; the focus token
  // is its only credential. The body is ignored.
  live.post("/api/desktop/focus", [ctx](server::Request& r) {
    std::string expected = ctx.focus_token ? ctx.focus_token() : std::string();
    std::string given = config::trim(r.header(FOCUS_HEADER));
    if (given.empty() || !tokens_equal(expected, given))
      throw server::HttpError(401, FOCUS_REJECTED);
    std::function<void()> show = ctx.show_window ? ctx.show_window() : std::function<void()>();
    if (!show) throw server::HttpError(503, NO_WINDOW);
    show();
    return json_response(json::object{{"ok", true}});
  });

  // /ws/live: authenticates itself with the token in the query.
  live.websocket("/ws/live", [ctx](std::shared_ptr<server::WebSocket> ws) {
    return ws_live(std::move(ws), ctx);
  });
}

}  // namespace vexmoor::api
