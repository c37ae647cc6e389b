/*
 * Sits between a network updater and its callback and ends an update whose modem does not identify
 * itself. Update runs the inner updater on the calling thread while Watch sleeps on a second one;
 * OnInitialized counts the unanswered requests and sets giveUpAt_ at the last allowed one. Either
 * Watch, at that deadline, or OnInitialized, on a known contact problem, sets gaveUp_ under mutex_
 * and cancels the inner updater. Update then returns NoContactError in place of the inner result.
 */
#include "cli/ContactLimit.h"

#include <fmt/format.h>

#include <thread>

namespace tovrel::cli {
namespace {

std::string NoContactText(const std::string& target, int tries) {
  return fmt::format("no answer from {} (UDP) after {} attempt{}", target, tries,
                     tries == 1 ? "" : "s");
}

}  // namespace

ContactLimit::ContactLimit(Updater& inner, int tries, std::uint32_t attemptWaitMs,
                           const std::string& target, AttemptReport onAttempt)
    : inner_(inner),
      tries_(tries),
      attemptWaitMs_(attemptWaitMs),
      onAttempt_(std::move(onAttempt)),
      noContact_(255, NoContactText(target, tries)) {}

ContactLimit::~ContactLimit() = default;

void ContactLimit::Cancel() {
  DetachCallback();
  inner_.Cancel();
}

const UpdaterError* ContactLimit::Update(int timeoutMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the watcher starts, as Watch returns at once when it finds running_ false. The
    // other fields are cleared so that Update can be called again.
    running_ = true;
    identified_ = false;
    giveUpAt_.reset();
    gaveUp_ = false;
    problem_.clear();
  }
  attempts_ = 0;
  std::thread watcher([this] { Watch(); });
  const UpdaterError* result = inner_.Update(timeoutMs);
  bool gaveUp;
  std::string problem;
  {
    // gaveUp_ is read under the same lock that clears running_, so Watch cannot give up after
    // this. The join must follow, since destroying a joinable std::thread terminates the process.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    gaveUp = gaveUp_;
    problem = problem_;
  }
  wake_.notify_all();
  watcher.join();
  if (!gaveUp) return result;
  explained_.reset();
  if (!problem.empty()) {
    explained_ = std::make_unique<UpdaterError>(noContact_.Code(), problem);
    return NoContactError();
  }
  if (std::string why = explain_ ? explain_() : std::string(); !why.empty()) {
    explained_ = std::make_unique<UpdaterError>(
        noContact_.Code(), fmt::format("{}; it received {} instead", noContact_.Message(), why));
  }
  return NoContactError();
}

// Gives up once the last allowed request has had its wait.
void ContactLimit::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!running_) return;
    // Everything is tested anew after each wait, so a spurious wakeup does no harm. Once the modem
    // has identified itself the deadline no longer counts, and the wait lasts until Update ends.
    if (giveUpAt_ && !identified_) {
      if (std::chrono::steady_clock::now() >= *giveUpAt_) break;
      wake_.wait_until(lock, *giveUpAt_);
    } else {
      wake_.wait(lock);
    }
  }
  gaveUp_ = true;
  // Released first, so that a callback needing mutex_ is not blocked while Cancel runs.
  lock.unlock();
  inner_.Cancel();
}

void ContactLimit::SetModuleImages(ImageFile* firmware, ImageFile* loader) {
  inner_.SetModuleImages(firmware, loader);
}
void ContactLimit::SetApplicationImage(ImageFile* image) { inner_.SetApplicationImage(image); }
void ContactLimit::SetBootImage(ImageFile* image) { inner_.SetBootImage(image); }

void ContactLimit::SetCallback(UpdaterCallback* callback) {
  Updater::SetCallback(callback);
  // The inner updater reports to this object even when callback is null; the forwarding methods
  // check for that.
  inner_.SetCallback(this);
}

void ContactLimit::OnInitialized(bool identified, UpdaterInitDataPtr identity) {
  if (identified) {
    std::lock_guard<std::mutex> lock(mutex_);
    identified_ = true;
  } else {
    const int attempt = ++attempts_;
    // The updater knows why the modem does not answer: waiting longer changes nothing.
    std::string problem = inner_.ContactProblem();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (gaveUp_) return;
      if (!problem.empty()) {
        gaveUp_ = true;
        problem_ = problem;
      } else if (tries_ > 0 && attempt == tries_) {
        // Set by the last allowed request alone, so later ones cannot push the deadline back: with
        // 3 tries and 2000 ms, the third request puts it 2 s ahead.
        giveUpAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(attemptWaitMs_);
      }
    }
    wake_.notify_all();
    if (!problem.empty()) {
      inner_.Cancel();
      return;
    }
    // Requests past the limit are the updater asking again within the last attempt's wait
    // (the modem answered something it could not use): not attempts of their own.
    if (onAttempt_ && (tries_ == 0 || attempt <= tries_)) onAttempt_(attempt, tries_);
  }
  if (UpdaterCallback* c = Callback()) c->OnInitialized(identified, std::move(identity));
}

void ContactLimit::OnProgress(ImageKind kind, std::uint32_t imageDone, std::uint32_t imageSize,
                              std::uint32_t totalDone, std::uint32_t totalSize) {
  if (UpdaterCallback* c = Callback())
    c->OnProgress(kind, imageDone, imageSize, totalDone, totalSize);
}
void ContactLimit::OnImageWritten(ImageKind kind) {
  if (UpdaterCallback* c = Callback()) c->OnImageWritten(kind);
}
void ContactLimit::OnCommitted(bool verified) {
  if (UpdaterCallback* c = Callback()) c->OnCommitted(verified);
}
void ContactLimit::OnError(const UpdaterError* error) {
  if (UpdaterCallback* c = Callback()) c->OnError(error);
}

}  // namespace tovrel::cli
