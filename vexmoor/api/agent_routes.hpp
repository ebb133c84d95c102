// The operator desk's routes: the desk session and its threads, the desk
// switches, "Try Again", one chat turn (plain or streamed as server-sent
// events) and the answers to a pending approval (confirm, cancel).
//
// All of them belong on the guarded router. Each record of the stream is
// "data: ", one line of JSON with every non-ASCII character escaped, and a
// blank line; nothing else is sent on it.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vexmoor/base/record_json.hpp"
#include "vexmoor/net/server.hpp"

namespace vexmoor {

class Runtime;

struct AgentChatIn {
  std::string message;
  std::optional<std::string> incident_id;
  static constexpr std::array<std::string_view, 1> required_fields{"message"};
};
BOOST_DESCRIBE_STRUCT(AgentChatIn, (), (message, incident_id))
VEXMOOR_CHECK_REQUIRED_FIELDS(AgentChatIn);

struct OpenChatIn {
  std::string thread_key;
  static constexpr std::array<std::string_view, 1> required_fields{"thread_key"};
};
BOOST_DESCRIBE_STRUCT(OpenChatIn, (), (thread_key))
VEXMOOR_CHECK_REQUIRED_FIELDS(OpenChatIn);

struct SessionFlagsIn {
  std::optional<bool> auto_accept;
  std::optional<bool> admin_granted;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(SessionFlagsIn, (), (auto_accept, admin_granted))
VEXMOOR_CHECK_REQUIRED_FIELDS(SessionFlagsIn);

struct RetryIn {
  json::object action;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(RetryIn, (), (action))
VEXMOOR_CHECK_REQUIRED_FIELDS(RetryIn);

struct ConfirmIn {
  std::optional<std::string> token;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(ConfirmIn, (), (token))
VEXMOOR_CHECK_REQUIRED_FIELDS(ConfirmIn);

// The longest desk message, in bytes of UTF-8 (after trimming).
inline constexpr std::size_t DESK_MESSAGE_MAX = 32 * 1024;
inline constexpr std::string_view MESSAGE_TOO_LONG =
    "That message is too long: the desk takes at most 32 KiB of text. Shorten it or send it in "
    "parts.";
inline constexpr std::string_view MISSING_CHAT = "Missing chat";
inline constexpr std::string_view UNKNOWN_CHAT = "Unknown chat";
inline constexpr std::string_view MISSING_TOKEN = "Missing confirm token";
inline constexpr std::string_view COULD_NOT_CANCEL = "Could not cancel";
inline constexpr std::string_view STREAM_FAILED_LOG = "agent chat stream failed";

// The answer of the confirm route for a runtime result: 400 with the detail
// for an error that names the token (any letter case), else 200.
int confirm_status(const json::object& result);

void register_agent_routes(server::Router& router, std::function<Runtime&()> runtime);

}  // namespace vexmoor
