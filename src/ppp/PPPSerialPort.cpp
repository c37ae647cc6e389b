/*
 * Opens a platform serial port and moves bytes through it, with a buffer on the input side. Open
 * drops the earlier port and keeps the new one only once it is configured and emptied, so a
 * failure at any step leaves none open. A read or write error sets lineLost_, and from then on
 * both directions refuse until the next Open; a time-out or a short write does not set it.
 */
#include "ppp/PPPSerialPort.h"

#include "platform/Clock.h"
#include "ppp/PPPPorts.h"

namespace tovrel {
namespace {

// How long a write may take beyond the time of its bytes on the line.
constexpr int kWriteSlackMs = 1000;

// 14400 is absent although Dial can ask for it: Open then sets rateRefused_, and the dial goes on
// with its next rate.
bool SupportedRate(int baud) {
  switch (baud) {
    case 1200:
    case 2400:
    case 4800:
    case 9600:
    case 19200:
    case 38400:
    case 57600:
    case 115200:
    case 230400:
    case 460800:
    case 921600:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool PPPSerialPort::Open(int port, int baud, char parity, int dataBits, int stopBits) {
  Close();
  portNumber_ = port;
  baud_ = baud;
  lastError_.clear();
  rateRefused_ = false;
  lineLost_ = false;
  inputAt_ = inputEnd_ = 0;
  std::string name = PPPPortName(port);
  if (name.empty()) {
    lastError_ = "no serial port has the number " + std::to_string(port);
    return false;
  }
  if (!SupportedRate(baud)) {
    lastError_ = "the serial port cannot be set to " + std::to_string(baud) + " bit/s";
    rateRefused_ = true;
    return false;
  }
  platform::SerialLineSettings line;
  line.bitsPerSecond = static_cast<unsigned>(baud);
  line.dataBits = static_cast<unsigned>(dataBits);
  line.stopBits = static_cast<unsigned>(stopBits);
  line.parity = parity == 'O'   ? platform::SerialParity::kOdd
                : parity == 'E' ? platform::SerialParity::kEven
                                : platform::SerialParity::kNone;
  line.dtr = true;
  line.rts = true;
  auto opened = platform::OpenSerialPort(name);
  if (!opened) {
    lastError_ = opened.message();
    return false;
  }
  std::unique_ptr<platform::SerialPort> serial = std::move(*opened);
  if (Status st = serial->Configure(line); !st) {
    lastError_ = st.message();
    return false;
  }
  // The pause comes before the discards, so bytes that arrive while the line settles are thrown
  // away too.
  platform::SleepMs(kSettlePauseMs);
  if (Status st = serial->DiscardOutput(); !st) {
    lastError_ = st.message();
    return false;
  }
  if (Status st = serial->DiscardInput(); !st) {
    lastError_ = st.message();
    return false;
  }
  port_ = std::move(serial);
  return true;
}

// The closing pause is spent only when a port was open, so a first Open is not delayed by it.
bool PPPSerialPort::Close() {
  if (!port_) return false;
  port_.reset();
  inputAt_ = inputEnd_ = 0;
  platform::SleepMs(kClosePauseMs);
  return true;
}

// A timeout of 0 or less fails even when bytes are buffered, which lets a caller's expired
// deadline end its loop.
bool PPPSerialPort::ReadByte(int timeoutMs, std::uint8_t& byte) {
  if (!port_ || timeoutMs <= 0 || lineLost_) return false;
  if (inputAt_ == inputEnd_) {
    int n = port_->Read(input_, sizeof input_, timeoutMs);
    if (n < 0) lineLost_ = true;
    if (n <= 0) return false;
    inputAt_ = 0;
    inputEnd_ = static_cast<std::size_t>(n);
  }
  byte = input_[inputAt_++];
  return true;
}

bool PPPSerialPort::Write(const std::uint8_t* bytes, std::size_t count) {
  if (!port_ || lineLost_) return false;
  if (count == 0) return true;
  // Ten bits a byte on the line, and slack for the driver.
  long long lineMs = baud_ > 0 ? static_cast<long long>(count) * 10000 / baud_ : 0;
  int n = port_->Write(bytes, count, static_cast<int>(lineMs) + kWriteSlackMs);
  if (n < 0) lineLost_ = true;
  return n >= 0 && static_cast<std::size_t>(n) == count;
}

}  // namespace tovrel
