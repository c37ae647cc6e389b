#include "session/CProgrammingPage.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "updater/StringTable.h"
#include "updater/UpdateLog.h"

namespace tovrel {
namespace {

// String-table ids of the page's texts.
constexpr int kFailedOnPortText = 106;  // "Unable to program firmware on %1!s!."
constexpr int kContactLostText = 113;   // stall notice
constexpr int kTitleText = 118;         // "Programming [%1!d!%%] ..."
constexpr int kNoContactText = 119;     // contact notice
constexpr int kInitiatingText = 122;    // status on activation
constexpr int kProgrammingText = 123;   // status from the first progress on

// The wizard's own title, "Velquor Tovrel", once programming has ended.
constexpr int kWizardCaptionText = 102;

// Layout of the identity's values.
constexpr std::size_t kHardwareIdBytes = 16;  // bytes of "HardwareID" that count
constexpr std::size_t kCodeAddrBytes = 4;     // little-endian

constexpr const char* kBootInterfaceName = "Boot";  // the serial updater's interface
// A Cancel during a stage that must run to its end.
std::string FinishingStageText(const std::string& stage) {
  return "Cancel was pressed during a stage that must not be interrupted (" + stage +
         ").\r\nIt is being finished, so that the modem is not left half-written: do not unplug "
         "or reset the modem until it has ended.";
}

constexpr const char* kStopQuestion =
    "Stop the update now?\r\n\r\nThe new firmware has not been committed yet: if the update "
    "stops now, the modem keeps its current firmware, and the update can be run again later.";
constexpr const char* kStopAfterCommitSentQuestion =
    "Stop the update now?\r\n\r\nThe commit request has already been sent to the modem: it "
    "may be installing the new firmware, and stopping now does not keep its current firmware. "
    "Once it has restarted, check which firmware it runs (tovrel-cli identify).";

// What the generic failure names: the serial port of the boot-loader and PPP interfaces; for
// SMS the address that answered the trigger, or before one did the modem's number; the modem's
// address for the other network ones. `updater` (may be null) is the update's.
std::string FailedOnName(const SessionSettings& settings, const Updater* updater) {
  if (settings.interfaceName == kBootInterfaceName || settings.interfaceName == "PPP")
    return settings.portName;
  if (settings.interfaceName == "SMS") {
    if (std::string answered = updater ? updater->ModemName() : ""; !answered.empty())
      return answered;
    if (!settings.smsNumber.empty()) return settings.smsNumber;
  }
  if (!settings.modemAddress.empty()) return settings.modemAddress;
  return settings.portName;
}

const std::string& MessageOf(const UpdaterError* error) {
  return (error ? error : GenericFailure())->Message();
}

// The name of an image in the "Uploading" line.
const char* UploadName(ImageKind kind) {
  switch (kind) {
    case kZepraImage:
      return "ZEPRA";
    case kModuleImage:
      return "Brisken";
    case kLoaderImage:
      return "APPLOADE.HXL";
    case kBootImage:
      return "";
  }
  return "";
}

}  // namespace

CProgrammingPage::CProgrammingPage(EventQueue& queue, WizardControl& wizard, ProgrammingView& view,
                                   SessionSettings& settings,
                                   std::function<Updater*()> currentUpdater,
                                   ProgrammingOptions options)
    : queue_(queue),
      wizard_(wizard),
      view_(view),
      settings_(settings),
      currentUpdater_(std::move(currentUpdater)),
      options_(std::move(options)),
      stallTimer_(queue.NewTimerId()),
      animationTimer_(queue.NewTimerId()) {}

CProgrammingPage::~CProgrammingPage() {
  if (WorkerRunning()) {
    stopped_ = true;
    if (updater_) updater_->Cancel();
  }
  JoinWorker();
  StopTimers();
  alive_.reset();
}

// --- Page events ---

void CProgrammingPage::Activate() {
  if (!created_) {
    created_ = true;
    view_.StopAnimation();
    animationStopped_ = true;
    settings_.saveOnExit = true;
  }
  wizard_.EnableButtons(0);

  // A worker of an earlier update may still be leaving a cancelled Update; two workers must
  // never run the same updater at once.
  if (WorkerRunning() && !stopped_) {
    stopped_ = true;
    if (updater_) updater_->Cancel();
  }
  JoinWorker();

  run_.fetch_add(1);
  outcomeHandled_ = false;
  failure_ = nullptr;
  firstProgress_ = true;
  stopped_ = false;
  errorReported_ = false;
  attemptCount_ = 0;
  endTitleShown_ = false;
  committed_ = false;
  if (finishingStage_) wizard_.EnableCancel(true);
  finishingStage_ = false;
  cancelledAfterCommitSent_ = false;
  cancelledStage_.clear();
  endNote_.clear();

  updater_ = currentUpdater_ ? currentUpdater_() : nullptr;
  if (!updater_) {
    PostForRun([this] { UpdateFailed(GenericFailure(), false); });
    return;
  }
  if (!imagesLoaded_) {
    if (const UpdaterError* loaded = LoadImages(); loaded != OkResult()) {
      stopped_ = true;
      Log("Initialization failed. " + MessageOf(loaded));
      PostForRun([this, loaded] { UpdateFailed(loaded, false); });
      return;
    }
  }
  // The serial updater reports no identity: it is given the images now. A network updater
  // gets them only from the firmware-set check, once the modem has told who it is.
  if (settings_.interfaceName == kBootInterfaceName)
    AttachFirmwareImages(settings_, options_.firmwareSet, images_, *updater_);
  updater_->SetCallback(this);
  view_.SetProgressPosition(0);
  view_.SetStatusText(LoadString(kInitiatingText));

  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    workerRunning_ = true;
  }
  try {
    worker_ = std::thread([this, updater = updater_] { WorkerMain(updater); });
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> lock(workerMutex_);
      workerRunning_ = false;
    }
    PostForRun([this] { UpdateFailed(GenericFailure(), false); });
  }
}

