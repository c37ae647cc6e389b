#pragma once
// The 16-bit frame check sequence of the PPP link's HDLC-like framing: CRC-16 with the reflected
// polynomial 0x8408, register preset to all ones, sent complemented, low byte first.

#include <cstddef>
#include <cstdint>

namespace tovrel {

inline constexpr std::uint16_t kFcsInitial = 0xFFFF;
// The register after a whole frame, its two FCS bytes included, when nothing was corrupted.
inline constexpr std::uint16_t kFcsGood = 0xF0B8;

// `fcs` advanced over `count` bytes (table-driven, one lookup a byte).
std::uint16_t Fcs16(std::uint16_t fcs, const std::uint8_t* bytes, std::size_t count);
inline std::uint16_t Fcs16(std::uint16_t fcs, std::uint8_t byte) { return Fcs16(fcs, &byte, 1); }

}  // namespace tovrel
