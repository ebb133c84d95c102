// Where a running board listens: the listen file "board.listen" in the data
// directory, the port choice, the focus hand-over to a running instance and
// the readiness probes.
//
// The listen file holds {"host": ..., "port": ..., "focus_token": ...,
// "access_key": ..., "pid": ..., "start_time": ...} (token and key only when
// given; pid and start time of the writing process, so a later start can
// tell a live board from a stale file) and is replaced atomically (written
// beside it, then renamed), so a reader sees the old or the new file, never
// a part. The board's access key also lives alone in "board.key".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexmoor::listen {

namespace fs = std::filesystem;

inline constexpr std::string_view LISTEN_NAME = "board.listen";
inline constexpr std::string_view FOCUS_HEADER = "X-Focus-Token";
inline constexpr std::string_view KEY_NAME = "board.key";
inline constexpr std::string_view ACCESS_KEY_ENV = "VEXMOOR_ACCESS_KEY";
inline constexpr std::string_view ACCESS_HEADER = "X-Vexmoor-Key";

// A start-up step that cannot go on: main prints the message to standard
// error and exits with status 1.
class StopError : public std::runtime_error {
 public:
  explicit StopError(const std::string& message, bool alerted = false)
      : std::runtime_error(message), alerted_(alerted) {}
  // The user has been shown the message already.
  bool alerted() const { return alerted_; }

 private:
  bool alerted_;
};

struct ListenInfo {
  std::string host;
  int port = 0;
  std::optional<std::string> focus_token;
  std::optional<std::string> access_key;
  std::int64_t pid = 0;     // 0: none written
  double start_time = 0.0;  // the writer's start, seconds since the epoch
};

// `data_dir` empty means the configured data directory.
fs::path listen_file_path(const fs::path& data_dir = {});
// Writes this process's pid and start time too.
fs::path write_listen_file(std::string_view host, int port,
                           const std::optional<std::string>& focus_token,
                           const fs::path& data_dir = {},
                           const std::optional<std::string>& access_key = std::nullopt);
// Nothing when the file is missing, unreadable, not a JSON object, has a host
// other than "::1", "localhost" or "127.0.0.1", or a port that is not an
// integer from 1 to 65535. A blank token or key counts as none and is
// trimmed otherwise; a pid that is no positive integer counts as none.
std::optional<ListenInfo> read_listen_file(const fs::path& data_dir = {});
// Removes the file if present; a failure is logged as a warning.
void delete_listen_file(const fs::path& data_dir = {});

// 24 random bytes, URL-safe Base64 without padding (32 characters).
std::string new_focus_token();

// The access key of a board that starts now: VEXMOOR_ACCESS_KEY when set
// (trimmed), else 32 random bytes in URL-safe Base64 (43 characters). Throws
// StopError when the variable holds anything but 16 or more of A-Z, a-z,
// 0-9, "-" and "_" (what an address and a cookie carry unchanged).
std::string resolve_access_key();
// "board.key" in the data folder, created owner-only (0600) and replaced
// whole; returns its path.
fs::path write_key_file(std::string_view key, const fs::path& data_dir = {});
// The key a window attaching to a running board uses: VEXMOOR_ACCESS_KEY
// when set, else "board.key", else the listen file's; nothing without any.
std::optional<std::string> attach_access_key(const fs::path& data_dir = {});
// The board's address with its key: "http://127.0.0.1:8765/?key=...".
std::string keyed_url(std::string_view base, std::string_view key);

// True when the process that wrote `info` still runs: its pid is alive, is
// this program (the same executable) run by this user, and started when the
// file says. A file without a pid is stale.
bool listen_owner_alive(const ListenInfo& info);

// True when a TCP connection to host:port succeeds within 0.2 s.
bool port_in_use(std::string_view host, int port);
// True when a socket of the host's family (IPv6 for "::1") binds host:port.
bool _can_bind(std::string_view host, int port);
// The first free port from `preferred` (8765 when outside 1..65535) on,
// trying `attempts` ports (at least 1, never past 65535). Throws StopError
// "No free loopback port from {start} to {last}.".
int choose_port(std::string_view host, int preferred, int attempts = 20);
// A port the system hands out for the host's family.
int ephemeral_port(std::string_view host);
// No port: ephemeral when packaged, else choose_port(host, 8765); a port of
// 0 or less: ephemeral; otherwise choose_port(host, port).
int resolve_serve_port(std::string_view host, std::optional<int> port, bool frozen);

struct AttachTarget {
  std::string host;
  int port = 0;
};
// The given port with the given host; a source run without a port: 8765; a
// packaged run without a port: the listen file's host and port, or StopError
// "The board API is not running (board.listen missing).\nStart Vexmoor
// first, then open this window again.".
AttachTarget resolve_attach_target(std::string_view host, std::optional<int> port, bool frozen,
                                   const fs::path& data_dir = {});

// "http://host:port/" with IPv6 hosts in brackets.
std::string base_url(std::string_view host, int port);

// GET `url` (redirects followed): true for any status below 500.
bool http_ready(const std::string& url, double timeout_s = 1.5);
// POST /api/desktop/focus with the token (and the access key when given);
// true exactly for a 2xx answer.
bool request_focus_existing(std::string_view host, int port, std::string_view token,
                            double timeout_s = 2.0, std::string_view access_key = {});
// Asks a running board (found through the listen file) to show its window;
// true when it agreed. Only a board whose writer still runs
// (`listen_owner_alive`) is asked; any other file is stale.
bool try_focus_existing(const fs::path& data_dir = {});
// Polls the board under the bind host and "localhost" until one answers and
// returns "http://localhost:{port}/"; StopError after `timeout_s`.
std::string wait_for_board_api(std::string_view bind_host, int port, double timeout_s = 8.0);

// Packaged runs: standard output and error go to the data directory's
// "desktop.log" (appended, line by line) unless standard error already
// writes there.
void pin_frozen_stdio(bool frozen, const fs::path& data_dir = {});
// Shows the message to the user: standard error everywhere (a message box
// on Windows as well).
void _alert(std::string_view message);

}  // namespace vexmoor::listen
