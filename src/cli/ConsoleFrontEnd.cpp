#include "cli/ConsoleFrontEnd.h"

#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/Json.h"
#include "platform/Signals.h"

namespace tovrel::cli {
namespace {

constexpr std::uint64_t kBarRedrawMs = 100;
constexpr int kBarWidth = 30;

void Json(const nlohmann::json& event) { std::cout << JsonText(event) << std::endl; }

}  // namespace

OutputMode DefaultOutputMode(bool json) {
  if (json) return OutputMode::kJson;
  return platform::StderrIsTerminal() ? OutputMode::kTerminal : OutputMode::kPlain;
}

std::string RateText(double bytesPerSecond) {
  if (bytesPerSecond >= 1024.0 * 1024.0)
    return fmt::format("{:.1f} MB/s", bytesPerSecond / (1024.0 * 1024.0));
  if (bytesPerSecond >= 1024.0) return fmt::format("{:.1f} KB/s", bytesPerSecond / 1024.0);
  return fmt::format("{:.0f} B/s", bytesPerSecond);
}

std::string PlainText(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') continue;
    if (c == '&' && i + 1 < text.size() && text[i + 1] != '&') continue;
    out += c;
  }
  while (!out.empty() && out.front() == '\n') out.erase(out.begin());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

ConsoleFrontEnd::ConsoleFrontEnd(ThreadEventQueue& queue, OutputMode mode,
                                 std::function<void(WizardPage)> onPage)
    : queue_(queue), mode_(mode), onPage_(std::move(onPage)) {}

std::string ConsoleFrontEnd::ButtonCaption(WizardButton button) const {
  return button == kCancelButton ? cancelCaption_ : finishCaption_;
}

void ConsoleFrontEnd::SetButtonCaption(WizardButton button, const std::string& caption) {
  (button == kCancelButton ? cancelCaption_ : finishCaption_) = caption;
}

void ConsoleFrontEnd::SetTitle(const std::string& title) {
  // The bar shows the percentage already; JSON consumers may want the wizard's own title.
  if (mode_ == OutputMode::kJson) Json({{"event", "title"}, {"text", title}});
}

QuestionAnswer ConsoleFrontEnd::AskRetryCancel(const std::string& text, const std::string& detail) {
  // The command line does not retry by itself: the failure ends the command.
  failure_ = PlainText(text);
  if (!detail.empty()) failure_ += " (" + detail + ")";
  return QuestionAnswer::kCancel;
}

void ConsoleFrontEnd::GoTo(WizardPage page) {
  flow_.GoTo(page);
  if (page == WizardPage::kFinished) finished_ = true;
  onPage_(page);
}

void ConsoleFrontEnd::GoBack() {
  flow_.GoBack();
  onPage_(flow_.Current());
}

void ConsoleFrontEnd::Close() { queue_.Quit(); }

void ConsoleFrontEnd::SetProgressRange(std::uint32_t maximum) {
  maximum_ = maximum;
  position_ = 0;
  startMs_ = queue_.NowMs();
  lastDrawMs_ = 0;
  lastPlainDecile_ = -1;
}

void ConsoleFrontEnd::SetProgressPosition(std::uint32_t position) {
  position_ = position;
  if (maximum_ == 0) return;  // the page resets the bar before any range is known
  unsigned percent = maximum_ ? static_cast<unsigned>(std::uint64_t{position} * 100 / maximum_) : 0;
  switch (mode_) {
    case OutputMode::kJson:
      Json({{"event", "progress"}, {"done", position}, {"total", maximum_}, {"percent", percent}});
      break;
    case OutputMode::kPlain: {
      int decile = static_cast<int>(percent / 10);
      if (decile != lastPlainDecile_) {
        lastPlainDecile_ = decile;
        Line(fmt::format("progress: {}% ({} of {} bytes)", percent, position, maximum_));
      }
      break;
    }
    case OutputMode::kTerminal:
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
    Json({{"event", "notice"}, {"open", true}, {"title", title}, {"text", PlainText(text)}});
  else
    Line(title + ": " + PlainText(text) + " (Ctrl-C cancels)");
}

void ConsoleFrontEnd::CloseNotice() {
  if (mode_ == OutputMode::kJson) Json({{"event", "notice"}, {"open", false}});
}

void ConsoleFrontEnd::SetPromptText(const std::string& text) {
  if (mode_ == OutputMode::kJson)
    Json({{"event", "prompt"}, {"text", text}});
  else
    Line(text);
}

void ConsoleFrontEnd::SetFinishedText(const std::string& text) {
  if (mode_ == OutputMode::kJson)
    Json({{"event", "finished"}, {"text", PlainText(text)}});
  else
    Line(PlainText(text));
}

void ConsoleFrontEnd::EmitLog(std::string_view text) {
  std::lock_guard<std::mutex> lock(outputMutex_);
  pendingLog_.append(text);
  std::size_t end;
  while ((end = pendingLog_.find('\n')) != std::string::npos) {
    std::string line = pendingLog_.substr(0, end);
    pendingLog_.erase(0, end + 1);
    if (mode_ == OutputMode::kJson) {
      Json({{"event", "log"}, {"text", line}});
    } else {
      if (barShown_) {
        std::cerr << "\r\033[K";
        barShown_ = false;
      }
      std::cerr << line << '\n';
    }
  }
}

void ConsoleFrontEnd::EmitResult(bool ok, const std::string& message) {
  if (mode_ == OutputMode::kJson) {
    nlohmann::json j = {{"event", "result"}, {"ok", ok}};
    if (!ok) j["message"] = message;
    Json(j);
    if (!ok) std::cerr << "tovrel-cli: " << message << '\n';
    return;
  }
  ClearBar();
  if (ok)
    Line(message);
  else
    std::cerr << "tovrel-cli: " << message << '\n';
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

void ConsoleFrontEnd::Line(const std::string& text) {
  std::lock_guard<std::mutex> lock(outputMutex_);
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
  if (!force && now - lastDrawMs_ < kBarRedrawMs) return;
  lastDrawMs_ = now;
  double fraction = maximum_ ? static_cast<double>(position_) / maximum_ : 0.0;
  int filled = static_cast<int>(fraction * kBarWidth);
  double seconds = static_cast<double>(now - startMs_) / 1000.0;
  double rate = seconds > 0 ? position_ / seconds : 0.0;
  std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                    std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "]";
  std::lock_guard<std::mutex> lock(outputMutex_);
  std::cerr << fmt::format("\r\033[K{} {:3.0f}%  {}  {}", bar, fraction * 100.0, RateText(rate),
                           fmt::format("{} of {} bytes", position_, maximum_))
            << std::flush;
  barShown_ = true;
}

}  // namespace tovrel::cli
