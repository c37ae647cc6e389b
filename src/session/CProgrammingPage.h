#pragma once
// The Programming page's logic: it runs one update of the wizard's updater on a worker thread,
// checks the identity that a network modem reports and gives the network updaters their
// images, shows progress, watches for stalled communication, writes the update log, and turns
// the result into the next wizard step. It talks to its controls through ProgrammingView, to
// the wizard through WizardControl, and runs its user-interface steps on an EventQueue.
//
// Threads: page events (Activate, Deactivate, OnCancel, OnNoticeClosed), timers and posted
// notifications run on the user-interface thread, the thread that runs `queue`. Update and the
// UpdaterCallback operations run on the page's worker. The worker never calls the view or the
// wizard and never waits for the user-interface thread: it writes the log (which is
// thread-safe), changes the page's flags and counters, and posts everything else.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/SessionSettings.h"
#include "session/EventQueue.h"
#include "session/FirmwareSet.h"
#include "session/ProgrammingView.h"
#include "session/WizardControl.h"
#include "updater/Updater.h"

namespace tovrel {

// What a front-end or a test may replace.
struct ProgrammingOptions {
  FirmwareSet firmwareSet = CarriedFirmwareSet();
  ImageLoaders loaders = DefaultImageLoaders();
  // Loads the images of the set into the page's slots (LoadImages); empty: LoadFirmwareImages
  // with `firmwareSet` and `loaders`. A front-end that loaded the set already hands over those
  // images here, so that what it announced is what is written.
  std::function<const UpdaterError*(FirmwareImages& images)> loadImages;
  // The log's time of day and date with time (LogTimeText, LogDateTimeText).
  std::function<std::string()> timeText = LogTimeText;
  std::function<std::string()> dateTimeText = LogDateTimeText;
};

class CProgrammingPage final : public UpdaterCallback {
 public:
  // How long Cancel waits for the worker to end.
  static constexpr std::chrono::milliseconds kCancelWait{1000};
  // Without an increase of the progress for this long, the animation stops.
  static constexpr std::uint32_t kAnimationTimeoutMs = 20'000;
  // After this many identification attempts each further attempt raises the contact notice;
  // once the updater knows why the modem does not answer (ContactProblem), every attempt does,
  // with that text.
  static constexpr int kContactAttempts = 10;
  // The wizard title shows the percentage at most this often, and 100% as soon as the whole
  // set is written; once the update has ended (success, failure or Cancel) it is the wizard's
  // own title again.
  static constexpr std::uint64_t kTitleIntervalMs = 1000;
  // Title of the notice window.
  static constexpr const char* kNoticeTitle = "Comm Timeout";

  // `queue`, `wizard`, `view` and `settings` must outlive the page. `currentUpdater` returns
  // the wizard's updater (owned by the wizard, possibly null) when the page is activated; that
  // updater must stay alive until the worker has ended (WorkerRunning false), at the latest
  // until the page is destroyed. The page owns the images it attaches to it.
  CProgrammingPage(EventQueue& queue, WizardControl& wizard, ProgrammingView& view,
                   SessionSettings& settings, std::function<Updater*()> currentUpdater,
                   ProgrammingOptions options = ProgrammingOptions());
  // Cancels an update that still runs and waits for the worker to end.
  ~CProgrammingPage() override;
  CProgrammingPage(const CProgrammingPage&) = delete;
  CProgrammingPage& operator=(const CProgrammingPage&) = delete;

  // --- Page events, user-interface thread ---

  // Loads the images of the firmware set that the settings choose into the page's slots, before
  // the modem is contacted (the Configuration page's Next); every update from then on writes
  // these images, until they are loaded again. Returns OkResult() or the ProgrammingError of
  // the image that cannot be loaded. User-interface thread, while no update runs.
  const UpdaterError* LoadImages();

