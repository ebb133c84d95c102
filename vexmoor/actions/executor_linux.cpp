// Fix actions on Linux: nice values and signals on real processes, the temp
// folder cleared without touching live sockets; Windows facilities answer
// that they are Windows-only.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "vexmoor/actions/executor.hpp"

namespace vexmoor::actions::platform {

namespace fs = std::filesystem;

namespace {

json::object windows_only(std::string_view detail) {
  return {{"status", "error"}, {"detail", detail}};
}

[[noreturn]] void fail_errno(int err, std::int64_t pid) {
  throw std::runtime_error(std::string(std::strerror(err)) + " (pid " + std::to_string(pid) + ")");
}

// kill() and setpriority() read zero and negative ids as "this group" or
// "every process": only a real process id may reach them.
void require_process_id(std::int64_t pid) {
  if (pid <= 0 || pid > 0x7fffffff)
    throw std::runtime_error("pid must be a positive process id (pid " + std::to_string(pid) + ")");
}

std::string read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gone, or a zombie waiting to be reaped by its parent.
bool has_exited(std::int64_t pid) {
  const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

bool is_special(mode_t m) { return S_ISSOCK(m) || S_ISFIFO(m) || S_ISCHR(m) || S_ISBLK(m); }

class Dir {
 public:
  // Opens a directory entry below `parent` without following a link.
  Dir(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      d_ = ::fdopendir(fd);
      if (!d_) ::close(fd);
    }
  }
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  bool ok() const { return d_ != nullptr; }
  int fd() const { return ::dirfd(d_); }
  // The next name other than "." and ".."; nullptr at the end.
  const char* next() {
    while (dirent* e = ::readdir(d_)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return e->d_name;
    }
    return nullptr;
  }

 private:
  DIR* d_ = nullptr;
};

// A socket, FIFO or device node anywhere below, or another file system
// mounted there: something live that must stay.
bool holds_live(int parent, const char* name, dev_t dev, int depth) {
  Dir d(parent, name);
  if (!d.ok()) return false;  // removal will fail and count it
  while (const char* n = d.next()) {
    struct stat st{};
    if (::fstatat(d.fd(), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (is_special(st.st_mode) || st.st_dev != dev) return true;
    if (S_ISDIR(st.st_mode) && (depth > 200 || holds_live(d.fd(), n, dev, depth + 1))) return true;
  }
  return false;
}

// Deletes a tree below `parent`, stopping at the first item that cannot go.
// Links are removed, never followed; live nodes are never deleted.
bool remove_tree(int parent, const char* name, dev_t dev, int depth) {
  {
    Dir d(parent, name);
    if (!d.ok() || depth > 200) return false;
    while (const char* n = d.next()) {
      struct stat st{};
      if (::fstatat(d.fd(), n, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (is_special(st.st_mode) || st.st_dev != dev) return false;
      if (S_ISDIR(st.st_mode)) {
        if (!remove_tree(d.fd(), n, dev, depth + 1)) return false;
      } else if (::unlinkat(d.fd(), n, 0) != 0) {
        return false;
      }
    }
  }
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

std::string process_name(std::int64_t pid) {
  if (pid <= 0) return {};
  const std::string base = "/proc/" + std::to_string(pid);
  std::string comm = read_small(base + "/comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
  if (comm.size() >= 15) {
    // comm is cut at 15 characters; the program's own name says more.
    const std::string cmdline = read_small(base + "/cmdline");
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (auto slash = argv0.rfind('/'); slash != std::string::npos) argv0 = argv0.substr(slash + 1);
    if (argv0.size() > comm.size() && argv0.compare(0, comm.size(), comm) == 0) return argv0;
  }
  return comm;
}

// The nice value is the closest Linux has to a priority class.
std::string lower_priority(std::int64_t pid, std::string_view) {
  require_process_id(pid);
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10) != 0) fail_errno(errno, pid);
  // Linux keeps one nice value per thread: lower the others too.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long tid = std::strtol(e->d_name, &end, 10);
      if (end && *end == '\0' && tid > 0 && tid != pid)
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 10);
    }
    ::closedir(d);
  }
  return "below-normal";
}

void quit_process(std::int64_t pid) {
  require_process_id(pid);
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) fail_errno(errno, pid);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    if (has_exited(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!has_exited(pid)) (void)::kill(static_cast<pid_t>(pid), SIGKILL);
}

json::object empty_recycle_bin() { return windows_only("Recycle Bin is Windows-only in v1."); }

json::object stop_service(const std::string&) {
  return windows_only("Service control is Windows-only in v1.");
}

json::object disable_startup(const std::string&) {
  return windows_only("Startup entries are Windows-only in v1.");
}

json::object set_power_plan(const std::string&) {
  return windows_only("Power plans are Windows-only in v1.");
}

// Nothing locks a file on Linux, and the shared /tmp holds the live sockets
// and pipes of running programs: those, any folder holding one, and any other
// file system mounted below count as in use and stay.
ClearCount clear_folder(const fs::path& folder) {
  ClearCount c;
  const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0)
    throw std::runtime_error("Cannot open temp folder " + folder.string() + ": " +
                             std::strerror(errno));
  struct stat top_st{};
  ::fstat(top, &top_st);
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(top))) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    ::closedir(d);
  }
  for (const std::string& n : names) {
    struct stat st{};
    if (::fstatat(top, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ++c.skipped;  // gone meanwhile: nothing to count
      continue;
    }
    bool removed;
    if (is_special(st.st_mode) || st.st_dev != top_st.st_dev) {
      removed = false;
    } else if (S_ISDIR(st.st_mode)) {
      removed = !holds_live(top, n.c_str(), top_st.st_dev, 0) &&
                remove_tree(top, n.c_str(), top_st.st_dev, 0);
    } else {
      removed = ::unlinkat(top, n.c_str(), 0) == 0;
    }
    ++(removed ? c.removed : c.skipped);
  }
  ::close(top);
  return c;
}

}  // namespace vexmoor::actions::platform
