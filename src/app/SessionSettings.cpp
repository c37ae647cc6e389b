#include "app/SessionSettings.h"

namespace tovrel {

namespace {
constexpr unsigned kRates[8] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
}

std::string BaudText(unsigned baudCode) {
  return baudCode < 8 ? std::to_string(kRates[baudCode]) : std::string();
}

unsigned BaudRate(unsigned baudCode) { return baudCode < 8 ? kRates[baudCode] : 0; }

}  // namespace tovrel
