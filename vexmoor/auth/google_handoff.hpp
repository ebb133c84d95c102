// The desktop Google sign-in hand-off: a one-slot store for a Google ID token
// posted by the browser hand-off page, the pages of both sign-in flows and
// the scripts that move Firebase's stored user from its helper page to the
// board origin.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexmoor::auth {

inline constexpr double HANDOFF_TTL_S = 300.0;
inline constexpr std::size_t HANDOFF_TOKEN_MIN = 20;
inline constexpr std::size_t HANDOFF_TOKEN_MAX = 8192;
inline constexpr std::string_view NO_SESSION = "Google did not return a session.";

// Where the hand-off secret travels: in this header on the post and the take,
// after "#handoff=" in the hand-off page's address.
inline constexpr std::string_view HANDOFF_HEADER = "X-Handoff-Secret";
inline constexpr std::string_view HANDOFF_PAGE = "/auth/google-desktop";
inline constexpr std::string_view HANDOFF_REFUSED =
    "This sign-in hand-off is unknown or spent. Start Google sign-in again from the Vexmoor window.";

// A post or take whose secret is not the live hand-off's.
class HandoffRefused : public std::runtime_error {
 public:
  HandoffRefused() : std::runtime_error(std::string(HANDOFF_REFUSED)) {}
};

// One hand-off at a time, tied to the window that began it by a one-time
// secret: the post of the token and its take both need that secret, the post
// is accepted once, and the take of the token spends the hand-off. Any other
// local process (which can reach the loopback port too) neither plants a
// token nor takes one.
class GoogleHandoff {
 public:
  // Seconds since the epoch; replaceable for tests.
  using Clock = std::function<double()>;
  explicit GoogleHandoff(Clock clock = {});

  // A new hand-off with a fresh secret (32 random bytes, URL-safe), valid for
  // HANDOFF_TTL_S; any earlier one is void.
  std::string begin();
  // Stores the trimmed token for the hand-off of `secret`, valid until now +
  // 300 s. Throws HandoffRefused when `secret` is not the live hand-off's or
  // its token was posted already, std::invalid_argument("empty token") when
  // the token is blank.
  void put(std::string_view secret, std::string_view google_id_token);
  // With the live secret: the token once posted (the hand-off is spent),
  // nothing while none is (the hand-off stays) or once it expired (the
  // hand-off ends). Throws HandoffRefused for any other secret.
  std::optional<std::string> take(std::string_view secret);

 private:
  Clock clock_;
  std::mutex mu_;
  std::string secret_;  // empty: no hand-off
  std::optional<std::string> token_;
  double until_ = 0;

  bool live(std::string_view secret);  // under mu_; ends an expired hand-off
};

// The Firebase web configuration the hand-off page carries.
struct FirebaseWebConfig {
  std::string apiKey;
  std::string authDomain;
  std::string projectId;
  std::string appId;
  bool ready() const {
    return !apiKey.empty() && !authDomain.empty() && !projectId.empty() && !appId.empty();
  }
};
// From the configuration (projectId falls back to FIREBASE_PROJECT_ID).
FirebaseWebConfig firebase_web_config();

// The browser hand-off page.
std::string desktop_google_html(const FirebaseWebConfig& cfg);
std::string desktop_google_html();
// The board-origin page that writes a harvested storage pack.
std::string restore_html();
// The helper-page script that harvests Firebase's stored user and moves it to
// `board_origin` + "/auth/restore#...".
std::string harvest_script(std::string_view board_origin);
// True for a Firebase auth helper page ("/__/auth" in the path) on a Firebase
// default hosting domain (".firebaseapp.com", ".web.app"), or on a loopback
// host.
bool is_firebase_auth_helper(std::string_view url);

}  // namespace vexmoor::auth
