/*
 * Plays a modem at the far end of a serial line within the caller's thread; time is nowNs_, which
 * AdvanceTo alone moves. What the PC writes goes through FromPc into toModem_, stamped with the
 * time it is due. Step hands the due bytes to the modem model, runs its timers and passes its
 * output to ToPc, which queues it in toPc_ until the port's Read takes it. The queues, the clock
 * and the trace belong to the line and not to the port, so they outlive a port that is closed.
 */
#include "SimulatedLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace tovrel::test {

// Refers to the line without owning it, so the line must outlive the port. The constructor and
// destructor set and clear open_, which is what makes Env() refuse a second port meanwhile.
class SimulatedLine::Port final : public platform::SerialPort {
 public:
  Port(SimulatedLine& line, std::string name) : line_(line), name_(std::move(name)) {
    line_.open_ = true;
  }
  ~Port() override { line_.open_ = false; }

  const std::string& DevicePath() const override { return name_; }
  Status Configure(const platform::SerialLineSettings& settings) override {
    line_.pcRate_ = settings.bitsPerSecond;
    return Status::Ok();
  }
  // Waits by moving the clock from event to event. With a timeout of 50 at 10 ms and a byte due at
  // 30 ms, the first pass finds nothing, the clock jumps to 30 ms and the second pass returns 1.
  int Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override {
    if (capacity == 0) return 0;
    const std::uint64_t deadline =
        timeoutMs < 0 ? std::numeric_limits<std::uint64_t>::max()
                      : line_.nowNs_ + static_cast<std::uint64_t>(timeoutMs) * kNsPerMs;
    for (;;) {
      line_.AdvanceTo(line_.nowNs_);
      if (std::size_t n = line_.TakeArrived(buffer, capacity); n > 0) return static_cast<int>(n);
      // Tested after TakeArrived, so a byte due exactly at the deadline is still returned.
      if (line_.nowNs_ >= deadline) return 0;
      std::optional<std::uint64_t> next = line_.NextEventNs();
      if (!next && timeoutMs < 0) return -1;  // nothing can ever come: a wait without end
      line_.AdvanceTo(next ? std::min(*next, deadline) : deadline);
    }
  }
  int QueuedInput() override {
    line_.AdvanceTo(line_.nowNs_);
    return static_cast<int>(line_.Arrived());
  }
  // Accepts all bytes at once. Pacing shows in their due times, not in time spent here, so the
  // clock stands still.
  int Write(const std::uint8_t* bytes, std::size_t length, int) override {
    line_.FromPc(bytes, length);
    return static_cast<int>(length);
  }
  Status Drain() override { return Status::Ok(); }
  Status DiscardInput() override {
    line_.AdvanceTo(line_.nowNs_);
    // Drops what has arrived; bytes still on their way turn up later.
    while (!line_.toPc_.empty() && line_.toPc_.front().first <= line_.nowNs_) {
      line_.toPc_.pop_front();
    }
    return Status::Ok();
  }
  Status DiscardOutput() override { return Status::Ok(); }
  Status SetDtr(bool) override { return Status::Ok(); }
  bool RequestLowLatency() override { return false; }

 private:
  SimulatedLine& line_;
  std::string name_;
};

SimulatedLine::SimulatedLine(sim::SerialModemConfig config, std::uint64_t latencyMs, bool paced)
    : latencyNs_(latencyMs * kNsPerMs),
      paced_(paced),
      modem_(std::move(config), [this](const std::string& line) {
        log_.push_back({ModemMs(), line});
      }) {
  // Started in the body, when the members declared after modem_ are initialised too: the log
  // callback reads the clock.
  modem_.Start(ModemMs());
}

SerialEnv SimulatedLine::Env() {
  SerialEnv env;
  env.open = [this](const std::string& name) -> Result<std::unique_ptr<platform::SerialPort>> {
    if (open_) return Status::Error("cannot open " + name + ": already open");
    return std::unique_ptr<platform::SerialPort>(std::make_unique<Port>(*this, name));
  };
  env.clock = this;
  return env;
}

// Empties both directions first, so that nothing sent before the reset reaches either end after
// it. The trace, the log and the fault stay.
void SimulatedLine::PressReset() {
  toModem_.clear();
  toPc_.clear();
  lineToModem_.Clear(nowNs_);
  lineToPc_.Clear(nowNs_);
  modem_.PressReset(ModemMs());
}

void SimulatedLine::SetLineErrors(double percent, std::uint64_t seed) {
  auto in = std::make_shared<sim::SerialLineNoise>(percent, seed);
  // The second seed differs so that the two directions do not flip the same bits, yet it follows
  // from the first and the run stays repeatable. Copies of the fault share both noise objects.
  auto out = std::make_shared<sim::SerialLineNoise>(percent, seed ^ 0x9E3779B97F4A7C15ull);
  fault_ = [in, out](bool toModem, std::vector<std::uint8_t>& bytes) {
    (toModem ? *in : *out).Apply(bytes.data(), bytes.size());
  };
}