  // The page becomes active: disables Back, Next and Finish, attaches itself to the wizard's
  // updater (and, for the "Boot" interface, the loaded images: LoadImages, when nothing was
  // loaded yet) and starts the worker that runs Update(-1). The first activation also sets up the
  // page (animation stopped, settings to be saved on exit). A previous worker that is still
  // ending (after a rejection or Cancel) is waited for first.
  void Activate();
  // The page is left: stops the stall and animation timers.
  void Deactivate();
  // The wizard's Cancel: while an update runs, logs `reason` with the date and time, cancels
  // the updater and waits up to kCancelWait for the worker; then closes the wizard.
  // When the updater is running a stage that must run to its end (StagedUpdater), the wizard
  // stays instead: the log and the status text say that the stage is being finished so that
  // the modem is not left half-written, Cancel is disabled, and when the update has ended the
  // page says what was done: on the Finished page when the update completed (EndNote), else
  // in a message, after which the wizard closes. A Cancel meanwhile does nothing.
  // A Cancel that comes once the updater has sent its commit request (Updater::CommitSent)
  // cannot take the update back: the log line and a message say so (kCommitSentText), and
  // then the wizard closes.
  static constexpr const char* kCancelledByUser = "Update cancelled by user";
  void OnCancel(const std::string& reason = kCancelledByUser);
  static constexpr const char* kCommitSentText =
      "The commit request had already been sent to the modem: it may be installing the new "
      "firmware now. Once it has restarted, check which firmware it runs (tovrel-cli identify).";
  // What the wizard asks before Escape or the close box stops this update, or empty when it
  // need not ask: while an over-the-air update runs and has not been committed, stopping
  // leaves the modem with its current firmware; once the commit request has been sent, the
  // question says that stopping no longer keeps it.
  std::string StopQuestion() const;
  // The user closed the notice window.
  void OnNoticeClosed();

  // --- UpdaterCallback, worker thread ---

  void OnInitialized(bool identified, UpdaterInitDataPtr identity) override;
  void OnProgress(ImageKind kind, std::uint32_t imageDone, std::uint32_t imageSize,
                  std::uint32_t totalDone, std::uint32_t totalSize) override;
  void OnImageWritten(ImageKind kind) override;
  void OnCommitted(bool verified) override;
  void OnError(const UpdaterError* error) override;

  // Checks the modem's identity and the firmware set (tovrel::CheckFirmwareSet) against the
  // images in the page's slots and attaches them to `updater`. Returns OkResult() or the
  // ProgrammingError that rejects the update. Runs on the worker, inside OnInitialized.
  const UpdaterError* CheckFirmwareSet(const UpdaterInitData& identity, Updater& updater);

  // --- Inspection ---

  // Any thread: the worker has been started and has not ended yet.
  bool WorkerRunning() const;
  // Any thread but the worker: waits up to `timeout` for the worker to end; true when it has.
  bool WaitForWorker(std::chrono::milliseconds timeout) const;
  // The update was rejected or cancelled.
  bool Stopped() const { return stopped_.load(); }
  int AttemptCount() const { return attemptCount_.load(); }
  // Any thread: the current update has reported its commit (OnCommitted), confirmed or not.
  bool ReachedCommit() const { return committed_.load(); }
  // User-interface thread: the current update's Cancel came after its commit request had been
  // sent.
  bool CancelledAfterCommitSent() const { return cancelledAfterCommitSent_; }
  // User-interface thread: the failure whose question the current update asked (a rejection,
  // or what Update returned), null while it asked none.
  const UpdaterError* Failure() const { return failure_; }
  // The firmware set and the image loaders that the page was made with.
  const ProgrammingOptions& Options() const { return options_; }
  // User-interface thread: a Cancel came during a stage that must run to its end and the page
  // waits for the update to end.
  bool FinishingStage() const { return finishingStage_; }
  // User-interface thread: the stage during which the current update's Cancel came, which
  // was let run to its end ("writing the ZEPRA image"); empty when no Cancel came during one.
  const std::string& CancelledStage() const { return cancelledStage_; }
  // What the updater of the current update has done, in order ("flash erased, image
  // written"), or "nothing was written"; for updaters that tell (StagedUpdater).
  std::string DoneText() const;
  // User-interface thread: for the Finished page, what happened besides the update itself
  // (a Cancel during a stage that then completed the update); empty when nothing did.
  const std::string& EndNote() const { return endNote_; }
  // User-interface thread.
  bool NoticeOpen() const { return noticeOpen_; }
  bool AnimationStopped() const { return animationStopped_; }
  EventQueue::TimerId StallTimerId() const { return stallTimer_; }
  EventQueue::TimerId AnimationTimerId() const { return animationTimer_; }
  // The image slots; null while empty. Valid until the next check replaces them.
  const ImageFile* ApplicationImage() const { return images_.application.get(); }
  const ImageFile* BootImage() const { return images_.boot.get(); }
  const ImageFile* ModuleImage() const { return images_.module.get(); }
  const ImageFile* LoaderImage() const { return images_.loader.get(); }
  // All four slots, as LoadImages filled them.
  const FirmwareImages& Images() const { return images_; }

