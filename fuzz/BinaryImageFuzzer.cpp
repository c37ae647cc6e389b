// Raw binary images into BinFile. The input's first byte picks the file's length: 0xFF, a length
// near the longest file that BinFile addresses (the limit minus 32 plus the second byte); any
// other value, the next two bytes (big endian, so up to two segments). The rest of the input,
// repeated, is the content. A load gives back the file's bytes on save, as Intel HEX too, and
// its checksum covers them.
#include <algorithm>
#include <sstream>
#include <streambuf>
#include <string>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "ImageChecks.h"
#include "image/CRC.h"
#include "image/ImageFile.h"

using tovrel::fuzz::Broken;

namespace {

// The longest file that 16-bit segment numbers address: 16 segments of 64,512 bytes and one of
// 65,534.
constexpr std::size_t kLongestAddressable = 1097726;

// The file: `length` bytes of `pattern` repeated (zeros when it is empty).
std::string FileBytes(std::span<const std::uint8_t> pattern, std::size_t length) {
  std::string file(length, '\0');
  if (!pattern.empty()) {
    for (std::size_t i = 0; i < length; ++i)
      file[i] = static_cast<char>(pattern[i % pattern.size()]);
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovrel::fuzz::FuzzInput input(data, size);
  std::size_t length = 0;
  if (input.Byte() == 0xFF) {
    length = kLongestAddressable - 32 + input.Byte();
  } else {
    length = input.Byte();
    length = length << 8 | input.Byte();
  }
  const std::string file = FileBytes(input.Rest(), length);

  std::istringstream in(file);
  tovrel::BinFile bin;
  if (!bin.Load(in)) {
    if (bin.Error().empty()) Broken("BinFile::Load failed without saying why");
    // Only a file that segment numbers cannot address is refused.
    if (file.size() <= kLongestAddressable) Broken("BinFile::Load refused a file it can address");
    return 0;
  }
  if (file.size() > kLongestAddressable) Broken("BinFile::Load took a file it cannot address");
  if (bin.Size() != file.size()) Broken("BinFile::Load lost bytes");

  std::ostringstream out;
  if (!bin.Save(out)) Broken("BinFile::Save refused a loaded file: " + bin.Error());
  if (out.str() != file) Broken("BinFile::Save did not give back the loaded file");

  // The checksum over the file without a header, as the updaters feed it.
  for (std::uint32_t skip : {0u, 8u, 12u}) {
    tovrel::CRC32 crc;
    std::uint32_t count = 0;
    bin.FeedCRC(0xFF, skip, crc, count, 4, 16, false);
    const std::size_t from = bin.Segments().empty()
                                 ? 0
                                 : std::min<std::size_t>(skip, bin.Segments().front().data.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    if (count != file.size() - from ||
        crc.Value() != tovrel::ComputeCRC32(bytes + from, file.size() - from)) {
      Broken("FeedCRC over a loaded binary file does not match the file's checksum");
    }
  }
  tovrel::fuzz::FeedBothModes(bin, 12);
  tovrel::fuzz::CheckHexRoundTrip(bin);
  return 0;
}
