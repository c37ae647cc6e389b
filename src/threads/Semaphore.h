#pragma once
// A counting semaphore with a maximum count, on a mutex and a condition variable.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tovrel {

class Semaphore {
 public:
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

  Semaphore(unsigned initial, unsigned maximum) : count_(initial), maximum_(maximum) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one unit and wakes one waiter; false (and no change) when the count is at the maximum.
  bool Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ >= maximum_) return false;
      ++count_;
    }
    ready_.notify_one();
    return true;
  }

  // Takes one unit, waiting at most `ms` milliseconds for one (kInfinite: without limit);
  // false when none came in time.
  bool Acquire(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ms == kInfinite) {
      ready_.wait(lock, [this] { return count_ > 0; });
    } else if (!ready_.wait_for(lock, std::chrono::milliseconds(ms),
                                [this] { return count_ > 0; })) {
      return false;
    }
    --count_;
    return true;
  }

  unsigned Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  unsigned count_;
  const unsigned maximum_;
};

}  // namespace tovrel
