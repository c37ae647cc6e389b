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
#include <thread>
#include <utility>

#include "platform/Files.h"
#include "platform/Pty.h"
#include "platform/Signals.h"
#include "sim/SerialLineNoise.h"
#include "sim/SerialLinePace.h"
#include "sim/SerialModemModel.h"
#include "sim/SerialSimOptions.h"
#include "sim/Simulators.h"

namespace tovrel::sim {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitViolation = 3;

// Stands in when the pseudo-terminal reports a rate of 0.
constexpr unsigned kDefaultRate = 19200;
constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr std::uint64_t kIdleWakeNs = 50 * kNsPerMs;          // signals are noticed this soon
constexpr std::uint64_t kViolationGraceNs = 2000 * kNsPerMs;  // for the failure reply to be read

using Clock = std::chrono::steady_clock;

std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// Runs the modem model on the pseudo-terminal until a signal, --once or a line failure.
class SerialSimRunner {
 public:
  // The initializers depend on the order of the members: the noise models need seed_, and the
  // model's log callback needs startNs_. The callbacks capture this, so the runner must stay where
  // it was built.
  explicit SerialSimRunner(SerialSimOptions options)
      : options_(std::move(options)),
        startNs_(NowNs()),
        seed_(options_.seed ? *options_.seed : std::random_device{}()),
        noiseIn_(options_.lineErrorPercent, seed_),
        noiseOut_(options_.lineErrorPercent, seed_ ^ 0x9E3779B97F4A7C15ull),
        model_(
            options_.modem, [this](const std::string& line) { Log(line); },
            [this](SerialModemModel::ResetKind kind) { OnReset(kind); }) {
    // Each loader's acknowledgement goes out before its command runs, not after a long verify.
    auto acknowledged = [this](LineOutput& out) {
      // Only the runner's own buffer is sent from here. Send empties it in the middle of the
      // model's call, so whatever the model appends later leaves with a later Send.
      if (&out == &out_) Send(NowNs());
    };
    model_.bootLoader().SetAcknowledgedHook(acknowledged);
    model_.brisken().SetAcknowledgedHook(acknowledged);
  }

  int Run();

 private:
  void Log(const std::string& line) const {
    const double seconds = static_cast<double>(NowNs() - startNs_) / 1e9;
    fmt::print(stderr, "[{:9.3f}] {}\n", seconds, line);
  }
  std::uint64_t NowMs() const { return NowNs() / kNsPerMs; }
  unsigned LineRate() {
    // Asked again for each batch of bytes, so a rate the client changes applies to bytes scheduled
    // from then on; those already queued keep their times.
    const unsigned rate = pty_->ClientBaudRate();
    return rate != 0 ? rate : kDefaultRate;
  }
  void OnReset(SerialModemModel::ResetKind kind);
  void WriteDump(const std::string& name, const std::vector<std::uint8_t>& bytes);
  void Deliver(std::uint64_t nowNs);
  void Send(std::uint64_t nowNs);
  void Take(std::uint8_t* bytes, std::size_t count, std::uint64_t nowNs);
  // Waits for bytes from the client until `wakeNs` at the latest; the count read, -1 when
  // the line failed.
  int WaitAndRead(std::uint8_t* buffer, std::size_t capacity, std::uint64_t wakeNs);
  void LogSummary() const;

  SerialSimOptions options_;
  std::uint64_t startNs_;
  std::uint64_t seed_;
  SerialLineNoise noiseIn_;
  SerialLineNoise noiseOut_;
  SerialModemModel model_;
  // Empty until Run has opened it. LineRate and Send use it unchecked, so the model must not get
  // bytes or polls before that.
  std::unique_ptr<platform::PseudoTerminal> pty_;

  // Both atomics are written by the signal callback and read by the loop in Run. Presses are
  // counted, not flagged, so two presses between rounds make two resets.
  std::atomic<bool> stop_{false};
  std::atomic<int> resetPresses_{0};

