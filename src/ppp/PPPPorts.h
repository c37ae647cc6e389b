#pragma once
// The numbers by which the PPP link names its serial ports. "COMn" keeps its number n (COM1 to
// COM31, as ComPortNumber gives them); a device path (/dev/ttyUSB0, /dev/serial/by-id/...,
// a pseudo-terminal) gets a number of its own above those, the same one for the life of the
// process. Any other text has no number, COM32 included.

#include <string>

namespace tovrel {

// The first number given to a device path; the numbers below it belong to the COM names.
inline constexpr int kFirstDevicePathNumber = 33;

// The number of `name`, 0 when it has none. Safe from any thread.
int PPPPortNumber(const std::string& name);
// The port name behind `number` ("COM3", or the device path), empty for a number that names
// no port.
std::string PPPPortName(int number);

}  // namespace tovrel
