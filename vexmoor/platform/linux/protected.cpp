// Linux's own processes: the kernel's threads (children of kthreadd), init,
// the session's display server and shell, the session and system plumbing,
// and the security products found on Linux desktops and servers.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The parent id from /proc/PID/stat (the field after the state, which
// follows the name in parentheses); -1 when unreadable. Plain reads: this
// runs for every process each time the protected set is asked for.
std::int64_t parent_of(std::int64_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  // ") S PPID ..."
  if (!close || close + 4 > buf + n) return -1;
  const char* p = close + 2;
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
  // kthreadd's own list of its children, where the kernel keeps one.
  if (std::FILE* f = std::fopen("/proc/2/task/2/children", "re")) {
    long long pid = 0;
    while (std::fscanf(f, "%lld", &pid) == 1) out.push_back(pid);
    std::fclose(f);
    return out;
  }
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
