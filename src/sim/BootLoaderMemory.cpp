/*
 * Models the modem's memories as plain byte stores and leaves protocol matters to the caller. RAM
 * and flash are sparse page maps that differ in their fill value, while the NVRAM is one flat
 * vector split into sectors. A caller classifies a range with RegionOf first, then reads it or
 * works on the store directly; the checksum and the bank table use none of this state.
 */
#include "sim/BootLoaderMemory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tovrel::sim {

std::uint32_t BootLoaderCrc32(const std::uint8_t* bytes, std::size_t length) {
  std::uint32_t reg = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) {
    // The byte enters at the top of the register, because bits leave from the most significant
    // end. An empty input gives 0, and the text "123456789" gives 0xFC891918.
    reg ^= static_cast<std::uint32_t>(bytes[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
  }
  return reg ^ 0xFFFFFFFFu;
}

std::uint8_t SparseMemory::Get(std::uint32_t address) const {
  auto page = pages_.find(address / kPageSize);
  return page == pages_.end() ? fill_ : page->second[address % kPageSize];
}

std::vector<std::uint8_t> SparseMemory::Read(std::uint32_t address, std::size_t length) const {
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = Get(static_cast<std::uint32_t>(address + i));
  return out;
}

std::uint8_t& SparseMemory::At(std::uint32_t address) {
  auto [page, added] = pages_.try_emplace(address / kPageSize);
  // A new page starts as fill bytes, so the neighbours of the first byte written still read as
  // never written.
  if (added) page->second.assign(kPageSize, fill_);
  return page->second[address % kPageSize];
}

void SparseMemory::Write(std::uint32_t address, const std::uint8_t* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) At(static_cast<std::uint32_t>(address + i)) = bytes[i];
}

void SparseMemory::Program(std::uint32_t address, const std::uint8_t* bytes, std::size_t length) {
  // Stored 0xF0 programmed with 0x3C becomes 0x30.
  for (std::size_t i = 0; i < length; ++i) At(static_cast<std::uint32_t>(address + i)) &= bytes[i];
}

// Works page by page: Reset(0x1800, 0x2000) fills the second half of page 1, drops page 2 and
// fills the first half of page 3. A dropped page reads as the fill value again, so nothing has to
// be stored for it.
void SparseMemory::Reset(std::uint32_t address, std::uint64_t length) {
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{address} + length, 1ull << 32);
  std::uint64_t at = address;
  while (at < end) {
    const std::uint32_t pageIndex = static_cast<std::uint32_t>(at / kPageSize);
    const std::uint64_t pageStart = std::uint64_t{pageIndex} * kPageSize;
    const std::uint64_t pageEnd = std::min(pageStart + kPageSize, end);
    auto page = pages_.find(pageIndex);
    if (page != pages_.end()) {
      if (at == pageStart && pageEnd == pageStart + kPageSize) {
        pages_.erase(page);
      } else {
        std::fill(page->second.begin() + static_cast<std::ptrdiff_t>(at - pageStart),
                  page->second.begin() + static_cast<std::ptrdiff_t>(pageEnd - pageStart), fill_);
      }
    }
    at = pageEnd;
  }
}

BootLoaderMemory::BootLoaderMemory() : nvram_(BootLoaderMemoryMap::kNvramSize) {
  constexpr std::size_t kSector = BootLoaderMemoryMap::kNvramSectorSize;
  for (std::size_t sector = 0; sector < nvram_.size() / kSector; ++sector) {
    auto* start = nvram_.data() + sector * kSector;
    std::memset(start, static_cast<int>(sector), kSector);
    // Six letters and two digits make exactly kSignatureSize bytes. The tag goes in after the
    // memset, which would overwrite it.
    const std::string tag = fmt::format("SECTOR{:02d}", sector);
    std::memcpy(start, tag.data(), BootLoaderMemoryMap::kSignatureSize);
  }
}

MemoryRegion BootLoaderMemory::RegionOf(std::uint32_t address, std::uint64_t length) {
  using Map = BootLoaderMemoryMap;
  // Summed in 64 bits, so a range near 0xFFFFFFFF cannot wrap round and look like RAM.
  const std::uint64_t end = std::uint64_t{address} + std::max<std::uint64_t>(length, 1);
  if (address >= Map::kRamStart && end <= Map::kRamEnd) return MemoryRegion::kRam;
  if (address >= Map::kFlashStart && end <= Map::kFlashEnd) return MemoryRegion::kFlash;
  return MemoryRegion::kNone;
}

std::vector<std::uint8_t> BootLoaderMemory::Read(std::uint32_t address, std::size_t length) const {
  return RegionOf(address, length) == MemoryRegion::kRam ? ram_.Read(address, length)
                                                         : flash_.Read(address, length);
}

bool BootLoaderMemory::EraseNvramRegion(std::uint32_t offset, std::uint32_t length) {
  // Offset 0x1F000 with length 0x1000 just fits; one byte more is refused and nothing is erased.
  if (std::uint64_t{offset} + length > nvram_.size()) return false;
  std::fill_n(nvram_.begin() + offset, length, std::uint8_t{0xFF});
  return true;
}

int BootLoaderMemory::EraseNvramRecords(const std::uint8_t* signature) {
  constexpr std::size_t kSector = BootLoaderMemoryMap::kNvramSectorSize;
  int erased = 0;
  for (std::size_t at = 0; at < nvram_.size(); at += kSector) {
    // Only the start of a sector is compared, and a match erases the whole sector, tag included.
    if (std::memcmp(nvram_.data() + at, signature, BootLoaderMemoryMap::kSignatureSize) == 0) {
      std::fill_n(nvram_.begin() + static_cast<std::ptrdiff_t>(at), kSector, std::uint8_t{0xFF});
      ++erased;
    }
  }
  return erased;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> FlashBanksFor(
    const std::array<std::uint8_t, 16>& hardwareId) {
  const std::uint8_t kind = hardwareId[5];
  const std::uint8_t family = hardwareId[0];
  switch (kind) {
    case 0:
      return std::pair{0x01020000u, 0x01090000u};
    case 1:
    case 5:
      return std::pair{0x01080000u, 0x01120000u};
    case 2:
      return std::pair{0x01200000u, 0x01300000u};
    case 3:
      // Only kind 3 looks at the family: 12 has the same banks as kind 4, and families other than
      // 12, 13 and 14 take the last pair.
      if (family == 12) return std::pair{0x10100000u, 0x10280000u};
      if (family == 13 || family == 14) return std::pair{0x10400000u, 0x10800000u};
      return std::pair{0x10200000u, 0x10400000u};
    case 4:
      return std::pair{0x10100000u, 0x10280000u};
    default:
      return std::nullopt;
  }
}

}  // namespace tovrel::sim
