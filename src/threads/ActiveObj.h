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
  // Clears running and waits for a thread still running to end (unless it is the calling
  // thread), so that no body outlives the object it uses. By then a derived class's own members
  // are gone: a class whose body uses them ends the thread in its own destructor (Stop(kInfinite)).
  virtual ~ActiveObj();
  ActiveObj(const ActiveObj&) = delete;
  ActiveObj& operator=(const ActiveObj&) = delete;

  // Starts the worker thread unless it is running. A thread that cannot be created leaves
  // running false, so a later Start tries again.
  virtual void Start();
  // Clears running and, when waitMs > 0, waits up to waitMs (kInfinite: without limit). Any
  // thread.
  virtual void Stop(unsigned waitMs);
  // 0 at once when ms is 0; otherwise waits up to ms for the thread to end and returns 0 when
  // it has ended (or none was started), non-zero when the wait timed out. Any thread.
  virtual int Wait(unsigned ms);

  // Any thread.
  bool IsRunning() const { return state_->running.load(); }

 protected:
  // The thread body; must poll IsRunning().
  virtual void Run() = 0;

 private:
  // Shared with the thread, which keeps it alive after the body returns, so that nothing the
  // thread does after the body touches the object.
  struct State {
    std::atomic<bool> running{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = true;  // guarded by mutex: no thread, or the last one's body has returned
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  // Written by Start, read by Start and the destructor: the owner's thread.
  std::thread thread_;
};

}  // namespace tovrel
