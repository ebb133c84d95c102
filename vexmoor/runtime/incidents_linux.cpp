// Process detail from /proc.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vexmoor/collector/procfs.hpp"
#include "vexmoor/runtime/incidents.hpp"

namespace vexmoor::platform {

namespace {

namespace procfs = collector::procfs;

// Both codes mean the process is gone: opening its files gives ENOENT, while reading one already
// open can give ESRCH. The text reaches callers as the "error" of read_process_detail.
[[noreturn]] void fail_for(int err, std::int64_t pid) {
  const std::string at = " (pid " + std::to_string(pid) + ")";
  if (err == ENOENT || err == ESRCH) throw std::runtime_error("No such process" + at);
  if (err == EACCES || err == EPERM) throw std::runtime_error("Access denied" + at);
  throw std::runtime_error(std::string(std::strerror(err)) + at);
}

// The whole file, or the errno of the failure.
bool read_file(const std::string& path, std::string& out, int& err) {
  // Streams need not set errno, so it is cleared first; an old value would otherwise be taken for
  // this failure's cause.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = errno ? errno : ENOENT;
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

double boot_time() {
  std::string text;
  int err = 0;
  if (!read_file("/proc/stat", text, err)) return 0.0;
  auto at = text.find("\nbtime ");
  if (at == std::string::npos) return 0.0;
  // btime is the boot moment in seconds since the epoch, and 7 skips the newline, the word and the
  // blank.
  return std::strtod(text.c_str() + at + 7, nullptr);
}

std::optional<uid_t> real_uid(const std::string& status) {
  auto at = status.find("\nUid:");
  // The line lists several ids and the real one comes first; strtoul skips the tab before it.
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(status.c_str() + at + 5, &end, 10);
  if (end == status.c_str() + at + 5) return std::nullopt;
  return static_cast<uid_t>(v);
}

std::string user_name(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 for no fixed limit, hence the fallback size.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // pw_name points into buf, so it must be copied out before returning. A uid without an account
  // reads as its number.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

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
    // A name cut to "long-worker-nam" becomes "long-worker-name"; a process that renamed itself
    // fails the prefix test and keeps its own name.
    std::string_view base = procfs::cmdline_basename(cmdline);
    if (base.starts_with(f.name)) f.name = std::string(base);
  }
  static const long page = ::sysconf(_SC_PAGESIZE);
  f.rss = st->rss_pages * static_cast<std::int64_t>(page > 0 ? page : 4096);
  f.status = std::string(procfs::status_word(st->state));
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  // The start time counts clock ticks since boot: 12345 at 100 per second is 123.45 seconds after
  // it.
  f.create_time = boot_time() +
                  static_cast<double>(st->starttime) / static_cast<double>(ticks > 0 ? ticks : 100);
  // A plain read ignores an unreadable command line; from here on it fails the whole read.
  if (!rich) return f;

  char target[4096];
  ssize_t n = ::readlink((dir + "exe").c_str(), target, sizeof target - 1);
  if (n >= 0) {
    // readlink writes no terminating zero, so the length must come from n.
    f.exe.assign(target, static_cast<std::size_t>(n));
  } else if (errno != ENOENT) {
    // No executable (kernel threads, zombies) reads as empty; a refusal fails.
    fail_for(errno, pid);
  } else if (::access(dir.c_str(), F_OK) != 0) {
    // A missing link with the directory gone too means the process exited during the read.
    fail_for(ESRCH, pid);
  }
  if (!have_cmdline) fail_for(cmd_err, pid);
  std::size_t start = 0;
  // "ls\0-l\0" gives "ls" and "-l": start moves 0, 3, 6 and stops at the size, so the last zero
  // adds no empty argument.
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    f.cmdline.emplace_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  std::string status;
  if (!read_file(dir + "status", status, err)) fail_for(err, pid);
  // real_uid searches for a newline before "Uid:", so this lets the first line match too.
  status.insert(status.begin(), '\n');
  if (auto uid = real_uid(status)) f.username = user_name(*uid);
  return f;
}

}  // namespace vexmoor::platform
