// `tovrel-modem-sim --serial PATH`: the modem's serial side on a pseudo-terminal.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Files.h"
#include "platform/Pty.h"
#include "platform/Signals.h"
#include "sim/SerialLineNoise.h"
#include "sim/SerialModemModel.h"
#include "sim/SerialSimOptions.h"
#include "sim/Simulators.h"

namespace tovrel::sim {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitViolation = 3;

constexpr unsigned kDefaultRate = 19200;
constexpr std::uint64_t kPaceSliceUs = 2000;          // bytes sent together when pacing
constexpr std::uint64_t kIdleWakeUs = 50000;          // signals are noticed this soon
constexpr std::uint64_t kViolationGraceUs = 2000000;  // for the failure reply to be read

std::uint64_t NowUs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Runs the modem model on the pseudo-terminal until a signal, --once or a line failure.
class SerialSimRunner {
 public:
  explicit SerialSimRunner(SerialSimOptions options)
      : options_(std::move(options)),
        startUs_(NowUs()),
        seed_(options_.seed ? *options_.seed : std::random_device{}()),
        noiseIn_(options_.lineErrorPercent, seed_),
        noiseOut_(options_.lineErrorPercent, seed_ ^ 0x9E3779B97F4A7C15ull),
        model_(
            options_.modem, [this](const std::string& line) { Log(line); },
            [this](SerialModemModel::ResetKind kind) { OnReset(kind); }) {
    // Each loader's acknowledgement goes out before its command runs, not after a long verify.
    auto acknowledged = [this](LineOutput& out) {
      if (&out == &out_) Send(NowUs());
    };
    model_.bootLoader().SetAcknowledgedHook(acknowledged);
    model_.brisken().SetAcknowledgedHook(acknowledged);
  }

  int Run();

 private:
  void Log(const std::string& line) const {
    const double seconds = static_cast<double>(NowUs() - startUs_) / 1e6;
    fmt::print(stderr, "[{:9.3f}] {}\n", seconds, line);
  }
  std::uint64_t NowMs() const { return NowUs() / 1000; }
  std::uint64_t ByteUs() {
    const unsigned rate = pty_->ClientBaudRate();
    return 10'000'000ull / (rate != 0 ? rate : kDefaultRate);
  }
  void OnReset(SerialModemModel::ResetKind kind);
  void WriteDump(const std::string& name, const std::vector<std::uint8_t>& bytes);
  void Deliver(std::uint64_t nowUs);
  void Send(std::uint64_t nowUs);
  void Take(std::uint8_t* bytes, std::size_t count, std::uint64_t nowUs);
  void LogSummary() const;

  SerialSimOptions options_;
  std::uint64_t startUs_;
  std::uint64_t seed_;
  SerialLineNoise noiseIn_;
  SerialLineNoise noiseOut_;
  SerialModemModel model_;
  std::unique_ptr<platform::PseudoTerminal> pty_;

  std::atomic<bool> stop_{false};
  std::atomic<int> resetPresses_{0};

  std::deque<std::pair<std::uint64_t, std::uint8_t>> inbox_;  // due time (µs), byte
  std::uint64_t inFreeUs_ = 0;  // when the last paced byte from the client has arrived
  std::deque<std::uint8_t> outbox_;
  std::uint64_t outFreeUs_ = 0;  // when the line can carry the next paced byte to the client
  LineOutput out_;
  bool writeFailed_ = false;
  bool finished_ = false;  // --once: a reset followed a programmed image
};

void SerialSimRunner::WriteDump(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const std::string path = (std::filesystem::path(options_.dumpDir) / name).string();
  const Status written = platform::ReplaceFileAtomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0644);
  if (written.ok()) {
    Log(fmt::format("dump: {} ({} bytes)", path, bytes.size()));
  } else {
    Log(fmt::format("dump: cannot write {}: {}", path, written.message()));
  }
}

void SerialSimRunner::OnReset(SerialModemModel::ResetKind kind) {
  if (!options_.dumpDir.empty()) {
    if (model_.bootLoader().ApplicationStream()) {
      WriteDump("application.bin", model_.bootLoader().ApplicationImage());
    }
    WriteDump("nvram.bin", model_.bootLoader().memory().nvram());
    if (kind == SerialModemModel::ResetKind::kModule) {
      WriteDump("module.bin", model_.brisken().FlashImage());
    }
  }
  if (options_.once && model_.ProgrammedImage()) finished_ = true;
}

void SerialSimRunner::Take(std::uint8_t* bytes, std::size_t count, std::uint64_t nowUs) {
  noiseIn_.Apply(bytes, count);
  if (!options_.pace) {
    model_.Receive(bytes, count, nowUs / 1000, out_);
    return;
  }
  const std::uint64_t byteUs = ByteUs();
  for (std::size_t i = 0; i < count; ++i) {
    inFreeUs_ = std::max(inFreeUs_, nowUs) + byteUs;
    inbox_.emplace_back(inFreeUs_, bytes[i]);
  }
}

void SerialSimRunner::Deliver(std::uint64_t nowUs) {
  std::vector<std::uint8_t> due;
  while (!inbox_.empty() && inbox_.front().first <= nowUs) {
    due.push_back(inbox_.front().second);
    inbox_.pop_front();
  }
  if (!due.empty()) model_.Receive(due.data(), due.size(), nowUs / 1000, out_);
}

