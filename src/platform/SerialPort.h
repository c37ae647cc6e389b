#pragma once
// Serial ports: opening one for this program alone, line settings, reads and writes that wait
// with deadlines, purges and flushes; the serial devices present; advice about programs that
// disturb a port.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Status.h"

namespace tovrel::platform {

enum class SerialParity { kNone, kOdd, kEven };

// The line as the loaders need it. Every field is applied; input and output are always raw
// (no echo, no line editing, no character translation, modem status lines ignored).
struct SerialLineSettings {
  unsigned bitsPerSecond = 19200;  // one of the standard rates (1200 .. 115200 and above)
  unsigned dataBits = 8;           // 5 to 8
  SerialParity parity = SerialParity::kNone;
  unsigned stopBits = 1;    // 1 or 2
  bool rtsCtsFlow = false;  // hardware handshake on RTS/CTS (RTS then follows it)
  bool dtrDsrFlow = false;  // DSR/DTR handshake; systems without one leave DTR on
  bool xonXoff = false;     // software flow control both ways, XON 0x11, XOFF 0x13
  bool dtr = true;          // the DTR level when it is not used for a handshake
  bool rts = true;          // the RTS level when it is not used for a handshake
};

// An open serial port, held exclusively by this process. One thread at a time.
class SerialPort {
 public:
  // Gives up the exclusive hold and closes the device.
  virtual ~SerialPort() = default;
  // The device that was opened ("/dev/ttyS0" for "COM1").
  virtual const std::string& DevicePath() const = 0;
  // Applies `settings`. Modem lines that the device does not have (a pseudo-terminal) are
  // skipped without failing.
  virtual Status Configure(const SerialLineSettings& settings) = 0;
  // Waits up to `timeoutMs` (< 0: without limit, 0: not at all) until a byte can be read, then
  // reads up to `capacity` bytes. The count read, 0 on time-out, -1 on failure.
  virtual int Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) = 0;
  // The number of received bytes waiting to be read, -1 on failure.
  virtual int QueuedInput() = 0;
  // Writes `length` bytes, waiting up to `timeoutMs` in all (< 0: without limit) for room in
  // the driver's buffer. The count written (less than `length` on time-out), -1 on failure.
  virtual int Write(const std::uint8_t* bytes, std::size_t length, int timeoutMs) = 0;
  // Waits until every written byte has been sent.
  virtual Status Drain() = 0;
  // Discards received bytes not yet read, and written bytes not yet sent (on a
  // pseudo-terminal, whose writes are sent at once, nothing).
  virtual Status DiscardInput() = 0;
  virtual Status DiscardOutput() = 0;
  // Sets the DTR line; accepted and ignored by a device without modem lines.
  virtual Status SetDtr(bool on) = 0;
  // Asks the driver to pass on each received byte at once instead of collecting them first
  // (a USB adapter's latency timer, 16 ms by default, then drops to its least). The setting
  // the port had is restored when it is closed. False when the device has no such setting or
  // refuses it (a pseudo-terminal); the port then works as it was.
  virtual bool RequestLowLatency() = 0;
};

// Opens `portName` for reading and writing, for this process alone: no other program can open
// it while it is held (and a port that another program holds is refused). "COMn" names
// /dev/ttyS(n-1); any other name is a device path (/dev/ttyUSB0, /dev/serial/by-id/..., a
// pseudo-terminal). The device is not configured beyond raw mode with the current rate.
// A failure says why in plain words: no such device, the group whose members may use it when
// this user is not one of them, the program that holds it when the system can tell.
Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& portName);

// The device path behind `portName` ("COM3" -> "/dev/ttyS2"; a path stays as it is).
std::string SerialDevicePath(const std::string& portName);

// Whether the device behind `portName` exists (without opening it).
bool SerialPortExists(const std::string& portName);

// Where ListSerialDevices looks; tests point both at a folder of their own.
struct SerialDeviceRoots {
  std::string sys = "/sys";
  std::string dev = "/dev";
};

// The serial ports present, from the system's device list and without opening any of them
// (opening can disturb what is attached, and a port in use is still listed): "COMn" for each
// ttyS(n-1) that has a port behind it, in number order; then the ttyUSB*, ttyACM* and
// serial/by-id/* devices, as paths under `roots.dev`.
std::vector<std::string> ListSerialDevices(const SerialDeviceRoots& roots = {});

// A serial port present, as `ports` shows it.
struct SerialPortInfo {
  std::string name;                 // "COM1" for /dev/ttyS0, else the device path
  std::string device;               // the device node ("/dev/ttyUSB0")
  std::string byId;                 // its stable /dev/serial/by-id/ name, empty when there is none
  bool usb = false;                 // behind a USB device; then, where the device reports them:
  std::string vendorId, productId;  // four lower-case hex digits each
  std::string manufacturer, product, serialNumber;
};

// The serial ports present, in the order of ListSerialDevices: each tty that has hardware
// behind it (a ttyS only when a UART was found) and whose device node exists, with the USB
// device above it and its by-id link. With the default roots the system's device manager
// (libudev) is asked; other roots (a test's fake tree) are read as sysfs and /dev files.
std::vector<SerialPortInfo> ListSerialPortInfo(const SerialDeviceRoots& roots = {});

// Empty, or a warning for the user when a program runs that is known to probe serial ports
// of its own accord (ModemManager), with the steps that make it leave `portName` alone.
// Nothing for a device that such a program never probes (a pseudo-terminal).
std::string SerialPortWarning(const std::string& portName);

// The advice part of SerialPortWarning for the tty `kernelName` ("ttyUSB0"): a udev rule
// that sets ID_MM_DEVICE_IGNORE, matching the USB `vendorId` and `productId` when given (four
// hex digits each), else the kernel name; and how to load it.
std::string ModemManagerAdvice(const std::string& kernelName, const std::string& vendorId,
                               const std::string& productId);

}  // namespace tovrel::platform
