// `tovrel-modem-sim --ppp PATH`: the modem's AT command interpreter and PPP peer on a
// pseudo-terminal, with the over-the-air update service behind the peer.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <tuple>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Pty.h"
#include "platform/Signals.h"
#include "sim/OtaDump.h"
#include "sim/PppModem.h"
#include "sim/PppSimOptions.h"
#include "sim/Simulators.h"

namespace tovrel::sim {
namespace {

// 2 is not among these: ParsePppSimOptions gives it for a bad command line.
constexpr int kExitOk = 0;
constexpr int kExitViolation = 1;
constexpr int kExitFailure = 3;

constexpr unsigned kDefaultRate = 115200;
constexpr std::uint64_t kPaceSliceUs = 2000;  // bytes sent together when pacing
constexpr std::uint64_t kIdleWakeUs = 50000;  // signals are noticed this soon
// When pacing: the bytes the line holds on their way (a UART's buffers). Beyond them the
// modem reads no more, so that the client's writes wait as on a real line.
constexpr std::size_t kLineBufferBytes = 4096;
// When pacing: bytes from the client are handed on at most this often, and read from the
// pseudo-terminal only when this much room is free, so that the modem does not spin on single
// bytes.
constexpr std::uint64_t kDeliverEveryUs = 1000;
constexpr std::size_t kReadRoomBytes = 1024;
// With --once: how long after the commit the client has to end PPP before the modem ends.
constexpr std::uint64_t kHangUpWaitUs = 10000000;

// Microseconds on the steady clock, so setting the system time does not disturb pacing. The modem
// counts in milliseconds of the same clock, hence the conversions by 1000.
std::uint64_t NowUs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Joins the modem to the pseudo-terminal in one loop. Client bytes reach the modem through Take,
// directly or, when pacing, by way of inbox_ and Deliver. The modem puts its answers in out_, and
// Send moves them through outbox_ to the client.
class PppSimRunner {
 public:
  explicit PppSimRunner(PppSimOptions options)
      : options_(std::move(options)),
        startUs_(NowUs()),
        modem_(options_.modem, [this](const std::string& line) { Log(line); }) {}

  int Run();

 private:
  void Log(const std::string& line) const {
    const double seconds = static_cast<double>(NowUs() - startUs_) / 1e6;
    fmt::print(stderr, "[{:9.3f}] {}\n", seconds, line);
  }
  // Never returns 0, so the pacing code can divide by it. Needs pty_, which Run opens first.
  unsigned Rate() {
    const unsigned rate = pty_->ClientBaudRate();
    return rate != 0 ? rate : kDefaultRate;
  }
  void Take(const std::uint8_t* bytes, std::size_t count, std::uint64_t nowUs);
  void Deliver(std::uint64_t nowUs);
  void Send(std::uint64_t nowUs);
  bool Dump();
  void LogSummary() const;

  PppSimOptions options_;
  // Declared before modem_ so that it is already set if the modem logs while being constructed.
  std::uint64_t startUs_;
  PppModem modem_;
  std::unique_ptr<platform::PseudoTerminal> pty_;
  // Set by the signal watcher's callback and read by the loop, hence atomic.
  std::atomic<bool> stop_{false};