 private:
  // Worker body for one update.
  void WorkerMain(Updater* updater);
  // Waits for a previous worker without limit and releases its thread.
  void JoinWorker();
  // Posts `task` to the user-interface thread for the current update; it is dropped when, by
  // the time it runs, the page is gone, a newer update has started, or this update's outcome
  // has been acted on (the wizard moved on or closed).
  void PostForRun(std::function<void()> task);

  // Notifications and timers, user-interface thread.
  void UpdateSucceeded();
  // `fromWorker`: the value Update returned, which is disregarded once the update was stopped.
  void UpdateFailed(const UpdaterError* error, bool fromWorker);
  // The update that a Cancel let finish its stage has ended; `complete`: it returned OkResult.
  void EndAfterStage(bool complete);
  void CommTimeout(int textId);  // StallTimer (113) and ContactTimer (119)
  // The contact notice with what the updater knows of why the modem does not answer.
  void ContactNotice(const std::string& problem);
  void AnimationTimer();
  void StopTimers();
  void CloseNotice();
  // Programming has ended: the wizard's own title in place of the progress.
  void ShowWizardTitle();

  void Log(const std::string& line);
  void LogIdentity(const UpdaterInitData& identity);

  EventQueue& queue_;
  WizardControl& wizard_;
  ProgrammingView& view_;
  SessionSettings& settings_;
  std::function<Updater*()> currentUpdater_;
  ProgrammingOptions options_;
  EventQueue::TimerId stallTimer_;
  EventQueue::TimerId animationTimer_;
  // Posted tasks hold a weak reference, so those that run after the page is gone do nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();

  // The updater of the current update; set on activation, before the worker starts.
  Updater* updater_ = nullptr;
  // Numbers the updates; written on activation before the worker starts.
  std::atomic<unsigned> run_{0};

  // Worker thread and its end.
  std::thread worker_;
  mutable std::mutex workerMutex_;
  mutable std::condition_variable workerEnded_;
  bool workerRunning_ = false;  // guarded by workerMutex_

  // Flags shared by both threads, each written by one thread at a time.
  std::atomic<bool> firstProgress_{true};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> errorReported_{false};
  std::atomic<int> attemptCount_{0};
  std::atomic<bool> committed_{false};  // OnCommitted came during this update

  // User-interface thread only.
  bool created_ = false;
  bool noticeOpen_ = false;
  bool animationStopped_ = true;
  bool outcomeHandled_ = false;  // the current update's result has been acted on
  bool finishingStage_ = false;
  bool cancelledAfterCommitSent_ = false;
  std::string cancelledStage_;
  std::string endNote_;
  const UpdaterError* failure_ = nullptr;

  // Worker only; kept for the page's whole life, not reset between updates.
  std::uint32_t lastTotalDone_ = 0;
  std::uint64_t lastTitleTimeMs_ = 0;
  // Worker only, reset on activation: the title has shown 100% in this update.
  bool endTitleShown_ = false;

  // Images attached to the updaters; worker only while an update runs.
  FirmwareImages images_;
  bool imagesLoaded_ = false;  // user-interface thread
};

}  // namespace tovrel
