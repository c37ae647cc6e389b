/*
 * Runs the catch function on a worker thread and turns its result into a page change or a retry
 * question. Activate begins a numbered attempt; WorkerMain posts the result to the queue, and
 * Caught or CatchFailed acts on it only while that number is still current and no cancel is set.
 * Cancelling, retrying and destroying the page share one cancel flag, and a new worker starts only
 * after the old one is joined.
 */
#include "session/CAwaitResetPage.h"

#include <system_error>

#include "updater/StringTable.h"

namespace tovrel {
namespace {
constexpr int kCannotConnectText = 105;  // "Unable to connect to modem on %1!s!."
}

CAwaitResetPage::CAwaitResetPage(EventQueue& queue, WizardControl& wizard, AwaitResetView& view,
                                 const SessionSettings& settings, BootLoaderCatcher catchBootLoader)
    : queue_(queue),
      wizard_(wizard),
      view_(view),
      settings_(settings),
      catchBootLoader_(std::move(catchBootLoader)) {}

CAwaitResetPage::~CAwaitResetPage() {
  cancel_ = true;
  cancel_.notify_all();
  JoinWorker();
  // Tasks still queued hold only a weak pointer to this; once it is gone they return without
  // touching the page.
  alive_.reset();
}

void CAwaitResetPage::Activate() {
  wizard_.EnableButtons(0);
  view_.SetPromptText(kPromptText);
  StartWorker();
}

void CAwaitResetPage::OnCancel() {
  // With no attempt current, a result already queued is ignored even if the worker has ended and
  // the cancel flag stays clear: attempt 1 no longer equals 0.
  attempt_ = 0;
  if (WorkerRunning()) {
    cancel_ = true;
    cancel_.notify_all();
    WaitForWorker(kCancelWait);
  }
  wizard_.Close();
}

void CAwaitResetPage::StartWorker() {
  // An earlier attempt has posted its result and ends at once, or was cancelled.
  if (WorkerRunning()) {
    cancel_ = true;
    cancel_.notify_all();
  }
  JoinWorker();
  // Cleared only after the join: an earlier worker still reading the flag could otherwise miss its
  // cancel, and the join could block without end.
  cancel_ = false;
  attempt_ = ++lastAttempt_;
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    // Set before the thread exists, so that the false written by a worker that ends at once is not
    // overwritten.
    workerRunning_ = true;
  }
  try {
    worker_ = std::thread([this, attempt = attempt_] { WorkerMain(attempt); });
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> lock(workerMutex_);
      workerRunning_ = false;
    }
    const std::string detail = std::string("cannot start a thread: ") + e.what();
    std::weak_ptr<char> alive = alive_;
    const unsigned attempt = attempt_;
    queue_.Post([this, alive, attempt, detail] {
      if (!alive.expired()) CatchFailed(attempt, detail);
    });
  }
}

void CAwaitResetPage::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

void CAwaitResetPage::WorkerMain(unsigned attempt) {
  Status status = catchBootLoader_ ? catchBootLoader_(cancel_)
                                   : Status::Error("no way to reach the boot loader");
  std::weak_ptr<char> alive = alive_;
  if (status.ok()) {
    queue_.Post([this, alive, attempt] {
      if (!alive.expired()) Caught(attempt);
    });
  } else {
    queue_.Post([this, alive, attempt, detail = status.message()] {
      if (!alive.expired()) CatchFailed(attempt, detail);
    });
  }
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    workerRunning_ = false;
  }
  workerEnded_.notify_all();
}

bool CAwaitResetPage::WorkerRunning() const {
  std::lock_guard<std::mutex> lock(workerMutex_);
  return workerRunning_;
}

bool CAwaitResetPage::WaitForWorker(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(workerMutex_);
  return workerEnded_.wait_for(lock, timeout, [this] { return !workerRunning_; });
}

void CAwaitResetPage::Caught(unsigned attempt) {
  if (attempt != attempt_ || cancel_) return;
  attempt_ = 0;
  wizard_.GoTo(WizardPage::kProgramming);
}

void CAwaitResetPage::CatchFailed(unsigned attempt, const std::string& detail) {
  if (attempt != attempt_ || cancel_) return;
  attempt_ = 0;
  const std::string text = FormatString(kCannotConnectText, {settings_.portName});
  if (wizard_.AskRetryCancel(text, detail) == QuestionAnswer::kRetry) {
    StartWorker();
  } else {
    wizard_.Close();
  }
}

}  // namespace tovrel
