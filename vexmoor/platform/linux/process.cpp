// Processes on Linux: /proc, nice values and signals.
#include "vexmoor/platform/process.hpp"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "vexmoor/platform/procfs.hpp"
#include "vexmoor/platform/read_file.hpp"

namespace vexmoor::platform {

namespace {

// The whole file, or the errno of the failure.
bool read_file(const std::string& path, std::string& out, int& err) {
  std::error_code ec;
  auto text = platform::read_file(path, &ec);
  if (!text) {
    err = ec.value();
    return false;
  }
  out = std::move(*text);
  return true;
}

std::string read_small(const std::string& path) {
  std::string out;
  int err = 0;
  return read_file(path, out, err) ? out : std::string();
}

[[noreturn]] void fail_for(int err, std::int64_t pid) {
  const std::string at = " (pid " + std::to_string(pid) + ")";
  if (err == ENOENT || err == ESRCH) throw std::runtime_error("No such process" + at);
  if (err == EACCES || err == EPERM) throw std::runtime_error("Permission denied" + at);
  throw std::runtime_error(std::string(std::strerror(err)) + at);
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

// Gone, or a zombie waiting to be reaped by its parent.
bool has_exited(std::int64_t pid) {
  const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

double boot_time() {
  const std::string text = read_small("/proc/stat");
  auto at = text.find("\nbtime ");
  if (at == std::string::npos) return 0.0;
  return std::strtod(text.c_str() + at + 7, nullptr);
}

std::optional<uid_t> real_uid(const std::string& status) {
  auto at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(status.c_str() + at + 5, &end, 10);
  if (end == status.c_str() + at + 5) return std::nullopt;
  return static_cast<uid_t>(v);
}

std::string user_name(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

ProcessOwner process_owner(std::int64_t pid) {
  ProcessOwner out;
  if (pid <= 0) return out;
  const std::string dir = "/proc/" + std::to_string(pid);
  // The owner of the process's folder is its real user.
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) out.user = user_name(st.st_uid);
  // The arguments end in NULs: spaces between them, none at the end.
  std::string cmdline = fitted_command(read_small(dir + "/cmdline"));
  for (char& c : cmdline)
    if (c == '\0') c = ' ';
  out.command = std::move(cmdline);
  return out;
}

std::int64_t own_pid() { return static_cast<std::int64_t>(::getpid()); }
std::int64_t parent_pid() { return static_cast<std::int64_t>(::getppid()); }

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

ProcessFacts read_process(std::int64_t pid, bool rich) {
  if (pid <= 0)
    throw std::runtime_error("pid must be a positive integer (got " + std::to_string(pid) + ")");
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  std::string stat_text;
  int err = 0;
  if (!read_file(dir + "stat", stat_text, err)) fail_for(err, pid);
  auto st = procfs::parse_pid_stat(stat_text);
  if (!st) throw std::runtime_error("Unreadable process status (pid " + std::to_string(pid) + ")");

  ProcessFacts f;
  f.name = std::string(st->comm);
  std::string cmdline;
  int cmd_err = 0;
  bool have_cmdline = read_file(dir + "cmdline", cmdline, cmd_err);
  // The kernel keeps 15 characters of the name; the command line has the rest.
  if (have_cmdline && f.name.size() >= 15) {
    std::string_view base = procfs::cmdline_basename(cmdline);
    if (base.starts_with(f.name)) f.name = std::string(base);
  }
  static const long page = ::sysconf(_SC_PAGESIZE);
  f.rss = st->rss_pages * static_cast<std::int64_t>(page > 0 ? page : 4096);
  f.status = std::string(procfs::status_word(st->state));
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  f.create_time = boot_time() +
                  static_cast<double>(st->starttime) / static_cast<double>(ticks > 0 ? ticks : 100);
  if (!rich) return f;

  char target[4096];
  ssize_t n = ::readlink((dir + "exe").c_str(), target, sizeof target - 1);
  if (n >= 0) {
    f.exe.assign(target, static_cast<std::size_t>(n));
  } else if (errno != ENOENT) {
    // No executable (kernel threads, zombies) reads as empty; a refusal fails.
    fail_for(errno, pid);
  } else if (::access(dir.c_str(), F_OK) != 0) {
    fail_for(ESRCH, pid);
  }
  if (!have_cmdline) fail_for(cmd_err, pid);
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    f.cmdline.emplace_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  std::string status;
  if (!read_file(dir + "status", status, err)) fail_for(err, pid);
  status.insert(status.begin(), '\n');
  if (auto uid = real_uid(status)) f.username = user_name(*uid);
  return f;
}

std::optional<double> process_started(std::int64_t pid) {
  if (pid <= 0 || pid > 0x7fffffff || has_exited(pid)) return std::nullopt;
  auto st = procfs::parse_pid_stat(read_small("/proc/" + std::to_string(pid) + "/stat"));
  if (!st) return 0.0;
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return boot_time() +
         static_cast<double>(st->starttime) / static_cast<double>(ticks > 0 ? ticks : 100);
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
  return "nice 10";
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

}  // namespace vexmoor::platform
