// Reusable objects handed to one caller at a time, owned by the pool instead
// of by a thread: the replacement for a `thread_local` object with a
// destructor. (mingw-w64 GCC 12's emulated thread-local storage frees such
// an object before its destructor runs at thread exit.) A caller takes a
// lease for the length of one use; the object then goes back for the next
// caller, on whatever thread. The most recently returned object is handed
// out first, so a steady caller keeps getting its own warm one.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vexmoor {

template <class T>
class LeasePool {
 public:
  class Lease {
   public:
    Lease(LeasePool& pool, std::unique_ptr<T> obj) : pool_(&pool), obj_(std::move(obj)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (obj_) pool_->give_back(std::move(obj_));
    }
    T& operator*() const { return *obj_; }
    T* operator->() const { return obj_.get(); }

   private:
    LeasePool* pool_;
    std::unique_ptr<T> obj_;
  };

  // An idle object, or a new one when every object is in use.
  Lease take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<T> obj = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(obj));
      }
    }
    return Lease(*this, std::make_unique<T>());
  }

  // Objects waiting for a caller (for tests).
  std::size_t idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  void give_back(std::unique_ptr<T> obj) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(obj));
  }

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace vexmoor
