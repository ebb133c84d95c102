// Operation names of the outside terminal tool the model may know, so that it
// recognises them; none of them is run here.
#pragma once

#include <array>
#include <string_view>

namespace vexmoor::terminal {

inline constexpr std::array<std::string_view, 32> OPERATIONS{
    "readme", "man", "list_ports", "discover_network", "discover_bluetooth", "discover_ble",
    "bleak", "bleak_get_notifications", "bleak_disconnect", "open_session", "close_session",
    "list_sessions", "get_session_info", "send_data", "read_data", "wait_for_pattern",
    "send_async", "get_async_status", "cancel_async", "set_baud", "send_break",
    "get_line_states", "send_sequence", "get_sequence_status", "cancel_sequence",
    "set_terminal_emulation", "enable_bluetooth", "sftp_put", "sftp_get", "sftp_list",
    "upgrade_to_tls", "get_tls_info"};

// Device and network operations.
inline constexpr std::array<std::string_view, 17> REMOTE_OPERATIONS{
    "list_ports", "discover_network", "discover_bluetooth", "discover_ble", "bleak",
    "bleak_get_notifications", "bleak_disconnect", "set_baud", "send_break", "get_line_states",
    "set_terminal_emulation", "enable_bluetooth", "sftp_put", "sftp_get", "sftp_list",
    "upgrade_to_tls", "get_tls_info"};

inline constexpr std::array<std::string_view, 13> LOCAL_SESSION_OPERATIONS{
    "open_session", "close_session", "list_sessions", "get_session_info", "send_data",
    "read_data", "wait_for_pattern", "send_async", "get_async_status", "cancel_async",
    "send_sequence", "get_sequence_status", "cancel_sequence"};

// Endpoint prefixes that mean another machine or a device.
inline constexpr std::array<std::string_view, 11> REMOTE_ENDPOINTS{
    "ssh://", "tcp://", "telnet://", "ws://", "wss://", "bt://", "ble://", "rfc2217://",
    "unix://", "pipe://", "fifo://"};

}  // namespace vexmoor::terminal