std::vector<SimulatedLine::Chunk> SimulatedLine::PcWrites() const {
  std::vector<Chunk> writes;
  std::copy_if(trace_.begin(), trace_.end(), std::back_inserter(writes),
               [](const Chunk& c) { return c.fromPc; });
  return writes;
}

std::optional<std::uint64_t> SimulatedLine::ModemDeadlineNs() const {
  std::optional<std::uint64_t> ms = modem_.NextDeadlineMs();
  if (!ms) return std::nullopt;
  return *ms * kNsPerMs;
}

std::optional<std::uint64_t> SimulatedLine::NextEventNs() const {
  // What is due by now has happened (or is a timer that did nothing).
  std::optional<std::uint64_t> next = ModemDeadlineNs();
  // A time that is not after nowNs_ would leave Read looping without the clock moving.
  if (next && *next <= nowNs_) next.reset();
  for (const InFlight* queue : {&toModem_, &toPc_}) {
    if (queue->empty() || queue->front().first <= nowNs_) continue;
    const std::uint64_t due = queue->front().first;
    next = next ? std::min(*next, due) : due;
  }
  return next;
}

void SimulatedLine::SendToPc(std::vector<std::uint8_t> bytes) {
  sim::LineOutput out(bytes.begin(), bytes.end());
  // The fault is set aside while these bytes are queued, so they arrive as given, though with the
  // usual pace and latency.
  const Fault fault = std::exchange(fault_, nullptr);
  ToPc(out);
  fault_ = fault;
}

// Events due exactly at targetNs still run, so a call with nowNs_ settles all that is due now.
void SimulatedLine::AdvanceTo(std::uint64_t targetNs) {
  // A modem timer that is due but does nothing when it runs is not run again in this advance.
  std::optional<std::uint64_t> idleTimer;
  // A timer that stays due after it did something would spin here; none of the models does
  // that, and this bound turns such a fault into a failed test instead of a hang.
  for (int steps = 0;; ++steps) {
    if (steps > 1'000'000) {
      ADD_FAILURE() << "the simulated line does not settle at " << NowMs() << " ms";
      break;
    }
    std::optional<std::uint64_t> timer = ModemDeadlineNs();
    if (timer == idleTimer) timer.reset();
    std::optional<std::uint64_t> next = timer;
    if (!toModem_.empty()) {
      next = next ? std::min(*next, toModem_.front().first) : toModem_.front().first;
    }
    if (!next || *next > targetNs) break;
    if (*next > nowNs_) nowNs_ = *next;
    const std::size_t before = toPc_.size();
    const bool delivering = !toModem_.empty() && toModem_.front().first <= nowNs_;
    Step();
    // Idle means no byte delivered, no output queued and the same deadline as before. A deadline
    // that changes is taken up again.
    if (!delivering && toPc_.size() == before && ModemDeadlineNs() == timer) idleTimer = timer;
  }
  nowNs_ = std::max(nowNs_, targetNs);
}

// Received bytes go in before the timers run, so a byte that arrives at the moment a timeout falls
// due is seen first.
void SimulatedLine::Step() {
  std::vector<std::uint8_t> due;
  while (!toModem_.empty() && toModem_.front().first <= nowNs_) {
    due.push_back(toModem_.front().second);
    toModem_.pop_front();
  }
  sim::LineOutput out;
  if (!due.empty()) {
    if (fault_) fault_(true, due);
    modem_.Receive(due.data(), due.size(), ModemMs(), out);
  }
  modem_.Poll(ModemMs(), out);
  ToPc(out);
}

// Unpaced and with a latency of 5 ms, a write at 20 ms has all its bytes due at 25 ms. The closing
// AdvanceTo lets the modem react before Write returns when the latency is zero.
void SimulatedLine::FromPc(const std::uint8_t* bytes, std::size_t length) {
  if (length == 0) return;
  trace_.push_back({NowMs(), true, {bytes, bytes + length}, pcRate_});
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t carried = paced_ ? lineToModem_.Put(nowNs_, pcRate_) : nowNs_;
    toModem_.emplace_back(carried + latencyNs_, bytes[i]);
  }
  AdvanceTo(nowNs_);
}

void SimulatedLine::ToPc(sim::LineOutput& out) {
  if (out.empty()) return;
  trace_.push_back({NowMs(), false, out, pcRate_});
  if (fault_) fault_(false, out);
  for (std::uint8_t b : out) {
    const std::uint64_t carried = paced_ ? lineToPc_.Put(nowNs_, pcRate_) : nowNs_;
    toPc_.emplace_back(carried + latencyNs_, b);
  }
  out.clear();
}

std::size_t SimulatedLine::TakeArrived(std::uint8_t* buffer, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && !toPc_.empty() && toPc_.front().first <= nowNs_) {
    buffer[n++] = toPc_.front().second;
    toPc_.pop_front();
  }
  return n;
}

std::size_t SimulatedLine::Arrived() const {
  return static_cast<std::size_t>(std::count_if(
      toPc_.begin(), toPc_.end(), [this](const auto& b) { return b.first <= nowNs_; }));
}

}  // namespace tovrel::test
