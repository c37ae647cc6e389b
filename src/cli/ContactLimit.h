#pragma once
// Bounded contact for the network updaters: passes everything between a network updater and
// its callback, counts the identify requests, and gives up once `tries` of them have each had
// their full wait without the modem identifying itself. The wizard waits without end; a
// command line should not.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "updater/Updater.h"

namespace tovrel::cli {

class ContactLimit final : public Updater, public UpdaterCallback {
 public:
  // Called on the update's worker after each identify request: the attempt (from 1) and the
  // limit (0: none).
  using AttemptReport = std::function<void(int attempt, int tries)>;

  // `inner` must outlive this object. `tries` 0 waits until Cancel. `attemptWaitMs` is how long
  // one request waits for its answer. `target` names the modem in the failure
  // ("127.0.0.1:17336").
  ContactLimit(Updater& inner, int tries, std::uint32_t attemptWaitMs, const std::string& target,
               AttemptReport onAttempt);
  ~ContactLimit() override;

  // The result Update returns when the modem never answered: "no answer from TARGET (UDP)
  // after N attempts", and what `explain` said then, when it said something; or, when the inner
  // updater knew why (its ContactProblem after a request, which ends the contact at once), that
  // text. Lives as long as this object; a later Update may replace it.
  const UpdaterError* NoContactError() const { return explained_ ? explained_.get() : &noContact_; }
  // Called on the update's worker when it gives up: what did come back instead of an answer
  // (empty: nothing to add).
  void SetExplanation(std::function<std::string()> explain) { explain_ = std::move(explain); }
  int Attempts() const { return attempts_.load(); }

  // Updater: passed on to the inner updater.
  void Cancel() override;
  const UpdaterError* Update(int timeoutMs) override;
  void SetModuleImages(ImageFile* firmware, ImageFile* loader) override;
  void SetApplicationImage(ImageFile* image) override;
  void SetBootImage(ImageFile* image) override;
  void SetCallback(UpdaterCallback* callback) override;
  std::string ContactProblem() const override { return inner_.ContactProblem(); }
  std::string ModemName() const override { return inner_.ModemName(); }
  bool CommitSent() const override { return inner_.CommitSent(); }

  // UpdaterCallback: passed on to this object's callback.
  void OnInitialized(bool identified, UpdaterInitDataPtr identity) override;
  void OnProgress(ImageKind kind, std::uint32_t imageDone, std::uint32_t imageSize,
                  std::uint32_t totalDone, std::uint32_t totalSize) override;
  void OnImageWritten(ImageKind kind) override;
  void OnCommitted(bool verified) override;
  void OnError(const UpdaterError* error) override;

 private:
  void Watch();

  Updater& inner_;
  const int tries_;
  const std::uint32_t attemptWaitMs_;
  AttemptReport onAttempt_;
  UpdaterError noContact_;
  std::function<std::string()> explain_;
  std::unique_ptr<UpdaterError> explained_;  // noContact_ with what explain_ said
  std::atomic<int> attempts_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;                                           // guarded by mutex_
  bool identified_ = false;                                        // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> giveUpAt_;  // guarded by mutex_
  bool gaveUp_ = false;                                            // guarded by mutex_
  std::string problem_;  // guarded by mutex_: the inner updater's ContactProblem, when it ended
};

}  // namespace tovrel::cli
