#pragma once
// The simulated modem's memories as its boot loader sees them: RAM and flash on one 32-bit
// address space, and the NVRAM beside them. Also the modem's own checksum and bank table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovrel::sim {

// CRC-32/BZIP2 (polynomial 0x04C11DB7, most significant bit first, register and final XOR
// 0xFFFFFFFF), computed bit by bit.
std::uint32_t BootLoaderCrc32(const std::uint8_t* bytes, std::size_t length);

// Bytes over the 32-bit address space, stored in pages that appear when first written; every
// byte never written reads as the fill value. Addresses past 0xFFFFFFFF are never touched.
class SparseMemory {
 public:
  explicit SparseMemory(std::uint8_t fill) : fill_(fill) {}

  std::uint8_t Get(std::uint32_t address) const;
  std::vector<std::uint8_t> Read(std::uint32_t address, std::size_t length) const;
  void Write(std::uint32_t address, const std::uint8_t* bytes, std::size_t length);
  // Flash programming: each stored bit can only go from 1 to 0 (stored AND new).
  void Program(std::uint32_t address, const std::uint8_t* bytes, std::size_t length);
  // Sets [address, address + length) back to the fill value.
  void Reset(std::uint32_t address, std::uint64_t length);
  void Clear() { pages_.clear(); }

 private:
  static constexpr std::uint32_t kPageSize = 4096;
  std::uint8_t& At(std::uint32_t address);
  std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> pages_;
  std::uint8_t fill_;
};

enum class MemoryRegion { kNone, kRam, kFlash };

// Where the boot loader finds each kind of memory.
struct BootLoaderMemoryMap {
  static constexpr std::uint32_t kRamStart = 0x00000000;  // RAM reads 0x00 until written
  static constexpr std::uint32_t kRamEnd = 0x01000000;
  static constexpr std::uint32_t kFlashStart = 0x01000000;  // flash reads 0xFF when erased
  static constexpr std::uint64_t kFlashEnd = 0x20000000;
  static constexpr std::size_t kNvramSize = 0x20000;  // 128 KB, reached only by the applet
  // NVRAM records: each sector whose first 8 bytes are a signature is a record tagged with it.
  static constexpr std::size_t kNvramSectorSize = 0x1000;
  static constexpr std::size_t kSignatureSize = 8;
};

class BootLoaderMemory {
 public:
  // Flash fully erased, RAM zero, and an NVRAM of 32 records tagged "SECTOR00" to "SECTOR31"
  // whose other bytes hold their sector number.
  BootLoaderMemory();

  // The region that holds every byte of [address, address + length) (for length 0, the byte at
  // `address`); kNone when the range leaves RAM and flash or spans both.
  static MemoryRegion RegionOf(std::uint32_t address, std::uint64_t length);

  SparseMemory& ram() { return ram_; }
  SparseMemory& flash() { return flash_; }
  const SparseMemory& flash() const { return flash_; }
  std::vector<std::uint8_t>& nvram() { return nvram_; }
  const std::vector<std::uint8_t>& nvram() const { return nvram_; }

  // Reads from RAM or flash; the caller has checked the range with RegionOf.
  std::vector<std::uint8_t> Read(std::uint32_t address, std::size_t length) const;

  // The NVRAM applet's two kinds of erase (erased bytes read 0xFF). EraseNvramRegion fails when
  // the region leaves the NVRAM; EraseNvramRecords returns how many records it erased.
  bool EraseNvramRegion(std::uint32_t offset, std::uint32_t length);
  int EraseNvramRecords(const std::uint8_t* signature);

 private:
  SparseMemory ram_{0x00};
  SparseMemory flash_{0xFF};
  std::vector<std::uint8_t> nvram_;
};

// The two flash banks (A, B) of the modem with this hardware identity, chosen by identity
// bytes 5 and 0; nullopt for an identity whose byte 5 is 6 or more.
std::optional<std::pair<std::uint32_t, std::uint32_t>> FlashBanksFor(
    const std::array<std::uint8_t, 16>& hardwareId);

}  // namespace tovrel::sim
