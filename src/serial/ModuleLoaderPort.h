#pragma once
// The serial driver of the radio module's loader: reads that never block, so that the protocol
// above waits with deadlines of its own, and rate changes by selection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/SerialPort.h"
#include "platform/Status.h"
#include "serial/SerialEnv.h"

namespace tovrel {

// One thread at a time. Never open together with a BootLoaderPort on the same device.
class ModuleLoaderPort {
 public:
  // Bits of the flow-control flags.
  static constexpr unsigned kFlowDsrDtr = 1;
  static constexpr unsigned kFlowCtsRts = 2;
  static constexpr unsigned kFlowXonXoff = 4;
  // The rate of a fresh port, in bit/s.
  static constexpr unsigned kInitialRate = 19200;

  // Opens ports through `env` and keeps its deadlines on its clock.
  explicit ModuleLoaderPort(SerialEnv env = {}) : env_(std::move(env)) {}
  ~ModuleLoaderPort() { Close(); }
  ModuleLoaderPort(const ModuleLoaderPort&) = delete;
  ModuleLoaderPort& operator=(const ModuleLoaderPort&) = delete;

  // Opens `portName` for this program alone and configures it at the stored rate (19200 at
  // first). A name of two characters or fewer fails without touching the system. The port
  // counts as open only when the configuration succeeded.
  Status Open(const std::string& portName);
  // Records `rate` (bit/s) and applies it with 8 data bits, no parity, one stop bit, raw, and
  // the handshakes of the flow flags (DTR and RTS on where not used for one); then discards
  // pending input (written bytes still go out). False when the port is closed or refuses the
  // settings.
  bool Configure(unsigned rate);
  // Drops DTR, discards pending data both ways and closes; nothing when not open. The stored
  // rate returns to kInitialRate.
  void Close();
  bool IsOpen() const { return open_; }
  // True after the system reported the port broken; reads and writes then fail at once.
  bool Failed() const { return failed_; }

  // Takes up to `max` of the bytes already received, without waiting; 0 when none.
  int Read(std::uint8_t* buffer, std::size_t max);
  // Writes all `count` bytes, waiting for room; true when all went out.
  bool Write(const std::uint8_t* bytes, std::size_t count);
  bool WriteByte(std::uint8_t byte) { return Write(&byte, 1); }
  // Waits up to `ms` milliseconds for one byte; true when one arrived (a byte already queued
  // is returned at once).
  bool ReadByteWithin(unsigned ms, std::uint8_t& byte);
  // Discards pending input (when open). FlushOutput waits until every written byte is sent.
  void PurgeInput();
  void FlushOutput();
  // FlushOutput, PurgeInput, then Configure with 9600 for selection 0, 38400 for 2, 115200
  // for 3 and 19200 for any other selection.
  bool SetRate(unsigned selection);

  unsigned Rate() const { return rate_; }
  // The handshakes that the next Configure applies (kFlow* bits); 0 at first.
  void SetFlowFlags(unsigned flags) { flowFlags_ = flags; }

  // The clock of the port's deadlines, for the protocol above it.
  SerialClock& Clock() const { return *env_.clock; }

 private:
  SerialEnv env_;
  std::unique_ptr<platform::SerialPort> port_;
  bool open_ = false;
  bool failed_ = false;
  unsigned rate_ = kInitialRate;
  unsigned flowFlags_ = 0;
};

// The rate in bit/s that ModuleLoaderPort::SetRate uses for `selection`.
unsigned ModuleRateOfSelection(unsigned selection);

}  // namespace tovrel
