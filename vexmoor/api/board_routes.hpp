// The board's own API routes: the incident list and card, "what's wrong",
// the card chat, the user's settings, the that's-fine rules with the busy
// mutes, the action log, the allowlist catalogue, and the four answers a user
// gives on a card (fine, discuss the fix, run the fix, busy).
//
// All of them belong on the guarded router: the sign-in guard has run before
// any handler. Handlers that only read or write the database are blocking
// (the server runs them on its workers); "what's wrong", the card chat and
// the card answers run on the event loop.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "vexmoor/base/models.hpp"
#include "vexmoor/net/server.hpp"

namespace vexmoor {

class Runtime;

// Body of POST /api/chat.
struct ChatIn {
  std::string message;
  std::optional<std::string> incident_id;
  static constexpr std::array<std::string_view, 1> required_fields{"message"};
};
BOOST_DESCRIBE_STRUCT(ChatIn, (), (message, incident_id))
VEXMOOR_CHECK_REQUIRED_FIELDS(ChatIn);

// Body of PUT /api/settings; an absent or null field keeps the stored value.
struct SettingsIn {
  std::optional<bool> auto_fix_soft;
  std::optional<bool> auto_fix_full;
  bool confirm_auto_fix_soft = false;
  bool confirm_auto_fix_full = false;
  std::optional<std::int64_t> heartbeat_seconds;
  std::optional<std::string> model;
  std::optional<bool> rich_snapshot;
  std::optional<bool> remote_view;
  std::optional<double> busy_mute_hours;
  std::optional<bool> desktop_notifications;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(SettingsIn, (),
                      (auto_fix_soft, auto_fix_full, confirm_auto_fix_soft, confirm_auto_fix_full,
                       heartbeat_seconds, model, rich_snapshot, remote_view, busy_mute_hours,
                       desktop_notifications))
VEXMOOR_CHECK_REQUIRED_FIELDS(SettingsIn);

// Body of POST /api/processes/{pid}/lower-priority and /quit: the name the
// row showed, so a reused id is not taken for the process the user meant.
struct ProcessActionIn {
  std::string name;
  static constexpr std::array<std::string_view, 1> required_fields{"name"};
};
BOOST_DESCRIBE_STRUCT(ProcessActionIn, (), (name))
VEXMOOR_CHECK_REQUIRED_FIELDS(ProcessActionIn);

inline constexpr std::int64_t HEARTBEAT_MIN_S = 60;
inline constexpr std::int64_t HEARTBEAT_MAX_S = 3600;
inline constexpr double BUSY_MUTE_MIN_H = 0.25;
inline constexpr double BUSY_MUTE_MAX_H = 24.0;
inline constexpr std::size_t CHAT_SLUG_MAX = 48;

inline constexpr std::string_view EMPTY_MESSAGE = "Empty message";
inline constexpr std::string_view UNKNOWN_RULE = "Unknown rule";
inline constexpr std::string_view UNKNOWN_MUTE = "Unknown mute";
inline constexpr std::string_view UNDONE = "Undone. The card is open again.";
inline constexpr std::string_view SOFT_NEEDS_DIALOG = "auto-fix 3 needs the approval dialog";
inline constexpr std::string_view FULL_NEEDS_DIALOG = "auto-fix 4 needs the approval dialog";

// The fingerprint of a card chat message: the card's own when it is not
// generic, else "chat:" and a slug of the (trimmed) message, or "chat:note".
std::string _chat_fingerprint(std::string_view message, const Incident* incident);

// Out-of-range fields of a settings body, as field errors under "body".
std::vector<FieldError> settings_range_errors(const SettingsIn& body);

// The stored settings with the body merged in; throws server::HttpError(400)
// when an auto-fix switch is turned on without its approval dialog.
Settings merge_settings(const Settings& stored, const SettingsIn& body);

// Adds the routes to the guarded router. `runtime` is asked at each request
// (it may refuse while the board is starting).
void register_board_routes(server::Router& router, std::function<Runtime&()> runtime);

}  // namespace vexmoor
