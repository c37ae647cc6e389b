/*
 * Checks an image by saving it through another format class and comparing the result with a flat
 * map of its memory. CopyImage moves the segments into the class under test, and MemoryOf builds
 * the map that both the HEX and the binary check compare against. FeedBothModes stands apart and
 * only runs the checksum feed.
 */
#include "ImageChecks.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "image/CRC.h"

namespace tovrel::fuzz {
namespace {

// Linear address of the first byte: segment 0x1000 with offset 0x0020 gives 0x10000 + 0x20 =
// 0x10020.
std::uint32_t Start(const ImageSegment& s) { return std::uint32_t{s.segment} * 16u + s.offset; }

std::vector<ImageSegment> NonEmpty(const ImageFile& image) {
  std::vector<ImageSegment> out;
  for (const auto& s : image.Segments()) {
    if (!s.data.empty()) out.push_back(s);
  }
  return out;
}

}  // namespace

ImageMemory MemoryOf(const ImageFile& image) {
  ImageMemory memory;
  std::uint32_t low = 0xFFFFFFFFu;
  std::uint32_t high = 0;
  for (const auto& s : image.Segments()) {
    if (s.data.empty()) continue;
    low = std::min(low, Start(s));
    high = std::max(high, Start(s) + static_cast<std::uint32_t>(s.data.size()));
  }
  // Without a non-empty segment, low is still 0xFFFFFFFF and high 0, so the result is the default
  // empty memory.
  if (low > high) return memory;
  memory.low = low;
  // The cells are 16 bits wide so that -1, for a gap, stays distinct from each byte value 0 to
  // 255.
  memory.bytes.assign(high - low, -1);
  for (const auto& s : image.Segments()) {
    std::copy(s.data.begin(), s.data.end(), memory.bytes.begin() + (Start(s) - low));
  }
  return memory;
}

void CopyImage(const ImageFile& from, ImageFile& to) {
  for (const auto& s : from.Segments()) {
    ImageSegment copy = s;
    to.AddSegment(copy);
  }
  to.SetStartSegment(from.GetStartSegment());
  to.SetStartOffset(from.GetStartOffset());
}

void CheckHexRoundTrip(const ImageFile& image) {
  IEHexFile hex;
  CopyImage(image, hex);
  std::ostringstream out;
  if (!hex.Save(out)) {
    if (hex.Error().empty()) Broken("IEHexFile::Save failed without saying why");
    if (!out.str().empty()) Broken("IEHexFile::Save refused the image but wrote text");
    return;
  }
  if (!hex.Error().empty()) Broken("IEHexFile::Save succeeded with an error: " + hex.Error());

  IEHexFile again;
  std::istringstream in(out.str());
  if (!again.Load(in)) Broken("the saved Intel HEX text does not load: " + again.Error());
  // Memory is compared before segments because it must match even where the text splits the data
  // differently.
  if (MemoryOf(again) != MemoryOf(image)) {
    Broken("the saved Intel HEX text loads to other bytes or addresses");
  }
  if (again.GetStartSegment() != image.GetStartSegment() ||
      again.GetStartOffset() != image.GetStartOffset()) {
    Broken("the saved Intel HEX text loads with another start address");
  }
  const auto before = NonEmpty(image);
  // A segment at offset 0xFFF0 with 0x10 bytes ends at exactly 0x10000 and still counts as within.
  // With 0x20 bytes it ends at 0x10010, and the comparison of segments is skipped for the whole
  // image.
  const bool withinSegments = std::all_of(before.begin(), before.end(), [](const ImageSegment& s) {
    return s.offset + s.data.size() <= 0x10000u;
  });
  if (!withinSegments) return;
  const auto after = NonEmpty(again);
  const auto same = [](const ImageSegment& a, const ImageSegment& b) {
    return a.segment == b.segment && a.offset == b.offset && a.data == b.data;
  };
  if (!std::equal(before.begin(), before.end(), after.begin(), after.end(), same)) {
    Broken("the saved Intel HEX text loads to other segments");
  }
}

void CheckBinaryOutput(const ImageFile& image) {
  BinFile bin;
  CopyImage(image, bin);
  std::ostringstream out;
  if (!bin.Save(out)) {
    if (bin.Error().empty()) Broken("BinFile::Save failed without saying why");
    if (!out.str().empty()) Broken("BinFile::Save refused the image but wrote bytes");
    return;
  }
  const ImageMemory memory = MemoryOf(image);
  const std::string bytes = out.str();
  if (bytes.size() != memory.bytes.size()) Broken("BinFile::Save wrote the wrong length");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A gap is held as -1 but expected as 0 in the file.
    const std::int16_t held = memory.bytes[i] < 0 ? 0 : memory.bytes[i];
    if (static_cast<std::uint8_t>(bytes[i]) != held) {
      Broken("BinFile::Save wrote a byte that differs from the image at offset " +
             std::to_string(i));
    }
  }
}

void FeedBothModes(const ImageFile& image, std::uint32_t skip) {
  for (const auto& [mode, unit] : {std::pair{kPagedAddressMode, 4096u}, std::pair{4, 16u}}) {
    CRC32 crc;
    std::uint32_t count = 0;
    image.FeedCRC(0xFF, skip, crc, count, mode, unit, false);
    // The count left by the first, unpadded run plus 100 is the target of the second, so there is
    // always something to pad: after a count of 500, the padded run must leave 600. The checksum
    // value itself is not checked.
    std::uint32_t padded = count + 100;
    image.FeedCRC(0xFF, skip, crc, padded, mode, unit, true);
    if (padded != count + 100) Broken("FeedCRC did not pad to the count it was given");
  }
}

}  // namespace tovrel::fuzz
