#include "image/CRC.h"

#include <typeinfo>

namespace tovrel {

namespace {

// Tables for eight bytes per step. Entry [k][i] is the register change that byte value i makes
// when k more bytes follow it: [0] is kCRC32Table, and [k][i] = ([k-1][i] << 8) XOR
// [0][[k-1][i] >> 24], one zero byte pushed through.
using SliceTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr SliceTables MakeSliceTables() {
  SliceTables tables{};
  tables[0] = kCRC32Table;
  for (std::size_t k = 1; k < tables.size(); ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint32_t previous = tables[k - 1][i];
      tables[k][i] = (previous << 8) ^ kCRC32Table[previous >> 24];
    }
  }
  return tables;
}

constexpr SliceTables kSliceTables = MakeSliceTables();

// The register after `length` more bytes. Each step takes eight: the first four meet the
// register (most significant bit first), and each of the eight bytes is looked up in the table
// for the number of bytes that follow it within the step.
std::uint32_t Update(std::uint32_t r, const std::uint8_t* p, std::size_t length) {
  const auto& t = kSliceTables;
  for (; length >= 8; length -= 8, p += 8) {
    r ^= (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
    r = t[7][r >> 24] ^ t[6][(r >> 16) & 0xFFu] ^ t[5][(r >> 8) & 0xFFu] ^ t[4][r & 0xFFu] ^
        t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; length > 0; --length, ++p) r = (r << 8) ^ kCRC32Table[(*p ^ (r >> 24)) & 0xFFu];
  return r;
}

}  // namespace

void CRC::AddBytes(const std::uint8_t* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) AddByte(bytes[i]);
}

void CRC32::AddBytes(const std::uint8_t* bytes, std::size_t length) {
  if (typeid(*this) != typeid(CRC32)) {
    CRC::AddBytes(bytes, length);
    return;
  }
  register_ = Update(register_, bytes, length);
}

std::uint32_t ComputeCRC32(const std::uint8_t* bytes, std::size_t length) {
  return Update(kCRC32Initial, bytes, length) ^ kCRC32FinalXor;
}

}  // namespace tovrel
