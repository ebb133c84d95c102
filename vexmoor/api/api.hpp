// The board's HTTP API: the sign-in guard of the guarded router and the
// routes of both routers.
//
// Routes reach the process's state through `ApiContext`, whose getters are
// read at the moment of each request (the runtime exists only once the
// server's lifespan has started it). Further routes are added here, to
// `add_api_routes` (guarded) or `add_live_routes` (open), in the order of the
// server's route table.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/net/request.hpp"
#include "vexmoor/net/router.hpp"
#include "vexmoor/net/websocket.hpp"

namespace vexmoor::api {

inline constexpr std::string_view FOCUS_HEADER = "X-Focus-Token";
inline constexpr std::string_view FOCUS_REJECTED = "Focus token rejected.";
inline constexpr std::string_view NO_WINDOW = "No board window to focus.";
inline constexpr std::string_view STARTING = "The board is starting. Try again in a moment.";
// Close code of a live socket whose token does not verify.
inline constexpr std::uint16_t WS_UNAUTHORIZED = 4401;

struct ApiContext {
  // The one runtime of the process; null before the lifespan started it.
  std::function<Runtime*()> runtime;
  // The focus token this server expects; empty when it has none.
  std::function<std::string()> focus_token;
  // The show-window callback of a desktop window in this process; empty when
  // there is none.
  std::function<std::function<void()>()> show_window;
};

// The runtime, or 503 while the board is starting.
Runtime& runtime_of(const ApiContext& ctx);

// What the guard records on a request (`Request::user`): the verified user
// and their scope (identity with this request's token, their database).
struct RequestUser {
  auth::AuthUser user;
  UserScope scope;
};

// The guard: verifies the Authorization header's ID token (401 "Sign in with
// Google to continue." for every refusal), tells the runtime (remember_user
// with the raw token) and records the user with their scope on the request.
// Runs on a worker thread.
void require_user(server::Request& request, const ApiContext& ctx);
// The signed-in user the guard recorded on the request.
const auth::AuthUser& request_user(const server::Request& request);
// The request's own user and database: what its handler reads and writes,
// whoever signed in since.
const UserScope& request_scope(const server::Request& request);

// The guard's part on the event loop: refuses a request without a bearer
// token, and lets one pass whose token the verifier remembers and which
// already signed in the current user; false sends it to require_user.
bool require_user_on_loop(server::Request& request, const ApiContext& ctx);

// Installs the guard (both parts) on the guarded router.
void install_guard(server::Router& api, ApiContext ctx);
// Routes of the guarded router.
void add_api_routes(server::Router& api, ApiContext ctx);
// Routes of the open router: the session-lock status, the focus request and
// the live socket.
void add_live_routes(server::Router& live, ApiContext ctx);

// The live socket transport over the server's WebSocket.
class ServerLiveSocket : public LiveSocket {
 public:
  explicit ServerLiveSocket(std::shared_ptr<server::WebSocket> ws) : ws_(std::move(ws)) {}
  asio::awaitable<void> accept() override;
  asio::awaitable<void> send_text(const std::string& text) override;
  // The server's socket writes its sends one after another, in order.
  std::size_t sends_in_flight() const override { return 8; }
  void abort() override;

 private:
  std::shared_ptr<server::WebSocket> ws_;
};

// The live feed: verifies the `token` query parameter (4401 on failure),
// remembers the user, waits for the activity pull, registers the socket
// ("board" first) and reads (ignoring) client text until it goes away.
asio::awaitable<void> ws_live(std::shared_ptr<server::WebSocket> ws, ApiContext ctx);

// True when the two tokens are equal, compared in constant time.
bool tokens_equal(std::string_view expected, std::string_view given);

}  // namespace vexmoor::api