void CProgrammingPage::Deactivate() { StopTimers(); }

const UpdaterError* CProgrammingPage::LoadImages() {
  const UpdaterError* result =
      options_.loadImages
          ? options_.loadImages(images_)
          : LoadFirmwareImages(settings_, options_.firmwareSet, options_.loaders, images_);
  if (!result) result = GenericFailure();
  imagesLoaded_ = result == OkResult();
  return result;
}

void CProgrammingPage::OnCancel(const std::string& reason) {
  if (finishingStage_) return;
  if (WorkerRunning()) {
    const std::string when = options_.dateTimeText();
    stopped_ = true;
    if (updater_) updater_->Cancel();
    // Asked after the Cancel: a stage named now began before it, and no other begins.
    const auto* staged = dynamic_cast<const StagedUpdater*>(updater_);
    const std::string stage = staged ? staged->RunningStage() : std::string();
    if (!stage.empty()) {
      finishingStage_ = true;
      cancelledStage_ = stage;
      // After the stage's open step line, which ends with its outcome.
      settings_.updateLog.LineWhenLineEnds(
          reason + " at " + when + " during a stage that must not be interrupted (" + stage +
          "); the stage is being finished, so that the modem is not left half-written.");
      settings_.updateLog.LineWhenLineEnds("");
      view_.SetStatusText(FinishingStageText(stage));
      wizard_.EnableCancel(false);
      return;
    }
    cancelledAfterCommitSent_ = updater_ && updater_->CommitSent();
    Log(reason + " at " + when +
        (cancelledAfterCommitSent_ ? std::string(". ") + kCommitSentText : ""));
    Log("");
    WaitForWorker(kCancelWait);
    // A commit request that was on its way when the Cancel came has gone out by now.
    if (!cancelledAfterCommitSent_ && updater_ && updater_->CommitSent()) {
      cancelledAfterCommitSent_ = true;
      Log(kCommitSentText);
      Log("");
    }
    if (cancelledAfterCommitSent_)
      wizard_.ShowMessage(std::string("The update was cancelled.\r\n\r\n") + kCommitSentText);
  }
  // The wizard closes: nothing that is still queued for this update may act any more.
  outcomeHandled_ = true;
  StopTimers();
  ShowWizardTitle();
  wizard_.Close();
}

std::string CProgrammingPage::StopQuestion() const {
  if (!WorkerRunning() || finishingStage_ || outcomeHandled_ || committed_) return {};
  // A boot-loader update lets its running stage end instead (OnCancel).
  if (dynamic_cast<const StagedUpdater*>(updater_)) return {};
  return updater_ && updater_->CommitSent() ? kStopAfterCommitSentQuestion : kStopQuestion;
}

std::string CProgrammingPage::DoneText() const {
  const auto* staged = dynamic_cast<const StagedUpdater*>(updater_);
  std::string text;
  if (staged) {
    for (const std::string& step : staged->StepsDone()) text += (text.empty() ? "" : ", ") + step;
  }
  return text.empty() ? "nothing was written" : text;
}

void CProgrammingPage::OnNoticeClosed() { noticeOpen_ = false; }

// --- Worker ---

void CProgrammingPage::WorkerMain(Updater* updater) {
  const UpdaterError* result = updater->Update(-1);
  if (result == OkResult()) {
    PostForRun([this] { UpdateSucceeded(); });
  } else {
    PostForRun([this, result] { UpdateFailed(result, true); });
  }
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    workerRunning_ = false;
  }
  workerEnded_.notify_all();
}

bool CProgrammingPage::WorkerRunning() const {
  std::lock_guard<std::mutex> lock(workerMutex_);
  return workerRunning_;
}

