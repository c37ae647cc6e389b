#include "ppp/ModemReply.h"

#include <algorithm>
#include <cstring>

#include "platform/Clock.h"
#include "ppp/PPPSerialPort.h"

namespace tovrel {
namespace {

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

ModemReply ModemReplyWindow::Push(std::uint8_t byte) {
  std::rotate(window_.begin(), window_.begin() + 1, window_.end());
  window_.back() = byte;
  if (EndsWith("CONNECT")) return ModemReply::kConnectReply;
  if (EndsWith("OK")) return ModemReply::kOkReply;
  if (byte == '/' && AddressBeforeSlash()) return ModemReply::kAddressReply;
  return ModemReply::kNoReply;
}

bool ModemReplyWindow::EndsWith(const char* text) const {
  std::size_t n = std::strlen(text);
  return std::equal(window_.end() - static_cast<std::ptrdiff_t>(n), window_.end(),
                    reinterpret_cast<const std::uint8_t*>(text));
}

// Walks left from the "/" over at most four groups of digits, each of which must have one to
// three digits and a "." to its left to count; exactly three such dots make an address.
bool ModemReplyWindow::AddressBeforeSlash() const {
  std::ptrdiff_t at = static_cast<std::ptrdiff_t>(kSize) - 1;  // the "/"
  int dots = 0;
  for (int group = 0; group < 4; ++group) {
    int digits = 0;
    while (digits < 4 && at - 1 - digits >= 0 &&
           IsDigit(window_[static_cast<std::size_t>(at - 1 - digits)])) {
      ++digits;
    }
    if (digits < 1 || digits > 3) break;
    std::ptrdiff_t left = at - 1 - digits;
    if (left < 0 || window_[static_cast<std::size_t>(left)] != '.') break;
    ++dots;
    at = left;
  }
  return dots == 3;
}

ModemReply ReadModemReply(PPPSerialPort& port, int timeoutMs) {
  const std::uint64_t deadline =
      platform::TickMs() + static_cast<std::uint64_t>(std::max(0, timeoutMs));
  ModemReplyWindow window;
  for (;;) {
    std::uint64_t now = platform::TickMs();
    if (now >= deadline) return ModemReply::kNoReply;
    std::uint8_t byte = 0;
    if (!port.ReadByte(static_cast<int>(deadline - now), byte)) return ModemReply::kNoReply;
    if (ModemReply reply = window.Push(byte); reply != ModemReply::kNoReply) return reply;
  }
}

}  // namespace tovrel
