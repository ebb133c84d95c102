// Helper children on Linux: fork and exec, ended with the board through
// PR_SET_PDEATHSIG.
#include "vexmoor/platform/child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "vexmoor/platform/child_registry.hpp"

namespace vexmoor::platform {

// A name with a slash is tested as it stands and PATH is never searched for it. Other names are
// tried in each PATH folder in order, and the first regular file this process may execute wins.
// With PATH "/opt/bin::/bin", "tool" is tried as /opt/bin/tool, ./tool and /bin/tool. The result
// is empty when nothing fits.
std::string find_program(const std::string& program) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return executable(program) ? program : std::string();
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH element stands for the current folder.
    if (dir.empty()) dir.assign(1, '.');
    std::string candidate = std::move(dir);
    candidate.push_back('/');
    candidate.append(program);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The
// socket is closed before returning, so the number is not reserved for the caller. 0 means
// failure.
int free_loopback_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

ChildProcess::~ChildProcess() { stop(); }

// Needs a path in args[0], since execv does not search PATH. A failed exec does not throw here:
// the child exits with 127 and running() turns false.
void ChildProcess::start(const std::vector<std::string>& args) {
  if (args.empty()) throw std::runtime_error("empty command line");
  stop();
  // Built before the fork because allocating memory in the child is not async-signal-safe.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + args.front());
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, its death signal would never arrive, so the
    // child leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // The board's sockets and databases stay with the board.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
      for (int fd = 3; fd < 4096; ++fd) ::close(fd);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  note_child(pid_);
}

// A child found ended is reaped here and its id cleared, so that a later stop() cannot signal a
// process that reuses the id.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (r == 0) return true;
  forget_child(pid_);  // exited (reaped now) or not ours any more
  pid_ = 0;
  return false;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  const pid_t pid = static_cast<pid_t>(pid_);
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  int status = 0;
  bool reaped = false;
  while (std::chrono::steady_clock::now() < until) {
    // Anything but 0 ends the wait, including -1 when there is no such child to wait for.
    if (::waitpid(pid, &status, WNOHANG) != 0) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  forget_child(pid_);
  pid_ = 0;
}

}  // namespace vexmoor::platform
