/*
 * Two threads, one per direction, each run a loop that reads a sender, books every byte a slot on
 * the line, queues it with its due time and writes it to the other end once that time has come.
 * Each thread has its own queue and line clock; the trace is shared under the mutex, and the stop
 * and write-failure flags are atomic. One thread reads an end while the other may be writing to
 * it. The relay uses both ends unchecked, so a null from the makers must be caught before it is
 * built.
 */
#include "SerialRelay.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>

#include "sim/SerialLinePace.h"

namespace tovrel::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kNsPerMs = 1'000'000;
// How far ahead of the line a sender's bytes are taken (an adapter's buffer). Past that the
// sender waits on its own port. Not much less: a program that ends right after its last
// write discards what the relay has not yet taken (a pseudo-terminal's drain does not wait
// for the relay).
constexpr std::uint64_t kTakeAheadNs = 200 * kNsPerMs;
// Bounds the wait of one pass, and so how long a stop or a new rate goes unnoticed on a quiet
// line.
constexpr std::uint64_t kIdleWakeNs = 20 * kNsPerMs;

void SleepUntilNs(std::uint64_t ns) {
  std::this_thread::sleep_until(
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns))));
}

class PtyEnd final : public LineEnd {
 public:
  explicit PtyEnd(std::unique_ptr<platform::PseudoTerminal> pty) : pty_(std::move(pty)) {}
  int Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override {
    return pty_->Read(buffer, capacity, timeoutMs);
  }
  bool Write(const std::uint8_t* bytes, std::size_t length) override {
    return pty_->Write(bytes, length).ok();
  }
  unsigned Rate() override { return pty_->ClientBaudRate(); }

 private:
  std::unique_ptr<platform::PseudoTerminal> pty_;
};

class PortEnd final : public LineEnd {
 public:
  explicit PortEnd(std::unique_ptr<platform::SerialPort> port) : port_(std::move(port)) {}
  int Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override {
    return port_->Read(buffer, capacity, timeoutMs);
  }
  // A short write counts as a failure too, since the rest is not sent again.
  bool Write(const std::uint8_t* bytes, std::size_t length) override {
    return port_->Write(bytes, length, -1) == static_cast<int>(length);
  }
  unsigned Rate() override { return 0; }

 private:
  std::unique_ptr<platform::SerialPort> port_;
};

}  // namespace

std::uint64_t RelayNowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

std::unique_ptr<LineEnd> MakePtyEnd(const std::string& link) {
  auto pty = platform::OpenPseudoTerminal(link);
  if (!pty.ok()) return nullptr;
  return std::make_unique<PtyEnd>(std::move(pty.value()));
}

std::unique_ptr<LineEnd> MakePortEnd(const std::string& device) {
  auto port = platform::OpenSerialPort(device);
  if (!port.ok()) return nullptr;
  // Raw at any rate: the relay does the pacing, the modem's end does not look at the rate.
  if (!port.value()->Configure(platform::SerialLineSettings{115200}).ok()) return nullptr;
  return std::make_unique<PortEnd>(std::move(port.value()));
}

SerialRelay::SerialRelay(std::unique_ptr<LineEnd> a, std::unique_ptr<LineEnd> b, unsigned latencyMs,
                         unsigned fixedRate)
    : a_(std::move(a)), b_(std::move(b)), latencyMs_(latencyMs), fixedRate_(fixedRate) {
  // Started in the body, when every member the threads use has been initialised.
  ab_ = std::thread([this] { Carry(*a_, *b_, true); });
  ba_ = std::thread([this] { Carry(*b_, *a_, false); });
}

SerialRelay::~SerialRelay() {
  // Bytes still in flight are dropped. Both joins must come before the ends and the trace are
  // destroyed.
  stop_ = true;
  ab_.join();
  ba_.join();
}

std::vector<LineByte> SerialRelay::Trace() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LineByte> all = trace_;
  // Each thread stamps its batch before taking the lock, so batches can be appended out of time
  // order. Bytes of one batch share a stamp, and the stable sort keeps their sequence.
  std::stable_sort(all.begin(), all.end(),
                   [](const LineByte& x, const LineByte& y) { return x.takenNs < y.takenNs; });
  return all;
}

unsigned SerialRelay::Rate() {
  if (fixedRate_ != 0) return fixedRate_;
  const unsigned rate = a_->Rate();
  return rate != 0 ? rate : 19200;
}

void SerialRelay::Carry(LineEnd& from, LineEnd& to, bool fromA) {
  sim::SerialLinePace line;
  std::deque<std::pair<std::uint64_t, std::uint8_t>> inFlight;  // due time, byte
  const std::uint64_t latencyNs = std::uint64_t{latencyMs_} * kNsPerMs;
  std::uint8_t buffer[512];
  std::vector<std::uint8_t> due;
  while (!stop_.load()) {
    std::uint64_t now = RelayNowNs();
    due.clear();
    while (!inFlight.empty() && inFlight.front().first <= now) {
      due.push_back(inFlight.front().second);
      inFlight.pop_front();
    }
    // A failed write only sets the flag: these bytes are lost and the carrying goes on.
    if (!due.empty() && !to.Write(due.data(), due.size())) writeFailed_ = true;

    std::uint64_t wake = now + kIdleWakeNs;
    if (!inFlight.empty()) wake = std::min(wake, inFlight.front().first);
    const unsigned rate = Rate();
    const std::uint64_t byteNs = sim::SerialLinePace::ByteNs(rate);
    const std::uint64_t horizon = now + kTakeAheadNs;
    // With the line booked 250 ms ahead, there is room again in 50 ms, but the sleep ends earlier
    // if a byte falls due or the idle wake comes.
    if (line.FreeNs() > horizon) {
      // The line is full: the sender waits on its own port.
      SleepUntilNs(std::min(wake, line.FreeNs() - kTakeAheadNs));
      continue;
    }
    // An idle line at 19200 bit/s has room for about 384 bytes in 200 ms; at 115200 the buffer's
    // 512 is the limit. At least 1 keeps the read from asking for nothing.
    const std::size_t room = std::clamp<std::size_t>(
        static_cast<std::size_t>((horizon - std::max(line.FreeNs(), now)) / byteNs), 1,
        sizeof buffer);
    int n;
    // The read's time-out is in whole milliseconds: with 0.6 ms left it would be 0 and the loop
    // would spin, so the rest is slept out and the read only polls.
    if (wake - now >= kNsPerMs) {
      n = from.Read(buffer, room, static_cast<int>((wake - now) / kNsPerMs));
    } else {
      SleepUntilNs(wake);
      n = from.Read(buffer, room, 0);
    }
    if (n <= 0) continue;
    const std::uint64_t taken = RelayNowNs();
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < n; ++i) {
      // The latency is added after the slot, so it delays a byte without taking up line time.
      const std::uint64_t handed = line.Put(taken, rate) + latencyNs;
      inFlight.emplace_back(handed, buffer[i]);
      trace_.push_back({taken, handed, rate, buffer[i], fromA});
    }
  }
}

}  // namespace tovrel::bench
