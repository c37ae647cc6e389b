#include "threads/ActiveObj.h"

#include <chrono>
#include <system_error>

namespace tovrel {

ActiveObj::~ActiveObj() {
  state_->running.store(false);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The body is destroying its own object: it cannot wait for itself. What the thread does
    // after the body returns touches only the shared state, which it keeps alive.
    thread_.detach();
    return;
  }
  // Running is clear and the body polls it, so it returns; until it has, it may still use this
  // object, which therefore stays whole until then.
  thread_.join();
}

void ActiveObj::Start() {
  if (state_->running.load()) return;
  if (thread_.joinable()) {
    // Running is false, so the previous body has returned or is about to; release its thread
    // before running is set again, or that body would see the flag and carry on.
    thread_.join();
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->finished = false;
  }
  state_->running.store(true);
  try {
    // Running is set here, not in the thread, so a Stop that comes before the thread has been
    // scheduled is not undone by it.
    thread_ = std::thread([this, state = state_] {
      Run();
      // From here on only the shared state: the object may be gone once `finished` is seen.
      state->running.store(false);
      std::lock_guard<std::mutex> lock(state->mutex);
      state->finished = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    state_->running.store(false);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->finished = true;
  }
}

void ActiveObj::Stop(unsigned waitMs) {
  state_->running.store(false);
  if (waitMs > 0) Wait(waitMs);
}

int ActiveObj::Wait(unsigned ms) {
  if (ms == 0) return 0;
  std::unique_lock<std::mutex> lock(state_->mutex);
  auto finished = [&] { return state_->finished; };
  if (ms == kInfinite) {
    state_->cv.wait(lock, finished);
    return 0;
  }
  return state_->cv.wait_for(lock, std::chrono::milliseconds(ms), finished) ? 0 : 1;
}

}  // namespace tovrel
