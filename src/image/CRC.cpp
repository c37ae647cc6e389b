#include "image/CRC.h"

namespace tovrel {

void CRC::AddBytes(const std::uint8_t* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) AddByte(bytes[i]);
}

std::uint32_t ComputeCRC32(const std::uint8_t* bytes, std::size_t length) {
  std::uint32_t r = kCRC32Initial;
  for (std::size_t i = 0; i < length; ++i) {
    r = (r << 8) ^ kCRC32Table[(bytes[i] ^ (r >> 24)) & 0xFFu];
  }
  return r ^ kCRC32FinalXor;
}

}  // namespace tovrel
