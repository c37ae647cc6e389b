#pragma once
// The interface that every way of writing firmware into the modem implements, and the
// callback through which the update session learns what happens.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "updater/UpdaterError.h"
#include "updater/UpdaterInitData.h"

namespace tovrel {

class ImageFile;
class Updater;

// Image kinds, as numbered on the wire and in OnProgress.
enum ImageKind : int {
  kZepraImage = 0,   // ZEPRA application firmware
  kModuleImage = 1,  // radio-module (Brisken) firmware
  kLoaderImage = 2,  // radio-module loader "APPLOADE.HXL"
  kBootImage = 3,    // boot image
};

// Implemented by the update session. Every call comes on the updater's worker thread; an
// implementation must never wait for the user-interface thread.
class UpdaterCallback {
 public:
  virtual ~UpdaterCallback() = default;
  // Network updaters: after each identify request (identified false, empty identity) and once
  // the modem has answered (identified true). The receiver may attach images or Cancel here.
  virtual void OnInitialized(bool identified, UpdaterInitDataPtr identity) = 0;
  // Byte counts; `totalDone` never decreases during one Update.
  virtual void OnProgress(ImageKind kind, std::uint32_t imageDone, std::uint32_t imageSize,
                          std::uint32_t totalDone, std::uint32_t totalSize) = 0;
  virtual void OnImageWritten(ImageKind kind) = 0;
  virtual void OnCommitted(bool verified) = 0;
  // Informs only; `error` is an immutable instance.
  virtual void OnError(const UpdaterError* error) = 0;

  // The updater this callback is attached to (non-owning), set by Updater::SetCallback.
  Updater* GetUpdater() const { return updater_.load(); }

 private:
  friend class Updater;
  std::atomic<Updater*> updater_{nullptr};
};

class Updater {
 public:
  virtual ~Updater() = default;
  // From the user-interface thread at any moment while Update runs.
  virtual void Cancel() = 0;
  // Runs one update on the calling (worker) thread. `timeoutMs` counts from the start;
  // -1 means no deadline. Returns an immutable error instance, OkResult() on success.
  virtual const UpdaterError* Update(int timeoutMs) = 0;
  // Images are not owned and must stay alive until Update returns.
  virtual void SetModuleImages(ImageFile* firmware, ImageFile* loader) = 0;
  virtual void SetApplicationImage(ImageFile* image) = 0;
  virtual void SetBootImage(ImageFile* image) = 0;
  // Stores the (non-owning) reference and, when not null, points the callback back at this.
  virtual void SetCallback(UpdaterCallback* callback) {
    callback_.store(callback);
    if (callback) callback->updater_.store(this);
  }
  // While the modem does not answer, what the updater knows of why, for the user ("nothing
  // answers at HOST:PORT: ..."); empty when it knows nothing but the silence. Any thread.
  virtual std::string ContactProblem() const { return {}; }
  // Where the updater met the modem, when that is not what the session's settings name (the
  // address that answered an SMS trigger, "192.0.2.7:17336"); empty otherwise. Any thread.
  virtual std::string ModemName() const { return {}; }
  // Whether the current (or last) Update has sent its commit request: from then on the modem
  // may be installing the new firmware, whatever else happens. False for updaters without a
  // commit. Any thread.
  virtual bool CommitSent() const { return false; }

 protected:
  // Read once per report and call through the value read, so a concurrent Cancel that
  // detaches the callback never leads to a call through a cleared reference.
  UpdaterCallback* Callback() const { return callback_.load(); }
  void DetachCallback() { callback_.store(nullptr); }

 private:
  std::atomic<UpdaterCallback*> callback_{nullptr};
};

// An updater whose stages must each run to their end once begun: a flash stage of the boot
// loader that stopped part-way would leave the modem half-written. Its Cancel takes effect
// before the next stage begins; a stage that runs goes on to its end first.
class StagedUpdater {
 public:
  virtual ~StagedUpdater() = default;
  // Any thread: what the stage that runs now does ("writing the ZEPRA image"), empty while
  // none runs. Asked after Cancel, it is empty or names a stage that began before the Cancel.
  virtual std::string RunningStage() const = 0;
  // Any thread: what the current (or last) Update has done, in order ("flash erased", "image
  // written", "Writing Flash (0x10100000) failed").
  virtual std::vector<std::string> StepsDone() const = 0;
};

}  // namespace tovrel
