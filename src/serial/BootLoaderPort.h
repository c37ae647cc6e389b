#pragma once
// The serial driver of the modem's boot loader: blocking reads of one byte with a short
// time-out, writes with a time-out, purges and rate changes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/SerialPort.h"
#include "platform/Status.h"
#include "serial/SerialEnv.h"

namespace tovrel {

// One thread at a time. Open at most one instance at a time (the port is held exclusively).
class BootLoaderPort {
 public:
  // How long ReadByte waits for a byte: 10 ms for the byte plus 200 ms.
  static constexpr int kReadTimeoutMs = 210;
  // The pause between the purge and the new rate in SetRate.
  static constexpr unsigned kRateChangePauseMs = 500;

  // Opens ports through `env` and keeps its pauses and time-outs on its clock.
  explicit BootLoaderPort(SerialEnv env = {}) : env_(std::move(env)) {}
  ~BootLoaderPort() { Close(); }
  BootLoaderPort(const BootLoaderPort&) = delete;
  BootLoaderPort& operator=(const BootLoaderPort&) = delete;

  // Opens `portName` ("COM1" or a device path) for this program alone at the rate of
  // `rateIndex` (see RateTable.h), 8 data bits, no parity, one stop bit, DTR and RTS on, no
  // flow control, raw; then discards whatever was pending in both directions. The failure says
  // why in plain words. An open port is closed first.
  Status Open(const std::string& portName, unsigned rateIndex);
  void Close();
  bool IsOpen() const { return port_ != nullptr; }
  // True after the system reported the port broken (unplugged, peer gone); reads then fail at
  // once instead of waiting, and callers give up instead of retrying.
  bool Failed() const { return failed_; }

  // Waits until every written byte has been sent, then discards pending input.
  void PurgeInput();
  // Discards the bytes received and not yet read; written bytes still go out.
  void DiscardInput();
  // PurgeInput, a pause of kRateChangePauseMs, then the rate of `rateIndex`; the other line
  // settings stay. False for an index outside the table or a rate the port refuses.
  bool SetRate(unsigned rateIndex);

  // Reads one byte, waiting up to kReadTimeoutMs; true only when a byte arrived.
  bool ReadByte(std::uint8_t& byte);
  // Write all `count` bytes within 10 ms per byte plus 200 ms; true when all were written.
  bool WriteByte(std::uint8_t byte);
  bool Write(const std::uint8_t* bytes, std::size_t count);

  // The clock of the port's waits, for the protocol above it.
  SerialClock& Clock() const { return *env_.clock; }

 private:
  SerialEnv env_;
  std::unique_ptr<platform::SerialPort> port_;
  platform::SerialLineSettings line_;
  bool failed_ = false;
};

}  // namespace tovrel
