#pragma once
// Test helpers: Intel HEX records written here, independently of the code under test.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovrel::test {

// One record line without its line ending, with a correct checksum.
inline std::string HexRecordLine(unsigned type, unsigned address,
                                 const std::vector<std::uint8_t>& data) {
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
  std::string line = fmt::format(":{:02X}{:04X}{:02X}", data.size(), address, type);
  for (std::uint8_t b : data) {
    line += fmt::format("{:02X}", b);
    sum += b;
  }
  return line + fmt::format("{:02X}", (256 - sum % 256) % 256);
}

inline std::string HexSegment(unsigned segment) {
  return HexRecordLine(
      2, 0, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
}

inline std::string HexStart(unsigned cs, unsigned ip) {
  return HexRecordLine(3, 0,
                       {static_cast<std::uint8_t>(cs >> 8), static_cast<std::uint8_t>(cs),
                        static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)});
}

inline const std::string kHexEnd = ":00000001FF";

// The lines joined, each followed by `ending`.
inline std::string HexText(const std::vector<std::string>& lines, const char* ending = "\r\n") {
  std::string text;
  for (const auto& l : lines) text += l + ending;
  return text;
}

}  // namespace tovrel::test
