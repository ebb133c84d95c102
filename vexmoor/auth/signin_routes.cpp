/*
 * Connects the HTTP routes of the desktop sign-in to one shared GoogleHandoff. A begin request
 * creates a secret and returns it with the page's address; the page then posts the Google token
 * under that secret in the HANDOFF_HEADER header, and a GET with the same header collects it. The
 * handlers hold no state of their own: they check the body's shape, call the hand-off and turn its
 * exceptions into HTTP errors.
 */
#include "vexmoor/auth/signin_routes.hpp"

#include "vexmoor/base/text.hpp"
#include "vexmoor/net/http_error.hpp"
#include "vexmoor/net/request.hpp"
#include "vexmoor/net/response.hpp"

namespace vexmoor::auth {

namespace json = boost::json;

namespace {

// Reports one error located at body.google_id_token. Because it never returns, read_token can use
// it as a guard and go on to dereference the value it has just tested.
[[noreturn]] void invalid(std::string msg, std::string type) {
  json::array detail;
  detail.push_back(json::object{{"loc", json::array{"body", "google_id_token"}},
                                {"msg", std::move(msg)},
                                {"type", std::move(type)}});
  throw server::RequestValidationError(std::move(detail));
}

// DesktopGoogleIn: google_id_token, a string of 20 to 8192 characters.
std::string read_token(const json::value& body) {
  const json::object* o = body.if_object();
  if (!o) invalid("Input should be a valid dictionary", "model_type");
  const json::value* v = o->if_contains("google_id_token");
  if (!v) invalid("Field required", "missing");
  if (!v->is_string()) invalid("Input should be a valid string", "string_type");
  std::string token(v->get_string());
  // The limits apply to the count from text::char_count, not to the byte length in token.size().
  std::size_t n = text::char_count(token);
  if (n < HANDOFF_TOKEN_MIN) invalid("String should have at least 20 characters", "string_too_short");
  if (n > HANDOFF_TOKEN_MAX) invalid("String should have at most 8192 characters", "string_too_long");
  return token;
}

}  // namespace

// The handlers keep a reference to `handoff`, so it must outlive the router's use of them;
// `web_config` is copied into its handler.
void add_signin_routes(server::Router& live, GoogleHandoff& handoff,
                       std::function<FirebaseWebConfig()> web_config) {
  // The window begins a hand-off and opens the page with its secret in the
  // system browser. Behind the board's access key like every /api route.
  live.post("/api/auth/desktop-google/begin", [&handoff](server::Request&) {
    // The secret goes after "#" because browsers do not send the fragment to the server; the
    // page's own script has to read it and send it back in the header.
    std::string secret = handoff.begin();
    return server::Response::json(
        json::object{{"handoff", secret},
                     {"url", std::string(HANDOFF_PAGE) + "#handoff=" + secret}});
  });
  // Posted by the hand-off page in the system browser, which holds no board
  // cookie: the hand-off's secret is its credential.
  live.post_json("/api/auth/desktop-google", [&handoff](server::Request& r) {
    // Read outside the try block, so a validation error reaches the router unchanged instead of
    // being mapped to one of the statuses below.
    std::string token = read_token(*r.body_json);
    try {
      handoff.put(r.header(HANDOFF_HEADER), token);
    } catch (const HandoffRefused&) {
      throw server::HttpError(403, HANDOFF_REFUSED);
    } catch (const std::invalid_argument&) {
      throw server::HttpError(400, NO_SESSION);
    }
    return server::Response::json(json::object{{"ok", true}});
  });
  live.get("/api/auth/desktop-google", [&handoff](server::Request& r) {
    std::optional<std::string> token;
    try {
      token = handoff.take(r.header(HANDOFF_HEADER));
    } catch (const HandoffRefused&) {
      throw server::HttpError(403, HANDOFF_REFUSED);
    }
    // Having no token yet is a normal answer with a null value, not an error, which lets the
    // caller tell it from a refused hand-off (403).
    return server::Response::json(
        json::object{{"google_id_token", token ? json::value(*token) : json::value(nullptr)}});
  });
  // Calling web_config inside the handler makes each page load use the settings of that moment.
  live.get("/auth/google-desktop", [web_config](server::Request&) {
    return server::Response::html(web_config ? desktop_google_html(web_config())
                                             : desktop_google_html());
  });
  live.get("/auth/restore", [](server::Request&) { return server::Response::html(restore_html()); });
}

}  // namespace vexmoor::auth
