#pragma once
// Checks of the promises that the image formats make, shared by the image fuzz targets. Each
// stops the process (Broken) when a promise does not hold.

#include <cstdint>
#include <vector>

#include "image/ImageFile.h"

namespace tovrel::fuzz {

// What target memory holds after writing the segments in list order (a later segment's byte
// wins), from the lowest byte any segment holds: -1 where none does.
struct ImageMemory {
  std::uint32_t low = 0;
  std::vector<std::int16_t> bytes;
  bool operator==(const ImageMemory&) const = default;
};
ImageMemory MemoryOf(const ImageFile& image);

// The segments of `from` added to `to` (which holds none) and its start address.
void CopyImage(const ImageFile& from, ImageFile& to);

// Saved as Intel HEX, the text loads again to the same memory and start address; with no
// segment running past offset 0xFFFF, to the same (non-empty) segments. A refused save writes
// nothing and says why.
void CheckHexRoundTrip(const ImageFile& image);

// Saved as a binary file, every held byte is at its address less the lowest one, 0x00 in the
// gaps; a refused save writes nothing and says why.
void CheckBinaryOutput(const ImageFile& image);

// FeedCRC in the two address modes that the updaters use runs over every segment.
void FeedBothModes(const ImageFile& image, std::uint32_t skip);

}  // namespace tovrel::fuzz