  // Paced bytes on the line, with the time (ns) at which each has been carried.
  std::deque<std::pair<std::uint64_t, std::uint8_t>> inbox_;  // from the client
  SerialLinePace inLine_;
  std::deque<std::pair<std::uint64_t, std::uint8_t>> outbox_;  // to the client
  SerialLinePace outLine_;
  // What the model has produced but Send has not yet corrupted and scheduled.
  LineOutput out_;
  // Keeps a run of failed writes to one log line; the next successful write arms the message
  // again.
  bool writeFailed_ = false;
  bool finished_ = false;  // --once: a reset followed a programmed image
};

// The file is replaced atomically, so a reader finds the old dump or the whole new one. A failure
// is logged and the simulation goes on.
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
  // Only a mark: the model is still inside its reset here. The loop checks it after its next Send
  // and ends there.
  if (options_.once && model_.ProgrammedImage()) finished_ = true;
}

// Corrupts what the client sent, then passes it on: at once without pacing, else through inbox_,
// from which Deliver hands it over when its time has come.
void SerialSimRunner::Take(std::uint8_t* bytes, std::size_t count, std::uint64_t nowNs) {
  noiseIn_.Apply(bytes, count);
  if (!options_.pace) {
    model_.Receive(bytes, count, nowNs / kNsPerMs, out_);
    return;
  }
  const unsigned rate = LineRate();
  // The bytes of one read share one arrival time, and inLine_ spreads them. On an idle line at
  // 19200 bit/s three bytes fall due 520833, 1041666 and 1562500 ns later.
  for (std::size_t i = 0; i < count; ++i) inbox_.emplace_back(inLine_.Put(nowNs, rate), bytes[i]);
}

void SerialSimRunner::Deliver(std::uint64_t nowNs) {
  std::vector<std::uint8_t> due;
  // The times in the queue never decrease, so the first byte that is not due ends the search.
  while (!inbox_.empty() && inbox_.front().first <= nowNs) {
    due.push_back(inbox_.front().second);
    inbox_.pop_front();
  }
  if (!due.empty()) model_.Receive(due.data(), due.size(), nowNs / kNsPerMs, out_);
}

// Works in two steps: new output is corrupted and given its times, then everything due is written.
// Called from the loop and from the acknowledgement hook.
void SerialSimRunner::Send(std::uint64_t nowNs) {
  if (!out_.empty()) {
    noiseOut_.Apply(out_.data(), out_.size());
    const unsigned rate = LineRate();
    for (std::uint8_t b : out_) {
      // Without pacing a byte is due at once, so it passes through the queue and is written in
      // this same call.
      outbox_.emplace_back(options_.pace ? outLine_.Put(nowNs, rate) : nowNs, b);
    }
    out_.clear();
  }
  // Each byte reaches the client when the line has carried it.
  std::vector<std::uint8_t> slice;
  while (!outbox_.empty() && outbox_.front().first <= nowNs) {
    slice.push_back(outbox_.front().second);
    outbox_.pop_front();
  }
  if (slice.empty()) return;
  model_.NoteLineActivity(nowNs / kNsPerMs);
  const Status written = pty_->Write(slice.data(), slice.size());
  // The bytes have already left outbox_, so a failed write is not repeated.
  if (!written.ok() && !writeFailed_) {
    writeFailed_ = true;
    Log("line: cannot write to the client: " + written.message() + " (bytes dropped)");
  } else if (written.ok()) {
    writeFailed_ = false;
  }
}

// Waits in two stages because the read takes whole milliseconds. With 2.6 ms to go it waits up to
// 2 ms in the read and returns 0 if nothing came; the loop comes round again, and the remaining
// 0.6 ms are slept.
int SerialSimRunner::WaitAndRead(std::uint8_t* buffer, std::size_t capacity, std::uint64_t wakeNs) {
  const std::uint64_t nowNs = NowNs();
  if (wakeNs > nowNs && wakeNs - nowNs >= kNsPerMs) {
    // The wait for the line has whole milliseconds; what is left of the last one is slept
    // on the next round.
    return pty_->Read(buffer, capacity, static_cast<int>((wakeNs - nowNs) / kNsPerMs));
  }
  // Less than a millisecond to go: sleep to the moment itself, then take what has come.
  if (wakeNs > nowNs) {
    std::this_thread::sleep_until(Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(wakeNs))));
  }
  return pty_->Read(buffer, capacity, 0);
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

