#pragma once
// The serial ports present, for the port lists of the front-ends, and the numbers of the
// Windows-style port names that settings files hold.

#include <string>
#include <vector>

namespace tovrel {

// The ports present: "COMn" for each /dev/ttyS(n-1) with a port behind it, then the USB and
// ACM serial devices and their /dev/serial/by-id names, found from the system's device list
// without opening any port (a port in use by another program is listed). Then
// `configuredPort`, when it is not empty, not yet listed, and its device exists. The system's
// part is cached for the life of the process once it holds at least one name; an empty result
// is looked up again on the next call. Returns a copy; safe from any thread.
std::vector<std::string> ListComPorts(const std::string& configuredPort = std::string());

// 1 to 31 for the names "COM1" to "COM31" (exact, case-sensitive), 0 for any other text.
int ComPortNumber(const std::string& name);

// Empty, or a warning to show before a serial update on `portName` starts: a program runs that
// probes serial ports with commands of its own (ModemManager), with the udev rule, written out
// for this port's device, that makes it leave the port alone.
std::string ComPortWarning(const std::string& portName);

}  // namespace tovrel
