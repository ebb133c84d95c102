// The desktop Google sign-in hand-off: a one-slot store for a Google ID token
// posted by the browser hand-off page, the pages of both sign-in flows and
// the scripts that move Firebase's stored user from its helper page to the
// board origin.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::auth {

inline constexpr double HANDOFF_TTL_S = 300.0;
inline constexpr std::size_t HANDOFF_TOKEN_MIN = 20;
inline constexpr std::size_t HANDOFF_TOKEN_MAX = 8192;
inline constexpr std::string_view NO_SESSION = "Google did not return a session.";

// One token at a time, valid for HANDOFF_TTL_S and taken at most once.
class GoogleHandoff {
 public:
  // Seconds since the epoch; replaceable for tests.
  using Clock = std::function<double()>;
  explicit GoogleHandoff(Clock clock = {});

  // Trims the token and stores it (replacing any other) until now + 300 s.
  // Throws std::invalid_argument("empty token") when blank.
  void put(std::string_view google_id_token);
  // The token when still valid (the slot is emptied either way).
  std::optional<std::string> take();

 private:
  Clock clock_;
  std::mutex mu_;
  std::optional<std::string> token_;
  double until_ = 0;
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