// Sets everything up before announcing itself: the ready file comes last, so a client that waits
// for it finds the line open, the signals watched and the model started.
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
  std::uint64_t violationExitNs = 0;
  int status = kExitOk;
  while (!stop_.load()) {
    std::uint64_t nowNs = NowNs();
    // The exchange takes the presses so far and leaves later ones for the next round. A reset also
    // drops the bytes still travelling in both directions, and clearing the pace frees the line at
    // once.
    for (int presses = resetPresses_.exchange(0); presses > 0; --presses) {
      inbox_.clear();
      inLine_.Clear(nowNs);
      outbox_.clear();
      outLine_.Clear(nowNs);
      model_.PressReset(nowNs / kNsPerMs);
    }
    // Due bytes go in before Poll looks at the time, so input that has arrived counts before a
    // deadline is judged. Send comes last and takes the output of both.
    Deliver(nowNs);
    model_.Poll(nowNs / kNsPerMs, out_);
    Send(nowNs);

    // Checked before the violations, so a run that reached its programmed reset exits 0 even if a
    // violation occurred on the way.
    if (finished_) {
      Log("--once: an image was programmed and the modem was reset; done");
      break;
    }
    if (options_.once && model_.violations() > 0) {
      // Set once, in the first round that sees a violation, so later violations do not extend the
      // grace time.
      if (violationExitNs == 0) violationExitNs = nowNs + kViolationGraceNs;
      // Ends early when no reply awaits an acknowledgement and no byte is left to send; otherwise
      // the grace time is the limit.
      if ((model_.Quiet() && outbox_.empty()) || nowNs >= violationExitNs) {
        Log("--once: ending after a protocol violation: " + model_.lastViolation());
        status = kExitViolation;
        break;
      }
    }

    // The earliest of four times wins: the idle limit, the model's deadline, and the first byte
    // due in each direction. A paced byte due in 0.5 ms thus beats a deadline in 30 ms. A time
    // already past makes the read return without waiting.
    std::uint64_t wakeNs = nowNs + kIdleWakeNs;
    if (auto deadline = model_.NextDeadlineMs()) wakeNs = std::min(wakeNs, *deadline * kNsPerMs);
    if (!inbox_.empty()) wakeNs = std::min(wakeNs, inbox_.front().first);
    if (!outbox_.empty()) wakeNs = std::min(wakeNs, outbox_.front().first);
    const int count = WaitAndRead(buffer, sizeof buffer, wakeNs);
    if (count < 0) {
      Log("line: cannot read from the pseudo-terminal; ending");
      status = kExitFailure;
      break;
    }
    // The clock is read again because the wait may have lasted up to the idle limit; the round's
    // nowNs would date the bytes too early.
    if (count > 0) Take(buffer, static_cast<std::size_t>(count), NowNs());
  }
  LogSummary();
  Log("ending; the link is removed");
  pty_.reset();
  return status;
}

}  // namespace

int RunSerialSimulator(int argc, char** argv) {
  SerialSimCommandLine commandLine = ParseSerialSimOptions(argc, argv);
  // No options means that the parser has settled the outcome: help and version go to standard
  // output with status 0, errors to standard error.
  if (!commandLine.options) {
    std::fputs(commandLine.text.c_str(), commandLine.exitStatus == 0 ? stdout : stderr);
    return commandLine.exitStatus;
  }
  SerialSimRunner runner(std::move(*commandLine.options));
  return runner.Run();
}

}  // namespace tovrel::sim
