#pragma once
// Test fixture: the simulated modem's serial models (boot loader, then the radio module's
// loader behind the relay applet) at the far end of an in-memory serial line, with a manual
// clock that moves only while the code under test waits on it. The drivers open the line
// through Env(); their reads, pauses and deadlines advance the clock to the next thing that
// can happen (a byte arriving, one of the modem's timers, the end of the wait), so that
// seconds of protocol time pass in microseconds and the same run gives the same bytes at the
// same times. One thread: the code under test's.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serial/SerialEnv.h"
#include "sim/SerialLineNoise.h"
#include "sim/SerialLinePace.h"
#include "sim/SerialModemModel.h"

namespace tovrel::test {

class SimulatedLine final : public SerialClock {
 public:
  // What went over the line, in order: one entry per write of the PC and per burst of the
  // modem, as it was put on the line (before any fault changes it on the way).
  struct Chunk {
    std::uint64_t atMs = 0;
    bool fromPc = false;
    std::vector<std::uint8_t> bytes;
    unsigned pcRate = 0;  // the PC port's rate at the time
  };
  // Changes, drops or adds bytes on their way: `toModem` says the direction.
  using Fault = std::function<void(bool toModem, std::vector<std::uint8_t>& bytes)>;

  // The modem powers on at time 0 (the boot loader announces itself when the configuration
  // says so). Each byte reaches the other end `latencyMs` after it was written; when `paced`,
  // after it has also been carried in ten bit-times at the PC port's rate, one after another.
  explicit SimulatedLine(sim::SerialModemConfig config = {}, std::uint64_t latencyMs = 0,
                         bool paced = false);
  SimulatedLine(const SimulatedLine&) = delete;
  SimulatedLine& operator=(const SimulatedLine&) = delete;

  // Opens this line under any name, one port at a time (a second open while one is held
  // fails, as a port held exclusively does); the clock is this object.
  SerialEnv Env();

  std::uint64_t NowMs() override { return nowNs_ / kNsPerMs; }
  // Runs the line and the modem's timers up to then.
  void SleepMs(unsigned ms) override { AdvanceTo(nowNs_ + ms * kNsPerMs); }

  // The reset button: the boot loader announces itself.
  void PressReset();
  void SetFault(Fault fault) { fault_ = std::move(fault); }
  // Bytes that set out to the PC now, as if the modem had sent them (noise, a stale reply).
  void SendToPc(std::vector<std::uint8_t> bytes);
  // Flips one bit in `percent` % of the bytes each way, the same for the same seed.
  void SetLineErrors(double percent, std::uint64_t seed);

  sim::SerialModemModel& Modem() { return modem_; }
  const std::vector<Chunk>& Trace() const { return trace_; }
  // The PC's writes of the trace.
  std::vector<Chunk> PcWrites() const;
  // The modem's account of what it did, one line each, with the time of each.
  struct LogLine {
    std::uint64_t atMs;
    std::string text;
  };
  const std::vector<LogLine>& ModemLog() const { return log_; }
  unsigned PcRate() const { return pcRate_; }
  bool PortOpen() const { return open_; }

 private:
  class Port;
  static constexpr std::uint64_t kNsPerMs = 1'000'000;
  using InFlight = std::deque<std::pair<std::uint64_t, std::uint8_t>>;  // due (ns), byte

  // Delivers what is due and runs the modem's timers, up to `targetNs`; then the clock reads
  // `targetNs` (it never goes back).
  void AdvanceTo(std::uint64_t targetNs);
  // The next time (ns) at which something happens on the line or in the modem, if any.
  std::optional<std::uint64_t> NextEventNs() const;
  std::optional<std::uint64_t> ModemDeadlineNs() const;
  std::uint64_t ModemMs() const { return nowNs_ / kNsPerMs; }
  void Step();
  void FromPc(const std::uint8_t* bytes, std::size_t length);
  void ToPc(sim::LineOutput& out);
  // Takes up to `capacity` bytes that have reached the PC.
  std::size_t TakeArrived(std::uint8_t* buffer, std::size_t capacity);
  std::size_t Arrived() const;

  std::uint64_t latencyNs_;
  bool paced_;
  std::vector<LogLine> log_;
  sim::SerialModemModel modem_;
  std::uint64_t nowNs_ = 0;
  InFlight toModem_, toPc_;
  sim::SerialLinePace lineToModem_, lineToPc_;
  std::vector<Chunk> trace_;
  Fault fault_;
  bool open_ = false;
  unsigned pcRate_ = 0;
};

}  // namespace tovrel::test
