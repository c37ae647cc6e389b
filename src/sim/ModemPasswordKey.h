#pragma once
// The 16-bit key that the modem derives from its password and expects in every identify request.
// The simulated modem computes it on its own, like its CRC, so that the client's derivation is
// checked against it instead of shared with it.

#include <cstdint>
#include <string_view>

namespace tovrel::sim {

// The first eight characters (up to a zero byte), padded with 0x5A, mixed in the order
// 3, 1, 7, 5, 0, 2, 6, 4 by key = (key << 3) ^ (key >> 2) ^ c ^ (c << 7); a key of 0 is 0xFFFF.
constexpr std::uint16_t ModemPasswordKey(std::string_view password) {
  constexpr std::uint8_t kPad = 0x5A;
  constexpr std::size_t kMixOrder[8] = {3, 1, 7, 5, 0, 2, 6, 4};
  std::size_t length = 0;
  while (length < 8 && length < password.size() && password[length] != '\0') ++length;
  unsigned key = 0;
  for (std::size_t index : kMixOrder) {
    unsigned c = index < length ? static_cast<unsigned char>(password[index]) : kPad;
    key = ((key << 3) ^ (key >> 2) ^ c ^ (c << 7)) & 0xFFFFu;
  }
  return key == 0 ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(key);
}

}  // namespace tovrel::sim
