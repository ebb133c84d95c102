// The `terminal` tool offered to the model: a manual that steers it to
// run_command through execute_action, and refusals for everything else.
// Nothing is ever executed or opened here.
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace vexmoor::terminal {

namespace json = boost::json;

// The manual, line for line, with {key}s for this platform's words (readme()
// fills them); its "Copied operations:" line lists OPERATIONS.
inline constexpr std::string_view README_TEXT =
    "Vexmoor host terminal (local only).\n"
    "\n"
    "Corvell/terminal_mcp operations are listed so you know the names. This board\n"
    "does not load that MCP server. It does not open SSH, serial, Bluetooth, or\n"
    "other machines. Commands run on this laptop after the human presses the confirm\n"
    "card. {manual_denied}\n"
    "\n"
    "How to run a command for the human:\n"
    "1. Prefer an allowlisted action_id when it fits (stop_service, pause_windows_update, "
    "\xE2\x80\xA6).\n"
    "2. Otherwise call execute_action with action_id=run_command and args.command set\n"
    "   to the exact {manual_command}. Do not paste it for them\n"
    "   to type. The confirm card shows the command.\n"
    "3. If the tool returns need_deep, tell them to press Looks Good.\n"
    "4. If it returns need_admin, tell them to press Grant Admin Permission in the composer.\n"
    "   {manual_cancel}\n"
    "\n"
    "Copied operations: readme, man, list_ports, discover_network, discover_bluetooth, "
    "discover_ble, bleak, bleak_get_notifications, bleak_disconnect, open_session, "
    "close_session, list_sessions, get_session_info, send_data, read_data, wait_for_pattern, "
    "send_async, get_async_status, cancel_async, set_baud, send_break, get_line_states, "
    "send_sequence, get_sequence_status, cancel_sequence, set_terminal_emulation, "
    "enable_bluetooth, sftp_put, sftp_get, sftp_list, upgrade_to_tls, get_tls_info\n"
    "\n"
    "Local session names exist (open_session, send_data, \xE2\x80\xA6) but this board folds\n"
    "execution into run_command so consent always sees one command string.\n"
    "Remote operations return unsupported.";

// Whether an endpoint names another machine or a device ("com3", "/dev/tty*",
// "ssh://...").
bool is_remote_endpoint(std::string_view endpoint);

// README_TEXT in this platform's words.
const std::string& readme();

// {status "ok", readme} for "readme"/"man"; otherwise {status, detail}.
json::object dispatch(std::string_view operation, std::string_view endpoint = {});

}  // namespace vexmoor::terminal
