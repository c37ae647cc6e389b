#pragma once
// The serial port of the PPP link: opened by port number at a line rate, DTR and RTS steadily
// on, no flow control; single bytes read with a time-out; writes of whole buffers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/SerialPort.h"

namespace tovrel {

// One thread at a time (the link's lock serialises its users).
class PPPSerialPort {
 public:
  // The pause after the line settings, before the purge.
  static constexpr unsigned kSettlePauseMs = 200;
  // The pause after closing, before the port may be opened again.
  static constexpr unsigned kClosePauseMs = 100;

  PPPSerialPort() = default;
  ~PPPSerialPort() { Close(); }
  PPPSerialPort(const PPPSerialPort&) = delete;
  PPPSerialPort& operator=(const PPPSerialPort&) = delete;

  // Closes an open port first, records `port` and `baud`, opens the port named by `port` (see
  // PPPPorts.h) for this program alone, applies `baud`, `parity` ('N', 'O' or 'E'), `dataBits`
  // and `stopBits` with DTR and RTS on and no flow control, waits kSettlePauseMs and discards
  // whatever was pending both ways. False on any failure, with LastError() saying why.
  bool Open(int port, int baud, char parity, int dataBits, int stopBits);
  // Closes an open port and waits kClosePauseMs (true); false when none was open.
  bool Close();
  bool IsOpen() const { return port_ != nullptr; }

  // One byte within `timeoutMs`; false at once when the port is closed or `timeoutMs` <= 0,
  // and false when no byte came in time or the read failed (then LineLost()). Bytes that came
  // together are kept and handed out one by one without further reads.
  bool ReadByte(int timeoutMs, std::uint8_t& byte);
  // Writes all `count` bytes; false when the port is closed or they could not all be written
  // (then LineLost() when the write failed rather than ran out of time).
  bool Write(const std::uint8_t* bytes, std::size_t count);
  // A read or write failed since the last Open: the line is dead (end of file, a hang-up, an
  // error of the device), and every later read or write fails at once too.
  bool LineLost() const { return lineLost_; }

  // What the last Open was given (kept when it failed).
  int PortNumber() const { return portNumber_; }
  int Baud() const { return baud_; }
  // Why the last Open failed; empty after a success.
  const std::string& LastError() const { return lastError_; }
  // The last Open failed because the port cannot take the line rate (the rest would work).
  bool RateRefused() const { return rateRefused_; }

 private:
  std::unique_ptr<platform::SerialPort> port_;
  int portNumber_ = 0;
  int baud_ = 0;
  std::string lastError_;
  bool rateRefused_ = false;
  bool lineLost_ = false;
  std::uint8_t input_[512] = {};
  std::size_t inputAt_ = 0;
  std::size_t inputEnd_ = 0;
};

}  // namespace tovrel
