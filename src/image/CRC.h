#pragma once
// The one checksum of the system, CRC-32/BZIP2 (poly 0x04C11DB7, MSB first, init and final
// XOR 0xFFFFFFFF), as a streaming object and as a function over a buffer.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tovrel {

// Abstract checksum. Not thread-safe; one object per stream of bytes.
class CRC {
 public:
  virtual ~CRC() = default;
  // Starts a new checksum.
  virtual void Reset() = 0;
  // Adds `length` bytes in order by calling AddByte for each, so a class that overrides
  // AddByte changes this too.
  virtual void AddBytes(const std::uint8_t* bytes, std::size_t length);
  // Adds one byte; returns the new register value.
  virtual std::uint32_t AddByte(std::uint8_t byte) = 0;
  // Forwards to AddByte.
  virtual std::uint32_t Put(std::uint8_t byte) { return AddByte(byte); }
  // The finished checksum; adding may continue afterwards.
  virtual std::uint32_t Value() const = 0;
};

inline constexpr std::uint32_t kCRC32Polynomial = 0x04C11DB7u;
inline constexpr std::uint32_t kCRC32Initial = 0xFFFFFFFFu;
inline constexpr std::uint32_t kCRC32FinalXor = 0xFFFFFFFFu;

// Entry i: the register after shifting i << 24 left eight times, XOR-ing the polynomial in
// whenever a 1 is shifted out.
constexpr std::array<std::uint32_t, 256> MakeCRC32Table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) {
      r = (r & 0x80000000u) ? (r << 1) ^ kCRC32Polynomial : r << 1;
    }
    table[i] = r;
  }
  return table;
}

inline constexpr std::array<std::uint32_t, 256> kCRC32Table = MakeCRC32Table();

class CRC32 : public CRC {
 public:
  CRC32() = default;
  void Reset() override { register_ = kCRC32Initial; }
  // The same bytes in order, as AddByte for each would add them. An object of exactly this
  // class adds eight bytes per step (the same result); one of a derived class goes through its
  // AddByte once per byte, so that overriding AddByte still changes AddBytes.
  void AddBytes(const std::uint8_t* bytes, std::size_t length) override;
  std::uint32_t AddByte(std::uint8_t byte) override {
    register_ = (register_ << 8) ^ kCRC32Table[(byte ^ (register_ >> 24)) & 0xFFu];
    return register_;
  }
  std::uint32_t Value() const override { return register_ ^ kCRC32FinalXor; }

  // The constant table, built at compile time (kCRC32Table).
  static const std::array<std::uint32_t, 256>& Table() { return kCRC32Table; }

 private:
  std::uint32_t register_ = kCRC32Initial;
};

// CRC-32/BZIP2 of `length` bytes.
std::uint32_t ComputeCRC32(const std::uint8_t* bytes, std::size_t length);

}  // namespace tovrel
