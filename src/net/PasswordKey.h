#pragma once
// The 16-bit password key of the over-the-air protocol. The modem computes the same key from
// its own password. The simulated modem derives it with code of its own
// (sim/ModemPasswordKey.h), and a test holds the two equal: a change to the derivation is made
// in both.

#include <cstdint>
#include <string_view>

namespace tovrel {

// Pad byte for passwords shorter than eight characters.
inline constexpr std::uint8_t kPasswordPad = 0x5A;

// Exclusive-or and shift chain over the first eight characters (a zero byte ends the text
// early), in a fixed order; a key of 0 becomes 0xFFFF.
constexpr std::uint16_t PasswordKey(std::string_view password) {
  std::uint8_t b[8] = {};
  bool ended = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (!ended && (i >= password.size() || password[i] == '\0')) ended = true;
    b[i] = ended ? kPasswordPad : static_cast<std::uint8_t>(password[i]);
  }
  constexpr std::size_t kOrder[8] = {3, 1, 7, 5, 0, 2, 6, 4};
  std::uint16_t key = 0;
  for (std::size_t i : kOrder) {
    key = static_cast<std::uint16_t>((key << 3) ^ (key >> 2) ^ b[i] ^ (b[i] << 7));
  }
  return key == 0 ? std::uint16_t{0xFFFF} : key;
}

}  // namespace tovrel
