#pragma once
// What the serial drivers open their ports through and keep their time by: the system's ports
// and clock, or a test's in-memory line and manual clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/SerialPort.h"
#include "platform/Status.h"

namespace tovrel {

// Milliseconds and waits for the serial drivers and the loader protocols above them.
class SerialClock {
 public:
  virtual ~SerialClock() = default;
  // Milliseconds on a monotonic clock with an arbitrary origin; never goes back.
  virtual std::uint64_t NowMs() = 0;
  // Returns once `ms` milliseconds of this clock have passed.
  virtual void SleepMs(unsigned ms) = 0;
};

// The process's monotonic clock and real sleeps; one for the whole process, any thread.
SerialClock& SystemSerialClock();

// Opens `portName` for this process alone, raw, as platform::OpenSerialPort does.
using SerialPortOpener =
    std::function<Result<std::unique_ptr<platform::SerialPort>>(const std::string& portName)>;

// The system's ports and clock unless a caller gives others. `clock` is not owned and must
// outlive every driver that was given it.
struct SerialEnv {
  SerialPortOpener open = platform::OpenSerialPort;
  SerialClock* clock = &SystemSerialClock();
};

}  // namespace tovrel
