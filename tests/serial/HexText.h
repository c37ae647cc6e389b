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

// Records for `data` from `segment`:0000, 32 bytes a record; every 64 KB starts with a segment
// record for the next 0x1000 paragraphs.
inline std::vector<std::string> HexDataLines(unsigned segment,
                                             const std::vector<std::uint8_t>& data) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < data.size(); at += 32) {
    if (at % 0x10000 == 0) lines.push_back(HexSegment(segment + static_cast<unsigned>(at >> 4)));
    const auto from = data.begin() + static_cast<std::ptrdiff_t>(at);
    const auto to = at + 32 < data.size() ? from + 32 : data.end();
    lines.push_back(HexRecordLine(0, at % 0x10000, {from, to}));
  }
  return lines;
}

inline const std::string kHexEnd = ":00000001FF";

// The lines joined, each followed by `ending`.
inline std::string HexText(const std::vector<std::string>& lines, const char* ending = "\r\n") {
  std::string text;
  for (const auto& l : lines) text += l + ending;
  return text;
}

}  // namespace tovrel::test
