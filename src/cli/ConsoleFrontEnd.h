#pragma once
// The command line's binding of the wizard's pages: it plays the wizard window (the sheet's
// view), the Programming page's controls, the reset prompt and the Finished page on a terminal
// (a progress bar), on plain output (lines), or as JSON events. Every call but Emit* comes on the
// user-interface thread, which is the thread that runs the ThreadEventQueue.

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/Outcome.h"
#include "session/CAwaitResetPage.h"
#include "session/CFinishedPage.h"
#include "session/ProgrammingView.h"
#include "session/ThreadEventQueue.h"
#include "session/WizardControl.h"
#include "wizard/SheetView.h"

namespace tovrel::cli {

enum class OutputMode {
  kTerminal,  // a progress bar redrawn in place on standard error
  kPlain,     // plain lines on standard error
  kJson,      // one JSON object per event on standard output
};

// The progress bar's line for `columns` of terminal: the phase, the bar, the percentage, the
// elapsed and remaining time and the rate, shortened to fit (the phase first, then the rate).
std::string BarLine(const std::string& phase, std::uint64_t done, std::uint64_t total,
                    std::uint64_t elapsedMs, int columns);
// "1:05" for 65 000 ms, "1:02:03" from an hour on.
std::string DurationText(std::uint64_t ms);

class ConsoleFrontEnd final : public SheetView,
                              public ProgrammingView,
                              public AwaitResetView,
                              public FinishedView {
 public:
  // While the reset prompt is shown it is repeated this often.
  static constexpr std::uint32_t kPromptRepeatMs = 30'000;

  // `queue` must outlive this object. `onPage` is called when the wizard shows a page, before
  // the page is activated, so that the command can answer it.
  ConsoleFrontEnd(ThreadEventQueue& queue, OutputMode mode, std::function<void(WizardPage)> onPage);
  ~ConsoleFrontEnd() override;

  // Outcome, valid once the queue has stopped.
  bool Finished() const { return finished_; }
  const std::string& FailureMessage() const { return failure_; }

  // The serial port the reset prompt names ("" for none).
  void SetPortName(const std::string& port) { portName_ = port; }

  // Text of the update log, from any thread: shown as it is written.
  void EmitLog(std::string_view text);
  // The command's end: a last line with what was written in how long, then the result line
  // (or the `result` event), from the user-interface thread.
  void EmitResult(const Outcome& outcome);
  // A note to the user on standard error (also in JSON mode), from any thread.
  void EmitNote(const std::string& text);
  // A warning: "tovrel-cli: warning: TEXT" on standard error, and in JSON mode also a `log`
  // event with "level": "warning". From any thread.
  void EmitWarning(const std::string& text);
  // What the run will write, before the modem is contacted: `summary` as a line, or in JSON
  // mode a `plan` event with the summary and `steps`. From any thread.
  void EmitPlan(const std::string& summary, const nlohmann::json& steps);
  // One identify request: "contacting TARGET, attempt N of M", or a `contact` event. Any thread.
  void EmitContact(const std::string& target, int attempt, int tries);

  // SheetView. The command line does not retry by itself: a failure question or message is
  // remembered as the failure (FailureMessage) and answered Cancel, and ends the command.
  void ShowPage(WizardPage page, const std::string& caption) override;
  void EnableButtons(unsigned) override {}
  // Ctrl-C plays Cancel; the command's signal handling knows when it waits for a stage.
  void EnableCancel(bool) override {}
  std::string ButtonCaption(WizardButton button) const override;
  void SetButtonCaption(WizardButton button, const std::string& caption) override;
  // Shown (in JSON mode) from the Programming page on; the window's caption before is no news.
  void SetTitle(const std::string& title) override;
  void ShowMessage(const std::string& text) override;
  QuestionAnswer AskRetryCancel(const std::string& text, const std::string& detail) override;
  // A signal is the user's decision already.
  bool AskYesNo(const std::string&) override { return true; }
  // The command is the user's go-ahead: proceeds, and the prompt stays on for the wizard.
  OverTheAirAnswer AskOverTheAir(const std::string&, const std::string&) override {
    return {true, false};
  }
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
  void Json(nlohmann::json event);
  void Line(const std::string& text);  // one line on standard error, clear of the bar
  void LineLocked(const std::string& text);
  void DrawBar(bool force);
  void ClearBar();
  void ShowPrompt();

  ThreadEventQueue& queue_;
  OutputMode mode_;
  std::function<void(WizardPage)> onPage_;
  bool titles_ = false;  // the Programming page was shown
  std::string finishCaption_ = "&Finish";
  std::string cancelCaption_ = "Cancel";
  std::string portName_;
  std::string prompt_;
  EventQueue::TimerId promptTimer_;

  std::mutex outputMutex_;  // the log and the contact notes come from the worker thread
  bool barShown_ = false;
  std::string pendingLog_;
  std::string phase_ = "Programming";  // guarded by outputMutex_

  std::uint32_t maximum_ = 0;
  std::uint32_t position_ = 0;
  std::uint64_t startMs_ = 0;
  std::uint64_t lastDrawMs_ = 0;
  int lastPlainDecile_ = -1;

  bool finished_ = false;
  std::string failure_;
};

// The output mode: JSON when asked; plain lines with `plain`, when standard error is not a
// terminal, or when TERM is "dumb"; otherwise the bar.
OutputMode ChooseOutputMode(bool json, bool plain);

// "5.2 KB/s"-style text for a rate in bytes per second.
std::string RateText(double bytesPerSecond);
// The wizard's texts without their "\r\n" line breaks and "&" access-key marks, for a terminal.
std::string PlainText(const std::string& text);
// The wizard's texts for a terminal, where Ctrl-C plays the Cancel button: PlainText, with the
// window's "Click 'Cancel' below to abort." said as a terminal says it.
std::string TerminalText(const std::string& text);

}  // namespace tovrel::cli
