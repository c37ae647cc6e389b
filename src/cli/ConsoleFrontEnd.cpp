/*
 * Turns the wizard's calls into terminal, plain or JSON output and remembers how the run ended.
 * Calls on the user-interface thread and log text from the worker meet at outputMutex_, which
 * covers the writes to both output streams as well as barShown_, pendingLog_ and phase_.
 * SetProgressRange restarts the clock, then SetProgressPosition picks an event, a line or a bar by
 * mode. The bar is written without a newline, so LineLocked wipes it before a line and the next
 * draw brings it back. EmitLog supplies the phase that the bar shows.
 */
#include "cli/ConsoleFrontEnd.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "cli/Json.h"
#include "platform/Environment.h"
#include "platform/Signals.h"

namespace tovrel::cli {
namespace {

constexpr std::uint64_t kBarRedrawMs = 100;
constexpr int kDefaultColumns = 80;
constexpr int kSmallestBar = 10;
constexpr const char* kWindowCancelText = "Click 'Cancel' below to abort.";
constexpr const char* kTerminalCancelText = "Press Ctrl-C to stop.";

// The terminal's width: what it says, else COLUMNS, else 80.
int Columns() {
  int columns = platform::StderrColumns();
  if (columns > 0) return columns;
  if (auto env = platform::GetEnvironmentVariable("COLUMNS")) {
    try {
      // Text that is no number, or one too large for int, makes stoi throw and ends as 0, which
      // like a negative value falls through to the default. Trailing text is ignored: "120x" gives
      // 120.
      columns = std::stoi(*env);
    } catch (...) {
      columns = 0;
    }
    if (columns > 0) return columns;
  }
  return kDefaultColumns;
}

}  // namespace

OutputMode ChooseOutputMode(bool json, bool plain) {
  if (json) return OutputMode::kJson;
  if (plain || !platform::StderrIsTerminal()) return OutputMode::kPlain;
  auto term = platform::GetEnvironmentVariable("TERM");
  if (term && *term == "dumb") return OutputMode::kPlain;
  return OutputMode::kTerminal;
}

std::string RateText(double bytesPerSecond) {
  if (bytesPerSecond >= 1024.0 * 1024.0)
    return fmt::format("{:.1f} MB/s", bytesPerSecond / (1024.0 * 1024.0));
  if (bytesPerSecond >= 1024.0) return fmt::format("{:.1f} KB/s", bytesPerSecond / 1024.0);
  return fmt::format("{:.0f} B/s", bytesPerSecond);
}

std::string DurationText(std::uint64_t ms) {
  // Part seconds are cut, not rounded: 59 999 ms gives "0:59", and 3 723 000 ms gives "1:02:03".
  std::uint64_t seconds = ms / 1000;
  if (seconds >= 3600)
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

std::string BarLine(const std::string& phase, std::uint64_t done, std::uint64_t total,
                    std::uint64_t elapsedMs, int columns) {
  // Capped at 1 because filled must not exceed barWidth: the difference below is cast to size_t,
  // and a negative one would ask for a huge string.
  const double fraction =
      total ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0.0;
  const double seconds = static_cast<double>(elapsedMs) / 1000.0;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  std::string left = "--:--";
  // Tested first because total - done is unsigned and would wrap when done is past total. The
  // estimate uses the average rate so far: 50 of 100 bytes after 10 000 ms is 5 B/s, so the other
  // 50 need "0:10". Without a rate the dashes stay.
  if (done >= total) {
    left = "0:00";
  } else if (rate > 0) {
    left =
        DurationText(static_cast<std::uint64_t>(static_cast<double>(total - done) / rate * 1000));
  }
  const std::string percent = fmt::format("{:3.0f}%", fraction * 100.0);
  const std::string times = DurationText(elapsedMs) + " elapsed, " + left + " left";
  const std::string rateText = RateText(rate);
  // Parts in the order they are given up when the line is too long.
  std::string head = phase;
  std::string tail = " " + percent + "  " + times + "  " + rateText;
  // Length of the line with the smallest bar: the phase and its space if there is one, two
  // brackets, the bar and the tail. Each test below measures again after the cut before it, so no
  // more is given up than needed.
  auto width = [&](const std::string& h, const std::string& t) {
    return static_cast<int>(h.size() + (h.empty() ? 0 : 1) + 2 + kSmallestBar + t.size());
  };
  if (width(head, tail) > columns) head.clear();
  if (width(head, tail) > columns) tail = " " + percent + "  " + times;
  if (width(head, tail) > columns) tail = " " + percent;
  // The line fills columns - 1 cells: a character in the last column could wrap the cursor, and a
  // redraw clears just the row the cursor is on. With 80 columns, the phase "Programming" and a
  // 37-character tail, 79 - (11 + 1 + 2 + 37) leaves a bar of 28.
  const int barWidth = std::max(
      1, columns - 1 - static_cast<int>(head.size() + (head.empty() ? 0 : 1) + 2 + tail.size()));
  const int filled = static_cast<int>(fraction * barWidth);
  std::string line = head.empty() ? std::string() : head + " ";
  line += "[" + std::string(static_cast<std::size_t>(filled), '#') +
          std::string(static_cast<std::size_t>(barWidth - filled), '.') + "]" + tail;
  if (static_cast<int>(line.size()) >= columns && columns > 1)
    line.resize(static_cast<std::size_t>(columns - 1));
  return line;
}

std::string PlainText(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') continue;
    // Drops a mark before another character, so "&Finish" gives "Finish". Of "&&" with text after
    // it the first is kept and the second dropped, leaving one; an "&" that ends the text stays.
    if (c == '&' && i + 1 < text.size() && text[i + 1] != '&') continue;
    out += c;
  }
  while (!out.empty() && out.front() == '\n') out.erase(out.begin());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string TerminalText(const std::string& text) {
  std::string out = PlainText(text);
  auto at = out.find(kWindowCancelText);
  if (at != std::string::npos)
    out.replace(at, std::string(kWindowCancelText).size(), kTerminalCancelText);
  return out;
}

ConsoleFrontEnd::ConsoleFrontEnd(ThreadEventQueue& queue, OutputMode mode,
                                 std::function<void(WizardPage)> onPage)
    : queue_(queue),
      mode_(mode),
      onPage_(std::move(onPage)),
      promptTimer_(queue.NewTimerId()),
      startMs_(queue.NowMs()) {}

ConsoleFrontEnd::~ConsoleFrontEnd() = default;

// Takes outputMutex_ itself, and one thread must not lock a std::mutex twice, so callers must not
// hold it. The endl flushes each event at once for a reader on a pipe.
void ConsoleFrontEnd::Json(nlohmann::json event) {
  event["t"] = MsSinceStart();
  std::string text = JsonText(event);
  std::lock_guard<std::mutex> lock(outputMutex_);
  std::cout << text << std::endl;
}

std::string ConsoleFrontEnd::ButtonCaption(WizardButton button) const {
  return button == kCancelButton ? cancelCaption_ : finishCaption_;
}

void ConsoleFrontEnd::SetButtonCaption(WizardButton button, const std::string& caption) {
  (button == kCancelButton ? cancelCaption_ : finishCaption_) = caption;
}

void ConsoleFrontEnd::SetTitle(const std::string& title) {
  // The bar shows the percentage already; JSON consumers may want the wizard's own title.
  if (titles_ && mode_ == OutputMode::kJson) Json({{"event", "title"}, {"text", title}});
}

void ConsoleFrontEnd::ShowMessage(const std::string& text) {
  failure_ = PlainText(text);
  queue_.Quit();
}

QuestionAnswer ConsoleFrontEnd::AskRetryCancel(const std::string& text, const std::string& detail) {
  // The command line does not retry by itself: the failure ends the command.
  failure_ = PlainText(text);
  if (!detail.empty()) failure_ += " (" + detail + ")";
  return QuestionAnswer::kCancel;
}

void ConsoleFrontEnd::ShowPage(WizardPage page, const std::string&) {
  // Any page change ends the repeated prompt. The flags are set before onPage_ runs, so Finished
  // is up to date if the command asks there.
  queue_.StopTimer(promptTimer_);
  if (page == WizardPage::kProgramming) titles_ = true;
  if (page == WizardPage::kFinished) finished_ = true;
  onPage_(page);
}

void ConsoleFrontEnd::Close() {
  queue_.StopTimer(promptTimer_);
  queue_.Quit();
}

void ConsoleFrontEnd::SetProgressRange(std::uint32_t maximum) {
  maximum_ = maximum;
  position_ = 0;
  // Elapsed time and rate count from here, not from the start of the command. The decile of -1 set
  // below matches no percentage, so plain mode also prints a line for 0%.
  startMs_ = queue_.NowMs();
  lastDrawMs_ = 0;
  lastPlainDecile_ = -1;
}

void ConsoleFrontEnd::SetProgressPosition(std::uint32_t position) {
  position_ = position;
  if (maximum_ == 0) return;  // the page resets the bar before any range is known
  // Widened first because position * 100 passes 32 bits above 42 949 672 bytes. The division cuts:
  // 1500 of 4000 gives 37.
  unsigned percent = static_cast<unsigned>(std::uint64_t{position} * 100 / maximum_);
  switch (mode_) {
    case OutputMode::kJson:
      Json({{"event", "progress"}, {"done", position}, {"total", maximum_}, {"percent", percent}});
      break;
    case OutputMode::kPlain: {
      // One line per step of ten: 37% is decile 3, and nothing more is printed until 40%. A jump
      // over several deciles gives a single line.
      int decile = static_cast<int>(percent / 10);
      if (decile != lastPlainDecile_) {
        lastPlainDecile_ = decile;
        Line(fmt::format("progress: {}% ({} of {} bytes, {} elapsed)", percent, position, maximum_,
                         DurationText(queue_.NowMs() - startMs_)));
      }
      break;
    }
    case OutputMode::kTerminal:
      // The last position is forced, or the redraw limit could leave the bar short of 100%.
      DrawBar(position == maximum_);
      break;
  }
}

void ConsoleFrontEnd::SetStatusText(const std::string& text) {
  if (mode_ == OutputMode::kJson)
    Json({{"event", "status"}, {"text", PlainText(text)}});
  else
    Line(PlainText(text));
}

void ConsoleFrontEnd::OpenNotice(const std::string& title, const std::string& text) {
  if (mode_ == OutputMode::kJson)
    Json({{"event", "notice"}, {"open", true}, {"title", title}, {"text", TerminalText(text)}});
  else
    Line(title + ": " + TerminalText(text));
}

void ConsoleFrontEnd::CloseNotice() {
  if (mode_ == OutputMode::kJson) Json({{"event", "notice"}, {"open", false}});
}

void ConsoleFrontEnd::SetPromptText(const std::string& text) {
  prompt_ = text;
  ShowPrompt();
  // Repeated while the page waits, so that a user who looked away sees what it waits for.
  queue_.StartTimer(promptTimer_, kPromptRepeatMs, [this] { ShowPrompt(); });
}

void ConsoleFrontEnd::ShowPrompt() {
  std::string text = prompt_;
  if (!portName_.empty()) text += " (waiting for the boot loader on " + portName_ + ")";
  if (mode_ == OutputMode::kJson) {
    nlohmann::json j = {{"event", "prompt"}, {"text", prompt_}};
    if (!portName_.empty()) j["port"] = portName_;
    Json(j);
  } else {
    Line(text);
  }
}

void ConsoleFrontEnd::SetFinishedText(const std::string& text) {
  if (mode_ == OutputMode::kJson)
    Json({{"event", "finished"}, {"text", PlainText(text)}});
  else
    Line(PlainText(text));
}

void ConsoleFrontEnd::EmitLog(std::string_view text) {
  std::vector<std::string> lines;
  {
    // Text may arrive in pieces, so a tail without a line break waits in pendingLog_ for the next
    // call. In JSON mode the lines are just collected here and sent after the lock is released,
    // since Json locks outputMutex_ itself.
    std::lock_guard<std::mutex> lock(outputMutex_);
    pendingLog_.append(text);
    std::size_t end;
    while ((end = pendingLog_.find('\n')) != std::string::npos) {
      std::string line = pendingLog_.substr(0, end);
      pendingLog_.erase(0, end + 1);
      // A step of a serial stage ("\tWriting Flash (0x10100000) ... ") names the bar's phase.
      if (line.size() > 1 && line[0] == '\t' && line[1] != '\t') {
        // Cuts the tab and everything from " ... " on, so the example becomes "Writing Flash
        // (0x10100000)". Lines that start with two tabs are not steps, and an empty step keeps the
        // former phase.
        std::string step = line.substr(1);
        auto dots = step.find(" ... ");
        if (dots != std::string::npos) step.resize(dots);
        if (!step.empty()) phase_ = step;
      }
      if (mode_ == OutputMode::kJson) {
        lines.push_back(line);
      } else {
        LineLocked(line);
      }
    }
  }
  for (const std::string& line : lines) Json({{"event", "log"}, {"text", line}});
}

void ConsoleFrontEnd::EmitResult(const Outcome& outcome) {
  if (maximum_ > 0 && mode_ != OutputMode::kJson) {
    // ClearBar ends the bar's row and leaves the bar on screen as a record, where Line alone would
    // wipe it.
    ClearBar();
    const std::uint64_t elapsed = queue_.NowMs() - startMs_;
    if (position_ >= maximum_)
      Line(fmt::format("{} bytes written in {}", position_, DurationText(elapsed)));
    else
      Line(fmt::format("{} of {} bytes written in {}", position_, maximum_, DurationText(elapsed)));
  }
  if (mode_ == OutputMode::kJson) {
    nlohmann::json j = ResultEvent(outcome.ok(), outcome.code(), outcome.message);
    j.erase("t");
    Json(j);
    if (!outcome.ok()) {
      std::lock_guard<std::mutex> lock(outputMutex_);
      std::cerr << "tovrel-cli: " << outcome.message << '\n';
    }
    return;
  }
  ClearBar();
  if (outcome.ok()) {
    Line(outcome.message);
  } else {
    std::lock_guard<std::mutex> lock(outputMutex_);
    std::cerr << "tovrel-cli: " << outcome.message << '\n';
  }
}

void ConsoleFrontEnd::EmitNote(const std::string& text) { Line(text); }

void ConsoleFrontEnd::EmitWarning(const std::string& text) {
  if (mode_ == OutputMode::kJson) Json({{"event", "log"}, {"level", "warning"}, {"text", text}});
  Line("tovrel-cli: warning: " + text);
}

void ConsoleFrontEnd::EmitPlan(const std::string& summary, const nlohmann::json& steps) {
  if (mode_ == OutputMode::kJson)
    Json({{"event", "plan"}, {"text", summary}, {"steps", steps}});
  else
    Line(summary);
}

void ConsoleFrontEnd::EmitContact(const std::string& target, int attempt, int tries) {
  if (mode_ == OutputMode::kJson) {
    Json({{"event", "contact"}, {"address", target}, {"attempt", attempt}, {"tries", tries}});
    return;
  }
  if (tries > 0)
    Line(fmt::format("contacting {}, attempt {} of {}", target, attempt, tries));
  else
    Line(fmt::format("contacting {}, attempt {} (until Ctrl-C)", target, attempt));
}

void ConsoleFrontEnd::Line(const std::string& text) {
  std::lock_guard<std::mutex> lock(outputMutex_);
  LineLocked(text);
}

// Needs outputMutex_ held. The carriage return and the erase sequence remove the bar; empty text
// does no more than that.
void ConsoleFrontEnd::LineLocked(const std::string& text) {
  if (barShown_) {
    std::cerr << "\r\033[K";
    barShown_ = false;
  }
  if (!text.empty()) std::cerr << text << '\n';
}

void ConsoleFrontEnd::ClearBar() {
  std::lock_guard<std::mutex> lock(outputMutex_);
  if (barShown_) {
    std::cerr << '\n';
    barShown_ = false;
  }
}

void ConsoleFrontEnd::DrawBar(bool force) {
  std::uint64_t now = queue_.NowMs();
  // A skipped draw loses nothing, since position_ keeps the newest value for the next one.
  if (!force && now - lastDrawMs_ < kBarRedrawMs) return;
  lastDrawMs_ = now;
  const int columns = Columns();
  std::lock_guard<std::mutex> lock(outputMutex_);
  std::cerr << "\r\033[K" << BarLine(phase_, position_, maximum_, now - startMs_, columns)
            << std::flush;
  barShown_ = true;
}

}  // namespace tovrel::cli
