#pragma once
// The Configuration page's values as texts, for a front-end that takes them typed rather than
// from the page's lists (the command line): the modem's address with an optional port, and a
// line rate in bits per second. Each check gives the message the user sees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/UpdaterMesg.h"

namespace tovrel {

// Where the over-the-air update is sent.
struct ModemAddress {
  std::string host;
  std::uint16_t port = kAirUpdatePort;
  // "HOST:PORT".
  std::string Text() const;
};

struct ModemAddressResult {
  enum class Error {
    kNone,
    kIPv6,     // two colons or more, or a bracket: the modem's service speaks IPv4 only
    kBadPort,  // the text after the last colon is no port from 1 to 65535
    kNoHost,   // nothing before the port
  };
  Error error = Error::kNone;
  // What is wrong, naming the text: "[::1]:17336: IPv6 is not supported by the modem's update
  // service", "bad port in 10.1.2.3:0", "no host in :17336". Empty when the text is an address.
  std::string message;
  ModemAddress address;
  bool ok() const { return error == Error::kNone; }
};

// HOST or HOST:PORT; the port is kAirUpdatePort when left out. The host is not looked up.
ModemAddressResult ParseModemAddress(const std::string& text);

// The line-rate code (0 to 7) of a rate in bit/s made of digits only ("115200"), or nothing.
std::optional<unsigned> LineRateCode(std::string_view rate);
// Why `rate` is no line rate ("300 is not one of 1200, 2400, ..., 115200"); empty when it is.
std::string LineRateError(std::string_view rate);

}  // namespace tovrel