bool CProgrammingPage::WaitForWorker(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(workerMutex_);
  return workerEnded_.wait_for(lock, timeout, [this] { return !workerRunning_; });
}

void CProgrammingPage::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

void CProgrammingPage::PostForRun(std::function<void()> task) {
  std::weak_ptr<char> alive = alive_;
  const unsigned run = run_.load();
  queue_.Post([this, alive, run, task = std::move(task)] {
    if (alive.expired() || run != run_.load() || outcomeHandled_) return;
    task();
  });
}

// --- Callbacks ---

void CProgrammingPage::OnInitialized(bool identified, UpdaterInitDataPtr identity) {
  if (!identified || errorReported_) {
    Log("Attempting to initialize update");
    ++attemptCount_;
  } else {
    PostForRun([this] { CloseNotice(); });
    const UpdaterInitData empty;
    const UpdaterInitData& id = identity ? *identity : empty;
    LogIdentity(id);
    Updater* updater = GetUpdater() ? GetUpdater() : updater_;
    const UpdaterError* check = updater ? CheckFirmwareSet(id, *updater) : GenericFailure();
    if (check != OkResult()) {
      stopped_ = true;
      Log("Initialization failed. " + MessageOf(check));
      if (updater) updater->Cancel();
      PostForRun([this, check] { UpdateFailed(check, false); });
    }
  }
  // The contact notice itself opens only when no notice is open. It says why the modem does
  // not answer as soon as the updater knows.
  if (!identified) {
    Updater* updater = GetUpdater() ? GetUpdater() : updater_;
    std::string problem = updater ? updater->ContactProblem() : std::string();
    if (!problem.empty()) {
      PostForRun([this, problem] { ContactNotice(problem); });
    } else if (attemptCount_ > kContactAttempts) {
      PostForRun([this] { CommTimeout(kNoContactText); });
    }
  }
  firstProgress_ = true;
}

void CProgrammingPage::LogIdentity(const UpdaterInitData& identity) {
  Log("Initialization ... succeeded at " + options_.timeText() + "!");
  const std::string hardware = identity.Get("HardwareID").substr(0, kHardwareIdBytes);
  std::string hex;
  for (char byte : hardware) hex += fmt::format("{:02x}", static_cast<unsigned char>(byte));
  Log("   HardwareRev: " + hex);
  // The texts are the modem's: a control character in them must not make a line of its own
  // or reach the terminal as an escape sequence.
  if (identity.Has("SoftwareRev"))
    Log("   SoftwareRev: " + EscapedText(identity.Get("SoftwareRev")));
  if (identity.Has("ModemRev")) Log("   ModemRev:    " + EscapedText(identity.Get("ModemRev")));
  Log("   ProductID:   " + EscapedText(identity.Get("ProductStr")));
  if (identity.Has("CodeAddr")) {
    const std::string raw = identity.Get("CodeAddr");
    std::uint32_t address = 0;
    for (std::size_t i = 0; i < kCodeAddrBytes && i < raw.size(); ++i) {
      address |= static_cast<std::uint32_t>(static_cast<unsigned char>(raw[i])) << (8 * i);
    }
    Log("  CodeAddr:   " + std::to_string(address));
  }
  Log("");
}

const UpdaterError* CProgrammingPage::CheckFirmwareSet(const UpdaterInitData& identity,
                                                       Updater& updater) {
  return tovrel::CheckFirmwareSet(identity, settings_, options_.firmwareSet, images_, &updater);
}

void CProgrammingPage::OnProgress(ImageKind /*kind*/, std::uint32_t /*imageDone*/,
                                  std::uint32_t /*imageSize*/, std::uint32_t totalDone,
                                  std::uint32_t totalSize) {
  const std::uint64_t now = queue_.NowMs();
  const bool first = firstProgress_.exchange(false);
  if (first) lastTitleTimeMs_ = now;
  const bool increased = totalDone > lastTotalDone_;
  lastTotalDone_ = totalDone;

  std::string title;
  if (totalSize > 0) {
    const std::uint64_t percent = std::uint64_t{totalDone} * 100 / totalSize;
    // The last byte is shown at once, whatever the interval: the title never stays short of
    // the end of the set.
    const bool end = percent >= 100 && !endTitleShown_;
    if (end || now - lastTitleTimeMs_ > kTitleIntervalMs) {
      title = FormatString(kTitleText, {static_cast<std::int64_t>(percent)});
      lastTitleTimeMs_ = now;
      if (percent >= 100) endTitleShown_ = true;
    }
  }

  PostForRun([this, first, increased, totalDone, totalSize, title = std::move(title)] {
    if (first) {
      view_.SetProgressRange(totalSize);
      view_.SetStatusText(LoadString(kProgrammingText));
    }
    if (increased) {
      const std::int64_t timeoutMs = std::int64_t{std::max(settings_.timeoutSeconds, 0)} * 1000;
      queue_.StartTimer(stallTimer_,
                        static_cast<std::uint32_t>(std::min<std::int64_t>(
                            timeoutMs, std::numeric_limits<std::uint32_t>::max())),
                        [this] { CommTimeout(kContactLostText); });
      queue_.StartTimer(animationTimer_, kAnimationTimeoutMs, [this] { AnimationTimer(); });
      if (animationStopped_) {
        view_.PlayAnimation();
        animationStopped_ = false;
      }
      CloseNotice();
    }
    view_.SetProgressPosition(totalDone);
    if (!title.empty()) wizard_.SetTitle(title);
  });
}

