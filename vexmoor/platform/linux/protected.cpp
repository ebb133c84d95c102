// Linux's own processes: the kernel's threads (children of kthreadd), init,
// the session's display server and shell, the session and system plumbing,
// and the security products found on Linux desktops and servers.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <string>

#include "vexmoor/platform/protected.hpp"

namespace vexmoor::platform {

namespace {

constexpr std::array<std::string_view, 27> SYSTEM_NAMES{
    // init
    "systemd", "init",
    // display servers and desktop shells
    "xorg", "xwayland", "gnome-shell", "kwin_wayland", "kwin_x11", "plasmashell", "mutter",
    "sway", "weston",
    // session and system plumbing
    "systemd-logind", "systemd-journald", "systemd-udevd", "dbus-daemon", "dbus-broker",
    "polkitd", "gdm", "sddm", "lightdm", "login", "sshd", "networkmanager", "pipewire",
    "wireplumber", "pulseaudio",
    // the kernel's thread starter
    "kthreadd"};

constexpr std::array<std::string_view, 12> SECURITY_NAMES{
    "clamd", "freshclam", "auditd", "apparmor", "fail2ban-server", "falcon-sensor",
    "wdavdaemon", "mdatp", "sentinelone", "osqueryd", "wazuh-agentd", "ossec"};

// Families whose daemons carry a common prefix (ossec-agentd, wazuh-modulesd).
constexpr std::array<std::string_view, 2> SECURITY_PREFIXES{"ossec-", "wazuh-"};

// The kernel keeps 15 characters of a program's name; a name cut there
// stands for every listed name it begins.
constexpr std::size_t COMM_MAX = 15;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view n) {
  if (n.empty()) return false;
  for (std::string_view s : list) {
    if (s == n) return true;
    if (n.size() == COMM_MAX && s.size() > COMM_MAX && s.starts_with(n)) return true;
  }
  return false;
}

// The parent id from /proc/PID/stat (the field after the name in
// parentheses); -1 when unreadable.
std::int64_t parent_of(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return -1;
  // ") S PPID ..."
  const char* p = line.c_str() + close + 2;
  while (*p && *p != ' ') ++p;
  return std::strtoll(p, nullptr, 10);
}

}  // namespace

bool is_system_process_name(std::string_view n) { return listed(SYSTEM_NAMES, n); }

bool is_security_product_name(std::string_view n) {
  if (listed(SECURITY_NAMES, n)) return true;
  return std::any_of(SECURITY_PREFIXES.begin(), SECURITY_PREFIXES.end(),
                     [&](std::string_view p) { return n.starts_with(p); });
}

bool is_kernel_or_init_pid(std::int64_t pid) {
  if (pid == 1 || pid == 2) return true;
  return pid > 0 && parent_of(pid) == 2;
}

std::vector<std::int64_t> system_protected_pids() {
  std::vector<std::int64_t> out{1, 2};
  // The session leader is the terminal or login that started the board.
  if (const pid_t sid = getsid(0); sid > 0) out.push_back(sid);
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long long pid = std::strtoll(e->d_name, &end, 10);
    if (pid <= 2 || !end || *end) continue;
    if (parent_of(pid) == 2) out.push_back(pid);
  }
  closedir(d);
  return out;
}

}  // namespace vexmoor::platform
