// Runs a real program for a test: arguments, extra environment, its output
// collected into files, signals, and waiting with a time-out.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vexmoor/base/files.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vexmoor::testing {

// Owns one child and a temporary folder holding its output. Because the output goes to files and
// not pipes, the child cannot stall on a full pipe, and the text can be read while it runs or
// after it exits, until the destructor removes the folder. A child can be reaped only once, so
// exited_ and status_ keep the result for later calls.
class ChildProcess {
 public:
  // `env` adds or replaces variables; a value of nullopt removes one.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vx-proc-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      std::string key = kv.substr(0, kv.find('='));
      // Skips each inherited variable that `env` names. Those with a value are added back below;
      // those with nullopt are not, which removes them.
      if (!env.count(key)) envs.push_back(kv);
    }
    for (const auto& [k, v] : env)
      if (v) envs.push_back(k + "=" + *v);
    std::vector<char*> envp;
    // These pointers reach into the strings, so they are taken only once the vector has stopped
    // growing; a reallocation would leave them dangling.
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is at its end from the start, so a child that reads it does not wait on the
    // test's terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // There is no PATH search, so `program` must be a path. The error comes back as the return
    // value, not in errno.
    int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("posix_spawn failed for " + program);
  }
  ~ChildProcess() {
    // After a reap the pid may belong to another process, so it is signalled only while unreaped.
    // SIGKILL cannot be caught, and the wait that follows leaves no zombie.
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }

  // Exit status (128 + signal for a killed process), or nullopt on time-out.
  std::optional<int> wait(double timeout_s = 30.0) {
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Exit code 3 gives 3; death by SIGTERM (15) gives 143 and by SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      // Tested after the poll, so even a zero time-out looks at the child once.
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Reaps the child if it has ended, storing the status so that a later wait() still returns it.
  bool running() {
    if (exited_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }

  std::string out() const { return read("stdout"); }
  std::string err() const { return read("stderr"); }

  // Waits until standard output holds `needle`; false on time-out or exit.
  bool wait_for_output(const std::string& needle, double timeout_s = 20.0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(needle) != std::string::npos) return true;
      // The child may have written the text between the search above and its exit, so the finished
      // output is searched once more.
      if (!running()) return out().find(needle) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string read(const char* name) const {
    // A file that cannot be read counts as empty output.
    return vexmoor::read_file(dir_ / name).value_or(std::string());
  }
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace vexmoor::testing