void CProgrammingPage::OnImageWritten(ImageKind kind) {
  Log(std::string("Uploading ") + UploadName(kind) + " ... succeeded at " + options_.timeText() +
      "!");
  Log("");
}

void CProgrammingPage::OnCommitted(bool verified) {
  committed_ = true;
  Log(std::string("Commiting update ... ") + (verified ? "verified!" : "not verified!"));
  Log("");
  Log("Done on " + options_.dateTimeText() + ".");
  Log("");
}

void CProgrammingPage::OnError(const UpdaterError* error) {
  Log("An error has occurred at " + options_.timeText() + ": " + MessageOf(error));
  Log("");
  errorReported_ = true;
}

// --- Notifications and timers ---

void CProgrammingPage::UpdateSucceeded() {
  if (finishingStage_ && !outcomeHandled_) {
    EndAfterStage(true);
    return;
  }
  if (stopped_ || outcomeHandled_) return;
  outcomeHandled_ = true;
  StopTimers();
  ShowWizardTitle();
  wizard_.GoTo(WizardPage::kFinished);
}

void CProgrammingPage::UpdateFailed(const UpdaterError* error, bool fromWorker) {
  // After a rejection or Cancel, what the stopped updater returns means nothing; the
  // rejection asks its own question.
  if (finishingStage_ && fromWorker && !outcomeHandled_) {
    EndAfterStage(false);
    return;
  }
  if (outcomeHandled_ || (fromWorker && stopped_)) return;
  outcomeHandled_ = true;
  StopTimers();
  failure_ = error ? error : GenericFailure();
  ShowWizardTitle();
  const std::string text =
      IsGenericFailure(error) ? FormatString(kFailedOnPortText, {FailedOnName(settings_, updater_)})
                              : error->Message();
  if (wizard_.AskRetryCancel(text, "") == QuestionAnswer::kRetry) {
    wizard_.GoBack();
  } else {
    wizard_.Close();
  }
}

void CProgrammingPage::EndAfterStage(bool complete) {
  outcomeHandled_ = true;
  finishingStage_ = false;
  StopTimers();
  wizard_.EnableCancel(true);
  const std::string done = DoneText();
  Log("After the cancel, the running stage ran to its end: " + done + ". " +
      (complete ? "The update is complete." : "The update stopped before it was complete."));
  Log("");
  if (complete) {
    endNote_ = "Cancel was pressed during a stage that must not be interrupted (" +
               cancelledStage_ + "); the stage was finished, and with it the update: " + done + ".";
    wizard_.GoTo(WizardPage::kFinished);
    return;
  }
  wizard_.ShowMessage(
      "The update was stopped. The stage that was running when Cancel was "
      "pressed (" +
      cancelledStage_ + ") was finished first: " + done +
      ".\r\n\r\nThe update is not complete: run it again before the modem is "
      "used.");
  wizard_.Close();
}

void CProgrammingPage::CommTimeout(int textId) {
  if (noticeOpen_) return;
  Log("A communication timeout has occurred.");
  noticeOpen_ = true;
  view_.OpenNotice(kNoticeTitle, LoadString(textId));
}

void CProgrammingPage::ContactNotice(const std::string& problem) {
  if (noticeOpen_) return;
  Log(problem);
  noticeOpen_ = true;
  view_.OpenNotice(kNoticeTitle, problem);
}

void CProgrammingPage::AnimationTimer() {
  view_.StopAnimation();
  animationStopped_ = true;
}

void CProgrammingPage::ShowWizardTitle() { wizard_.SetTitle(LoadString(kWizardCaptionText)); }

void CProgrammingPage::StopTimers() {
  queue_.StopTimer(stallTimer_);
  queue_.StopTimer(animationTimer_);
}

void CProgrammingPage::CloseNotice() {
  if (!noticeOpen_) return;
  noticeOpen_ = false;
  view_.CloseNotice();
}

void CProgrammingPage::Log(const std::string& line) { settings_.updateLog.Line(line); }

}  // namespace tovrel
