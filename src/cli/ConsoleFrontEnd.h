#pragma once
// The command line's binding of the wizard's pages: it plays the wizard window, the
// Programming page's controls, the reset prompt and the Finished page on a terminal (a
// progress bar), on plain output (lines), or as JSON events. Every call but Emit* comes on the
// user-interface thread, which is the thread that runs the ThreadEventQueue.

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "session/CAwaitResetPage.h"
#include "session/CFinishedPage.h"
#include "session/ProgrammingView.h"
#include "session/ThreadEventQueue.h"
#include "session/WizardControl.h"

namespace tovrel::cli {

enum class OutputMode {
  kTerminal,  // a progress bar with percentage and rate, redrawn in place on standard error
  kPlain,     // plain lines on standard error
  kJson,      // one JSON object per event on standard output
};

class ConsoleFrontEnd final : public WizardControl,
                              public ProgrammingView,
                              public AwaitResetView,
                              public FinishedView {
 public:
  // `queue` must outlive this object. `onPage` is called when the wizard moves to a page, so
  // the command can activate the page's logic.
  ConsoleFrontEnd(ThreadEventQueue& queue, OutputMode mode, std::function<void(WizardPage)> onPage);

  // Outcome, valid once the queue has stopped.
  bool Finished() const { return finished_; }
  const std::string& FailureMessage() const { return failure_; }

  // Text of the update log, from any thread: shown as it is written.
  void EmitLog(std::string_view text);
  // A line of the command's own (errors, final result), from the user-interface thread.
  void EmitResult(bool ok, const std::string& message);
  // A note to the user on standard error (also in JSON mode), from any thread.
  void EmitNote(const std::string& text);
  // A warning: "tovrel-cli: warning: TEXT" on standard error, and in JSON mode also a `log`
  // event with "level": "warning". From the user-interface thread.
  void EmitWarning(const std::string& text);
  // What the run will write, before the modem is contacted: `summary` as a line, or in JSON
  // mode a `plan` event with the summary and `steps`. From the user-interface thread.
  void EmitPlan(const std::string& summary, const nlohmann::json& steps);

  // WizardControl
  void EnableButtons(unsigned) override {}
  std::string ButtonCaption(WizardButton button) const override;
  void SetButtonCaption(WizardButton button, const std::string& caption) override;
  void SetTitle(const std::string& title) override;
  QuestionAnswer AskRetryCancel(const std::string& text, const std::string& detail) override;
  void GoTo(WizardPage page) override;
  void GoBack() override;
  void Close() override;

  // ProgrammingView
  void SetProgressRange(std::uint32_t maximum) override;
  void SetProgressPosition(std::uint32_t position) override;
  void SetStatusText(const std::string& text) override;
  void PlayAnimation() override {}
  void StopAnimation() override {}
  void OpenNotice(const std::string& title, const std::string& text) override;
  void CloseNotice() override;

  // AwaitResetView and FinishedView
  void SetPromptText(const std::string& text) override;
  void SetFinishedText(const std::string& text) override;

 private:
  void Line(const std::string& text);  // one line on standard error, clear of the bar
  void DrawBar(bool force);
  void ClearBar();

  ThreadEventQueue& queue_;
  OutputMode mode_;
  std::function<void(WizardPage)> onPage_;
  WizardFlow flow_{WizardPage::kConfiguration};
  std::string finishCaption_ = "&Finish";
  std::string cancelCaption_ = "Cancel";

  std::mutex outputMutex_;  // the log comes from the worker thread
  bool barShown_ = false;
  std::string pendingLog_;

  std::uint32_t maximum_ = 0;
  std::uint32_t position_ = 0;
  std::uint64_t startMs_ = 0;
  std::uint64_t lastDrawMs_ = 0;
  int lastPlainDecile_ = -1;

  bool finished_ = false;
  std::string failure_;
};

// Chooses the output mode for standard error being a terminal or not.
OutputMode DefaultOutputMode(bool json);

// "5.2 KB/s"-style text for a rate in bytes per second.
std::string RateText(double bytesPerSecond);
// The wizard's texts without their "\r\n" line breaks and "&" access-key marks, for a terminal.
std::string PlainText(const std::string& text);

}  // namespace tovrel::cli
