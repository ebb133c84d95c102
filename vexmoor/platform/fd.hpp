// An owned file descriptor, closed when its owner goes.
#pragma once

#include <cstdint>
#include <utility>

namespace vexmoor::platform {

// Closes a descriptor (the platform's close call).
void close_fd(int fd) noexcept;

// Keeps a socket or descriptor out of every child process started later
// (a browser engine's helpers, host commands), so a listening socket ends
// with its owner.
void keep_from_children(std::uintptr_t handle) noexcept;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) close_fd(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace vexmoor::platform
