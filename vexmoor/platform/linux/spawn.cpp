// Child processes on Linux: posix_spawn (vfork-style), the pipes served with
// poll on the calling thread, the child's exit seen through a pidfd.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "vexmoor/platform/fd.hpp"
#include "vexmoor/platform/spawn.hpp"

extern char** environ;

namespace vexmoor::platform {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

int status_code(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

// Reads what is there; false at end of file or on error.
bool drain(int fd, std::string& into) {
  for (;;) {
    const std::size_t old = into.size();
    into.resize(old + 65536);
    const ssize_t n = ::read(fd, into.data() + old, 65536);
    if (n > 0) {
      into.resize(old + static_cast<std::size_t>(n));
      if (n < 65536) return true;
      continue;
    }
    into.resize(old);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int ms_until(Clock::time_point t) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  if (d <= 0) return 0;
  return d > 1'000'000 ? 1'000'000 : static_cast<int>(d) + 1;
}

class SpawnAttrs {
 public:
  SpawnAttrs() {
    ::posix_spawn_file_actions_init(&fa_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnAttrs() {
    ::posix_spawn_file_actions_destroy(&fa_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
};

// The child's standard streams: stdout and stderr into pipes, stdin from a
// socket when it is fed (a socket rather than a pipe, so that a child that
// quits reading gives EPIPE here instead of a SIGPIPE that would end the
// board), else from the null device.
struct ChildStreams {
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
};

ChildStreams open_streams(bool fed) {
  ChildStreams c;
  int p_out[2], p_err[2];
  if (::pipe2(p_out, O_CLOEXEC) != 0) fail(errno, "pipe");
  c.out_r.reset(p_out[0]);
  c.out_w.reset(p_out[1]);
  if (::pipe2(p_err, O_CLOEXEC) != 0) fail(errno, "pipe");
  c.err_r.reset(p_err[0]);
  c.err_w.reset(p_err[1]);
  if (fed) {
    int p_in[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p_in) != 0) fail(errno, "socketpair");
    c.in_r.reset(p_in[0]);
    c.in_w.reset(p_in[1]);
  }
  return c;
}

// The spawn's file actions (the streams, the folder) and attributes: its
// own process group (so a time-out kills grandchildren too), default signal
// dispositions and an empty mask whatever the board itself ignores.
void prepare(SpawnAttrs& sa, const ChildStreams& c, const SpawnOptions& opt) {
  if (opt.input) ::posix_spawn_file_actions_adddup2(&sa.fa_, c.in_r.get(), 0);
  else ::posix_spawn_file_actions_addopen(&sa.fa_, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&sa.fa_, c.out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(&sa.fa_, c.err_w.get(), 2);
  if (opt.cwd) ::posix_spawn_file_actions_addchdir_np(&sa.fa_, opt.cwd->c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setpgroup(&sa.attr_, 0);
  ::posix_spawnattr_setsigmask(&sa.attr_, &none);
  ::posix_spawnattr_setsigdefault(&sa.attr_, &all);
  ::posix_spawnattr_setflags(&sa.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);
}

// Gives the child what it takes of its input now. A child that stops
// reading (or exits) ends the feeding, not the run.
void feed(Fd& in, const std::string& text, std::size_t& done, short revents) {
  if (revents & (POLLERR | POLLHUP)) {
    in.reset();
    return;
  }
  const ssize_t w =
      ::send(in.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w > 0) done += static_cast<std::size_t>(w);
  if ((w < 0 && errno != EINTR && errno != EAGAIN) || done >= text.size()) in.reset();
}

}  // namespace

SpawnOutcome spawn_and_capture(const std::vector<std::string>& argv, const SpawnOptions& opt) {
  if (argv.empty()) fail(EINVAL, "empty command line");
  // The system reads each argument only up to its first NUL, which would run
  // less than the line that was approved: refuse instead.
  for (const std::string& a : argv)
    if (a.find('\0') != std::string::npos) fail(EINVAL, "embedded null byte");
  ChildStreams c = open_streams(opt.input.has_value());
  Fd& out_r = c.out_r;
  Fd& err_r = c.err_r;
  Fd& in_w = c.in_w;
  SpawnAttrs sa;
  prepare(sa, c, opt);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &sa.fa_, &sa.attr_, args.data(), environ);
  if (rc != 0) fail(rc, "cannot start " + argv[0]);
  c.out_w.reset();
  c.err_w.reset();
  c.in_r.reset();
  std::size_t in_done = 0;
  if (in_w.get() >= 0) {
    ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
    if (opt.input->empty()) in_w.reset();
  }
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  SpawnOutcome res;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(opt.timeout > 0 ? opt.timeout : 0.0));
  bool exited = false;
  int st = 0;
  Clock::time_point drain_until{};

  auto try_reap = [&] {
    pid_t w;
    do w = ::waitpid(pid, &st, WNOHANG);
    while (w < 0 && errno == EINTR);
    if (w == pid || (w < 0 && errno == ECHILD)) {
      if (w < 0) st = 0;
      exited = true;
      drain_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(opt.drain_after_exit));
      pidfd.reset();
    }
  };

  for (;;) {
    if (exited && out_r.get() < 0 && err_r.get() < 0) break;
    const Clock::time_point limit = exited ? drain_until : deadline;
    if (Clock::now() >= limit) {
      if (exited) break;  // a background grandchild still holds the pipes
      res.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      int ignored;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
      return res;
    }
    pollfd fds[4];
    nfds_t n = 0;
    int i_out = -1, i_err = -1, i_pid = -1, i_in = -1;
    if (in_w.get() >= 0) i_in = static_cast<int>(n), fds[n++] = {in_w.get(), POLLOUT, 0};
    if (out_r.get() >= 0) i_out = static_cast<int>(n), fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_r.get() >= 0) i_err = static_cast<int>(n), fds[n++] = {err_r.get(), POLLIN, 0};
    if (!exited && pidfd.get() >= 0) i_pid = static_cast<int>(n), fds[n++] = {pidfd.get(), POLLIN, 0};
    int wait_ms = ms_until(limit);
    // Without a pidfd the child's exit is noticed by looking now and then.
    if (!exited && pidfd.get() < 0 && wait_ms > 50) wait_ms = 50;
    const int pr = ::poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      fail(errno, "poll");
    }
    if (i_in >= 0 && fds[i_in].revents) feed(in_w, *opt.input, in_done, fds[i_in].revents);
    if (i_out >= 0 && fds[i_out].revents && !drain(out_r.get(), res.out)) out_r.reset();
    if (i_err >= 0 && fds[i_err].revents && !drain(err_r.get(), res.err)) err_r.reset();
    if (!exited && (i_pid < 0 || fds[i_pid].revents || (out_r.get() < 0 && err_r.get() < 0)))
      try_reap();
  }
  res.returncode = status_code(st);
  return res;
}

}  // namespace vexmoor::platform
