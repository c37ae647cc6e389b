#pragma once
// The modem's replies in command mode, recognised by how its output ends.

#include <array>
#include <cstdint>

namespace tovrel {

class PPPSerialPort;

enum class ModemReply {
  kNoReply = 0,       // no recognised ending before the deadline (or a read failed)
  kAddressReply = 1,  // a dotted IPv4 address followed by "/" (the reply to the S110 query)
  kConnectReply = 2,  // "CONNECT"
  kOkReply = 3,       // "OK"
};

// The last 32 bytes of the modem's output, tested after each byte.
class ModemReplyWindow {
 public:
  static constexpr std::size_t kSize = 32;
  // Appends `byte` (dropping the oldest) and returns the reply that the output now ends with:
  // "CONNECT", then "OK", then (when `byte` is "/") an address; kNoReply otherwise.
  ModemReply Push(std::uint8_t byte);

 private:
  bool EndsWith(const char* text) const;
  bool AddressBeforeSlash() const;
  std::array<std::uint8_t, kSize> window_{};
};

// Reads the modem's output byte by byte until it ends in a reply or `timeoutMs` has passed.
ModemReply ReadModemReply(PPPSerialPort& port, int timeoutMs);

}  // namespace tovrel