  // The rate is kept with each byte, so a byte still queued when the client changes its rate is
  // delivered with the one noted when it was read.
  std::deque<std::tuple<std::uint64_t, std::uint8_t, unsigned>> inbox_;  // due (µs), byte, rate
  // When the line will have carried the last byte queued in inbox_.
  std::uint64_t inFreeUs_ = 0;
  std::deque<std::uint8_t> outbox_;
  // When the line will have carried the last slice sent; Send waits until then.
  std::uint64_t outFreeUs_ = 0;
  LineOutput out_;
  bool writeFailed_ = false;
};

void PppSimRunner::Take(const std::uint8_t* bytes, std::size_t count, std::uint64_t nowUs) {
  // The modem gets the rate as reported, even 0; the fallback in Rate() serves only the timing.
  const unsigned rate = pty_->ClientBaudRate();
  if (!options_.pace) {
    modem_.Receive(bytes, count, rate, nowUs / 1000, out_);
    return;
  }
  const std::uint64_t byteUs = 10'000'000ull / Rate();
  for (std::size_t i = 0; i < count; ++i) {
    // Bytes follow one another on the line, and idle time earns no credit. At 9600 bit/s a byte
    // takes 1041 µs, so three bytes read at time 0 on an idle line fall due at 1041, 2082 and
    // 3123.
    inFreeUs_ = std::max(inFreeUs_, nowUs) + byteUs;
    inbox_.emplace_back(inFreeUs_, bytes[i], rate);
  }
}

void PppSimRunner::Deliver(std::uint64_t nowUs) {
  // Due times never decrease along the queue, so looking at the front is enough. A change of rate
  // ends a batch and the outer loop starts the next.
  while (!inbox_.empty() && std::get<0>(inbox_.front()) <= nowUs) {
    // Bytes that arrived together at one rate go in together.
    std::vector<std::uint8_t> due;
    const unsigned rate = std::get<2>(inbox_.front());
    while (!inbox_.empty() && std::get<0>(inbox_.front()) <= nowUs &&
           std::get<2>(inbox_.front()) == rate) {
      due.push_back(std::get<1>(inbox_.front()));
      inbox_.pop_front();
    }
    modem_.Receive(due.data(), due.size(), rate, nowUs / 1000, out_);
  }
}

void PppSimRunner::Send(std::uint64_t nowUs) {
  // Done before the pacing check can return, so out_ is empty after every Send and Run need only
  // look at outbox_ for unsent bytes.
  if (!out_.empty()) {
    outbox_.insert(outbox_.end(), out_.begin(), out_.end());
    out_.clear();
  }
  if (outbox_.empty()) return;
  std::size_t count = outbox_.size();
  if (options_.pace) {
    if (nowUs < outFreeUs_) return;
    const std::uint64_t byteUs = 10'000'000ull / Rate();
    // At 115200 bit/s a byte takes 86 µs, so a slice is 23 bytes. At 1200 bit/s it takes 8333 µs
    // and the division gives 0, hence the minimum of one byte.
    count = std::min<std::size_t>(count, std::max<std::uint64_t>(1, kPaceSliceUs / byteUs));
    outFreeUs_ = std::max(outFreeUs_, nowUs) + count * byteUs;
  }
  const std::vector<std::uint8_t> slice(outbox_.begin(),
                                        outbox_.begin() + static_cast<std::ptrdiff_t>(count));
  // Removed before the write, so bytes that cannot be written are dropped, not sent again.
  outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(count));
  const Status written = pty_->Write(slice.data(), slice.size());
  // A run of failed writes is logged once; the next write that succeeds rearms the message.
  if (!written.ok() && !writeFailed_) {
    writeFailed_ = true;
    Log("line: cannot write to the client: " + written.message() + " (bytes dropped)");
  } else if (written.ok()) {
    writeFailed_ = false;
  }
}

bool PppSimRunner::Dump() {
  return DumpCommittedImages(modem_.CommittedImages(), options_.dumpDir,
                             [this](const std::string& line) { Log(line); });
}

void PppSimRunner::LogSummary() const {
  const PppCounters t = modem_.Totals();
  Log(fmt::format(
      "ppp: from the client {} bytes in {} frames ({} bytes of UDP payload); to the client {} "
      "bytes in {} frames ({} bytes of UDP payload); the link came up after {} frames; {} "
      "violation(s)",
      t.bytesIn, t.framesIn, t.udpPayloadIn, t.bytesOut, t.framesOut, t.udpPayloadOut,
      t.framesUntilUp, modem_.Violations()));
  // The same totals again as key=value pairs, for scripts to pick out.
  Log(
      fmt::format("ppp totals: bytes-in={} payload-in={} frames-in={} bytes-out={} payload-out={} "
                  "frames-out={} frames-until-up={} violations={}",
                  t.bytesIn, t.udpPayloadIn, t.framesIn, t.bytesOut, t.udpPayloadOut, t.framesOut,
                  t.framesUntilUp, modem_.Violations()));
}

// Sets up the line and the signal watcher, loops until a signal, a read failure or the --once
// condition, then works out the exit status. In each pass due input and timers go first and Send
// follows, so what they produce can leave in the same pass.
int PppSimRunner::Run() {
  auto pty = platform::OpenPseudoTerminal(options_.linkPath);
  if (!pty.ok()) {
    Log("cannot make the serial line: " + pty.message());
    return kExitFailure;
  }
  pty_ = std::move(pty.value());
  auto watcher =
      platform::WatchSignals({platform::Signal::kInterrupt, platform::Signal::kTerminate},
                             [this](platform::Signal) { stop_.store(true); });
  if (!watcher.ok()) {
    Log("cannot watch signals: " + watcher.message());
    return kExitFailure;
  }
  Log(fmt::format(
      "PPP modem on {}{}; the update service is 10.0.0.1 port 17336", pty_->ClientPath(),
      options_.modem.baud != 0 ? fmt::format(", answering at {} bit/s only", options_.modem.baud)
                               : std::string()));
  if (options_.pace) Log("pacing bytes at the client's line rate");
  // Written only once the device exists and signals are watched, so whoever waits for the file can
  // open the path at once. The atomic replacement keeps a half-written path from being read.
  if (!options_.readyFile.empty()) {
    const Status ready =
        platform::ReplaceFileAtomically(options_.readyFile, pty_->ClientPath() + "\n", 0644);
    if (!ready.ok()) {
      Log(fmt::format("cannot write the ready file {}: {}", options_.readyFile, ready.message()));
      return kExitFailure;
    }
  }

  std::uint8_t buffer[4096];
  unsigned dumped = 0;
  bool dumpFailed = false;
  std::uint64_t committedUs = 0;
  int status = kExitOk;
  while (!stop_.load()) {
    std::uint64_t nowUs = NowUs();
    Deliver(nowUs);
    modem_.Poll(nowUs / 1000, out_);
    Send(nowUs);

    if (modem_.Commits() > dumped) {
      dumped = modem_.Commits();
      // Only the first commit sets the time, so later ones do not extend the --once wait.
      if (committedUs == 0) committedUs = nowUs;
      if (!options_.dumpDir.empty() && !Dump()) dumpFailed = true;
    }
    // Waits for both queues to drain, so that the modem's last answers are handed to the line
    // before the loop ends.
    if (options_.once && committedUs != 0 && outbox_.empty() && inbox_.empty()) {
      if (!modem_.InPppMode()) {
        Log("--once: an update was committed and PPP has ended; done");
        break;
      }
      if (nowUs - committedUs >= kHangUpWaitUs) {
        Log("--once: an update was committed; the client did not end PPP; done");
        break;
      }
    }

    std::uint64_t wakeUs = nowUs + kIdleWakeUs;
    if (auto deadline = modem_.NextDeadlineMs()) wakeUs = std::min(wakeUs, *deadline * 1000);
    if (!inbox_.empty()) {
      // At high rates the next byte is due within microseconds; the 1 ms floor gathers about 11 of
      // them at 115200 bit/s into one pass.
      wakeUs = std::min(wakeUs, std::max(std::get<0>(inbox_.front()), nowUs + kDeliverEveryUs));
    }
    // Matters only when pacing, since otherwise Send has emptied outbox_.
    if (!outbox_.empty()) wakeUs = std::min(wakeUs, std::max(outFreeUs_, nowUs));
    nowUs = NowUs();
    // Rounded up: with 300 µs left the wait is 1 ms, where rounding down would give 0 and spin
    // until the time came.
    const int timeoutMs = wakeUs > nowUs ? static_cast<int>((wakeUs - nowUs + 999) / 1000) : 0;
    std::size_t room = sizeof buffer;
    if (options_.pace)
      room = inbox_.size() < kLineBufferBytes ? kLineBufferBytes - inbox_.size() : 0;
    // When pacing, reading stops once more than 3072 bytes are queued, and the loop sleeps at
    // least 1 ms while Deliver makes room. Without pacing the room is always the whole buffer.
    if (room < (options_.pace ? kReadRoomBytes : 1)) {
      platform::SleepMs(static_cast<unsigned>(std::max(timeoutMs, 1)));
      continue;
    }
    const int count = pty_->Read(buffer, std::min(room, sizeof buffer), timeoutMs);
    if (count < 0) {
      Log("line: cannot read from the pseudo-terminal; ending");
      status = kExitFailure;
      break;
    }
    // The time is taken anew because Read may have waited; an older one would make paced bytes due
    // too early.
    if (count > 0) Take(buffer, static_cast<std::size_t>(count), NowUs());
  }
  if (stop_.load()) Log("stopping on a signal");
  // Gives status 1 even without --once, whereas the violations the modem counted change the status
  // only with it. An earlier failure status is kept.
  if (modem_.InPppMode() && !modem_.EchoesAnswered()) {
    Log("VIOLATION: the client never answered the modem's echo request");
    if (status == kExitOk) status = kExitViolation;
  }
  LogSummary();
  if (options_.once && status == kExitOk) {
    // A violation outranks a failed dump, and neither replaces a status already set.
    if (modem_.Violations() > 0) {
      Log(fmt::format("--once: {} protocol violation(s) seen; the last: {}", modem_.Violations(),
                      modem_.LastViolation()));
      status = kExitViolation;
    } else if (dumpFailed) {
      status = kExitFailure;
    }
  }
  Log("ending; the link is removed");
  // The watcher goes first, as its callback refers to this object.
  watcher.value().reset();
  pty_.reset();
  return status;
}

}  // namespace

int RunPppSimulator(int argc, char** argv) {
  PppSimCommandLine commandLine = ParsePppSimOptions(argc, argv);
  // The options decide, not the status: help and version also come back with status 0 but without
  // options.
  if (!commandLine.options) {
    std::fputs(commandLine.text.c_str(), commandLine.exitStatus == 0 ? stdout : stderr);
    return commandLine.exitStatus;
  }
  PppSimRunner runner(std::move(*commandLine.options));
  return runner.Run();
}

}  // namespace tovrel::sim
