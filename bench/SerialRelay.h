#pragma once
// The paced serial line of the serial benchmarks: a relay between two line ends that carries
// every byte in ten bit-times at the line rate that end A's client has set, hands it over a
// fixed latency after its slot ends (a USB adapter's latency timer, say), and takes bytes from
// a sender only as fast as the line carries them, so that a sender that runs ahead waits on
// its own port as it would at a real UART. It records when each byte was taken and handed
// over, for the frame model.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Pty.h"
#include "platform/SerialPort.h"

namespace tovrel::bench {

// One end of the relay.
class LineEnd {
 public:
  virtual ~LineEnd() = default;
  // Bytes that came from this end's program within `timeoutMs`; 0 on time-out, -1 on failure.
  virtual int Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) = 0;
  // Hands bytes to this end's program; false when the end is broken.
  virtual bool Write(const std::uint8_t* bytes, std::size_t length) = 0;
  // The line rate that this end's program set, 0 when it cannot be told.
  virtual unsigned Rate() = 0;
};

// A pseudo-terminal made by the relay; its program opens `link`.
std::unique_ptr<LineEnd> MakePtyEnd(const std::string& link);
// A serial device that another program serves (the simulated modem's link), opened here.
std::unique_ptr<LineEnd> MakePortEnd(const std::string& device);

struct LineByte {
  std::uint64_t takenNs;   // when the relay read it from the sender
  std::uint64_t handedNs;  // when it was due at the receiver (slot end plus latency)
  unsigned rate;           // the line rate it went at
  std::uint8_t value;
  bool fromA;
};

class SerialRelay {
 public:
  // Starts carrying between `a` and `b` with `latencyMs` one way, at `fixedRate` bit/s; 0:
  // at the rate that a's program sets (19200 until it sets one).
  SerialRelay(std::unique_ptr<LineEnd> a, std::unique_ptr<LineEnd> b, unsigned latencyMs,
              unsigned fixedRate);
  // Stops and joins.
  ~SerialRelay();
  // Every byte carried so far, in the order the relay took them.
  std::vector<LineByte> Trace();
  unsigned latencyMs() const { return latencyMs_; }
  // Whether a write to an end failed (the run's figure is then not to be trusted).
  bool WriteFailed() const { return writeFailed_.load(); }

 private:
  void Carry(LineEnd& from, LineEnd& to, bool fromA);
  unsigned Rate();

  std::unique_ptr<LineEnd> a_, b_;
  unsigned latencyMs_;
  unsigned fixedRate_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> writeFailed_{false};
  std::mutex mutex_;
  std::vector<LineByte> trace_;
  std::thread ab_, ba_;
};

// Nanoseconds on the relay's clock.
std::uint64_t RelayNowNs();

}  // namespace tovrel::bench
