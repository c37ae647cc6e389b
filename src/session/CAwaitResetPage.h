#pragma once
// The Waiting for Modem Reset page's logic: a worker catches the modem's boot loader on the
// serial port while the user presses the modem's reset button; success moves on to the
// Programming page, failure asks whether to try again.
//
// Threads: Activate and OnCancel run on the user-interface thread, as do the notifications
// the worker posts; the worker only runs the catch function.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/SessionSettings.h"
#include "platform/Status.h"
#include "session/EventQueue.h"
#include "session/WizardControl.h"

namespace tovrel {

// Opens the boot-loader port, waits (without a time limit) until the boot loader answers,
// and closes the port again. Runs on the page's worker. It returns as soon as it can once
// `cancel` becomes true (the page also calls cancel.notify_all(), so it may wait on it);
// its result then no longer matters.
using BootLoaderCatcher = std::function<Status(std::atomic<bool>& cancel)>;

// The page's one control.
class AwaitResetView {
 public:
  virtual ~AwaitResetView() = default;
  // The instruction shown on the page; user-interface thread.
  virtual void SetPromptText(const std::string& text) = 0;
};

class CAwaitResetPage {
 public:
  static constexpr const char* kPromptText = "Please press the modem reset button to proceed.";
  // How long Cancel waits for the worker to end.
  static constexpr std::chrono::milliseconds kCancelWait{1000};

  // `queue`, `wizard`, `view` and `settings` must outlive the page.
  CAwaitResetPage(EventQueue& queue, WizardControl& wizard, AwaitResetView& view,
                  const SessionSettings& settings, BootLoaderCatcher catchBootLoader);
  // Sets the cancel flag and waits for the worker to end.
  ~CAwaitResetPage();
  CAwaitResetPage(const CAwaitResetPage&) = delete;
  CAwaitResetPage& operator=(const CAwaitResetPage&) = delete;

  // The page becomes active: only Cancel stays available, and the worker starts.
  void Activate();
  // The wizard's Cancel: stops the worker, waits up to kCancelWait for it, closes the wizard.
  void OnCancel();

  // Any thread: the worker has been started and has not ended.
  bool WorkerRunning() const;
  // Any thread but the worker: waits up to `timeout` for the worker; true when it has ended.
  bool WaitForWorker(std::chrono::milliseconds timeout) const;

 private:
  void StartWorker();
  void JoinWorker();
  void WorkerMain(unsigned attempt);
  // Posted by the worker; ignored when the attempt is no longer the current one.
  void Caught(unsigned attempt);
  void CatchFailed(unsigned attempt, const std::string& detail);

  EventQueue& queue_;
  WizardControl& wizard_;
  AwaitResetView& view_;
  const SessionSettings& settings_;
  BootLoaderCatcher catchBootLoader_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();

  std::atomic<bool> cancel_{false};
  // Numbers the attempts; user-interface thread. 0: none is current.
  unsigned attempt_ = 0;
  unsigned lastAttempt_ = 0;

  std::thread worker_;
  mutable std::mutex workerMutex_;
  mutable std::condition_variable workerEnded_;
  bool workerRunning_ = false;  // guarded by workerMutex_
};

}  // namespace tovrel
