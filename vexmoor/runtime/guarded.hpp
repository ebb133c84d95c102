// A value shared between the event loop and worker threads: every access is
// one whole read or replacement (or a short edit under the lock).
#pragma once

#include <mutex>
#include <utility>

namespace vexmoor {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard lk(m_);
    return v_;
  }
  void set(T v) {
    std::lock_guard lk(m_);
    v_ = std::move(v);
  }
  // Runs `f(T&)` under the lock and returns its result.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lk(m_);
    return f(v_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lk(m_);
    return f(v_);
  }

 private:
  mutable std::mutex m_;
  T v_{};
};

}  // namespace vexmoor
