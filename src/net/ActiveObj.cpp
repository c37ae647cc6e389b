#include "net/ActiveObj.h"

#include <chrono>
#include <system_error>

namespace tovrel {

ActiveObj::~ActiveObj() {
  running_.store(false);
  if (thread_.joinable()) {
    // A finished thread is joined; one still running is left to end on its own.
    bool finished = false;
    if (done_) {
      std::lock_guard<std::mutex> lock(done_->mutex);
      finished = done_->finished;
    }
    if (finished)
      thread_.join();
    else
      thread_.detach();
  }
}

void ActiveObj::Start() {
  if (running_.load()) return;
  if (thread_.joinable()) {
    // Running is false, so the previous body has returned or is about to; release its thread
    // before running is set again, or that body would see the flag and carry on.
    thread_.join();
  }
  running_.store(true);
  auto done = std::make_shared<Done>();
  try {
    // Running is set here, not in the thread, so a Stop that comes before the thread has been
    // scheduled is not undone by it.
    thread_ = std::thread([this, done] {
      Run();
      running_.store(false);
      std::lock_guard<std::mutex> lock(done->mutex);
      done->finished = true;
      done->cv.notify_all();
    });
    done_ = std::move(done);
  } catch (const std::system_error&) {
    running_.store(false);
  }
}

void ActiveObj::Stop(unsigned waitMs) {
  running_.store(false);
  if (waitMs > 0) Wait(waitMs);
}

int ActiveObj::Wait(unsigned ms) {
  if (ms == 0) return 0;
  if (!done_) return 0;
  std::unique_lock<std::mutex> lock(done_->mutex);
  if (ms == kInfinite) {
    done_->cv.wait(lock, [&] { return done_->finished; });
    return 0;
  }
  bool ended =
      done_->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done_->finished; });
  return ended ? 0 : 1;
}

}  // namespace tovrel
