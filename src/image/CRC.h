#pragma once
// The one checksum of the system, CRC-32/BZIP2 (poly 0x04C11DB7, MSB first, init and final
// XOR 0xFFFFFFFF), as a streaming object and as a function over a buffer.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tovrel {

class CRC {
 public:
  virtual ~CRC() = default;
  // Starts a new checksum.
  virtual void Reset() = 0;
  // Adds `length` bytes in order by calling AddByte for each.
  virtual void AddBytes(const std::uint8_t* bytes, std::size_t length);
  // Adds one byte; returns the new register value.
  virtual std::uint32_t AddByte(std::uint8_t byte) = 0;
  // Forwards to AddByte.
  virtual std::uint32_t Put(std::uint8_t byte) { return AddByte(byte); }
  // The finished checksum; adding may continue afterwards.
  virtual std::uint32_t Value() const = 0;
};

class CRC32 : public CRC {
 public:
  CRC32() = default;
  void Reset() override { register_ = 0xFFFFFFFFu; }
  std::uint32_t AddByte(std::uint8_t byte) override;
  std::uint32_t Value() const override { return register_ ^ 0xFFFFFFFFu; }

  // The constant table, built at compile time.
  static const std::array<std::uint32_t, 256>& Table();

 private:
  std::uint32_t register_ = 0xFFFFFFFFu;
};

// CRC-32/BZIP2 of `length` bytes.
std::uint32_t ComputeCRC32(const std::uint8_t* bytes, std::size_t length);

}  // namespace tovrel