void SerialSimRunner::Send(std::uint64_t nowUs) {
  if (!out_.empty()) {
    noiseOut_.Apply(out_.data(), out_.size());
    outbox_.insert(outbox_.end(), out_.begin(), out_.end());
    out_.clear();
  }
  if (outbox_.empty()) return;
  std::size_t count = outbox_.size();
  if (options_.pace) {
    if (nowUs < outFreeUs_) return;
    const std::uint64_t byteUs = ByteUs();
    count = std::min<std::size_t>(count, std::max<std::uint64_t>(1, kPaceSliceUs / byteUs));
    outFreeUs_ = std::max(outFreeUs_, nowUs) + count * byteUs;
    model_.NoteLineActivity(outFreeUs_ / 1000);
  } else {
    model_.NoteLineActivity(nowUs / 1000);
  }
  const std::vector<std::uint8_t> slice(outbox_.begin(),
                                        outbox_.begin() + static_cast<std::ptrdiff_t>(count));
  outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(count));
  const Status written = pty_->Write(slice.data(), slice.size());
  if (!written.ok() && !writeFailed_) {
    writeFailed_ = true;
    Log("line: cannot write to the client: " + written.message() + " (bytes dropped)");
  } else if (written.ok()) {
    writeFailed_ = false;
  }
}

void SerialSimRunner::LogSummary() const {
  const auto& b = model_.bootLoader().counters();
  const auto& m = model_.brisken().counters();
  Log(
      fmt::format("line: the boot loader refused {} frames with N, dropped {}, resent {} replies "
                  "and answered {} repeated commands again; the module loader refused {} frames "
                  "and resent {} replies",
                  b.naksSent, b.framesAbandoned, b.repliesResent, b.repeatsAnswered, m.badFrames,
                  m.repliesResent));
  if (noiseIn_.enabled()) {
    Log(fmt::format("line errors: {} bytes from the client and {} to it corrupted (seed {})",
                    noiseIn_.corrupted(), noiseOut_.corrupted(), seed_));
  }
}

int SerialSimRunner::Run() {
  if (!options_.dumpDir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options_.dumpDir, error);
    if (error) {
      Log(fmt::format("cannot make the dump folder {}: {}", options_.dumpDir, error.message()));
      return kExitFailure;
    }
  }
  auto pty = platform::OpenPseudoTerminal(options_.linkPath);
  if (!pty.ok()) {
    Log("cannot make the serial line: " + pty.message());
    return kExitFailure;
  }
  pty_ = std::move(pty.value());

  auto watcher = platform::WatchSignals(
      {platform::Signal::kInterrupt, platform::Signal::kTerminate, platform::Signal::kUser1},
      [this](platform::Signal s) {
        if (s == platform::Signal::kUser1) {
          resetPresses_.fetch_add(1);
        } else {
          stop_.store(true);
        }
      });
  if (!watcher.ok()) {
    Log("cannot watch signals: " + watcher.message());
    return kExitFailure;
  }

  Log(fmt::format("serial line at {}", pty_->ClientPath()));
  if (options_.lineErrorPercent > 0) {
    Log(fmt::format("line errors: {}% of the bytes, both ways (seed {})", options_.lineErrorPercent,
                    seed_));
  }
  if (options_.pace) Log("pacing bytes at the client's line rate");
  model_.Start(NowMs());

  if (!options_.readyFile.empty()) {
    const Status ready =
        platform::ReplaceFileAtomically(options_.readyFile, pty_->ClientPath() + "\n", 0644);
    if (!ready.ok()) {
      Log(fmt::format("cannot write the ready file {}: {}", options_.readyFile, ready.message()));
      return kExitFailure;
    }
  }

  std::uint8_t buffer[4096];
  std::uint64_t violationExitUs = 0;
  int status = kExitOk;
  while (!stop_.load()) {
    std::uint64_t nowUs = NowUs();
    for (int presses = resetPresses_.exchange(0); presses > 0; --presses) {
      inbox_.clear();
      outbox_.clear();
      model_.PressReset(nowUs / 1000);
    }
    Deliver(nowUs);
    model_.Poll(nowUs / 1000, out_);
    Send(nowUs);

    if (finished_) {
      Log("--once: an image was programmed and the modem was reset; done");
      break;
    }
    if (options_.once && model_.violations() > 0) {
      if (violationExitUs == 0) violationExitUs = nowUs + kViolationGraceUs;
      if ((model_.Quiet() && outbox_.empty()) || nowUs >= violationExitUs) {
        Log("--once: ending after a protocol violation: " + model_.lastViolation());
        status = kExitViolation;
        break;
      }
    }

    std::uint64_t wakeUs = nowUs + kIdleWakeUs;
    if (auto deadline = model_.NextDeadlineMs()) wakeUs = std::min(wakeUs, *deadline * 1000);
    if (!inbox_.empty()) wakeUs = std::min(wakeUs, inbox_.front().first);
    if (!outbox_.empty()) wakeUs = std::min(wakeUs, std::max(outFreeUs_, nowUs));
    nowUs = NowUs();
    const int timeoutMs = wakeUs > nowUs ? static_cast<int>((wakeUs - nowUs + 999) / 1000) : 0;
    const int count = pty_->Read(buffer, sizeof buffer, timeoutMs);
    if (count < 0) {
      Log("line: cannot read from the pseudo-terminal; ending");
      status = kExitFailure;
      break;
    }
    if (count > 0) Take(buffer, static_cast<std::size_t>(count), NowUs());
  }
  LogSummary();
  Log("ending; the link is removed");
  pty_.reset();
  return status;
}

}  // namespace

int RunSerialSimulator(int argc, char** argv) {
  SerialSimCommandLine commandLine = ParseSerialSimOptions(argc, argv);
  if (!commandLine.options) {
    std::fputs(commandLine.text.c_str(), commandLine.exitStatus == 0 ? stdout : stderr);
    return commandLine.exitStatus;
  }
  SerialSimRunner runner(std::move(*commandLine.options));
  return runner.Run();
}

}  // namespace tovrel::sim
