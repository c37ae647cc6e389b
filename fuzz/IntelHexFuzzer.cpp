// Intel HEX text into IEHexFile: a load either fails with a reason or gives an image that
// saves to text which loads to the same memory, to a binary file with the same bytes, and
// whose checksum can be fed in both address modes.
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "ImageChecks.h"
#include "image/ImageFile.h"

using tovrel::fuzz::Broken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  tovrel::IEHexFile hex;
  if (!hex.Load(in)) {
    if (hex.Error().empty()) Broken("IEHexFile::Load failed without saying why");
    return 0;
  }
  if (!hex.Error().empty()) Broken("IEHexFile::Load succeeded with an error: " + hex.Error());
  tovrel::fuzz::FeedBothModes(hex, 12);
  tovrel::fuzz::CheckHexRoundTrip(hex);
  tovrel::fuzz::CheckBinaryOutput(hex);
  return 0;
}
