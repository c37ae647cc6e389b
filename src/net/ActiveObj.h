#pragma once
// The base of every object that owns one worker thread. Threads stop cooperatively: Run polls
// IsRunning() and returns once it is false. Nothing kills a thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace tovrel {

class ActiveObj {
 public:
  static constexpr unsigned kInfinite = 0xFFFFFFFFu;

  ActiveObj() = default;
  // Clears running; neither stops nor waits for the thread (an owner ends it first).
  virtual ~ActiveObj();
  ActiveObj(const ActiveObj&) = delete;
  ActiveObj& operator=(const ActiveObj&) = delete;

  // Starts the worker thread unless it is running. A thread that cannot be created leaves
  // running false, so a later Start tries again.
  virtual void Start();
  // Clears running and, when waitMs > 0, waits up to waitMs (kInfinite: without limit).
  virtual void Stop(unsigned waitMs);
  // 0 at once when ms is 0; otherwise waits up to ms for the thread to end and returns 0 when
  // it has ended, non-zero when the wait timed out.
  virtual int Wait(unsigned ms);

  bool IsRunning() const { return running_.load(); }

 protected:
  // The thread body; must poll IsRunning().
  virtual void Run() = 0;

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
  };
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::shared_ptr<Done> done_;
};

}  // namespace tovrel
