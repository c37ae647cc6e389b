// Intel HEX into the module loader's flat image buffers (ModuleLoader::LoadFlatHexImage). The
// first input byte picks a RAM or flash image (bit 0) and a carried resource or a text file
// (bit 1); the rest is the HEX text. A load either fails with a numbered text or gives a range
// inside the buffer with its checksum, and a flash image programs nothing outside its area.
#include <fstream>
#include <string>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "serial/ModuleLoader.h"

using tovrel::fuzz::Broken;

namespace {

struct Harness {
  Harness() {
    auto created = tovrel::CreateModuleLoaderContext();
    if (!created) Broken("no module loader context: " + created.message());
    context = std::move(*created);
    loader = std::make_unique<tovrel::ModuleLoader>(
        *context, port, log,
        [this](const std::string& name,
               const std::string& type) -> std::optional<std::span<const std::uint8_t>> {
          if (name != "image.hex" || type != "HEX") return std::nullopt;
          return std::span<const std::uint8_t>(text);
        });
  }

  std::unique_ptr<tovrel::ModuleLoaderContext> context;
  tovrel::ModuleLoaderPort port;
  tovrel::UpdateLog log;
  std::unique_ptr<tovrel::ModuleLoader> loader;
  std::vector<std::uint8_t> text;
  std::string file = tovrel::fuzz::ScratchFile("image.hex");
};

std::uint16_t TwosComplementSum(const std::uint8_t* bytes, std::size_t length) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum = static_cast<std::uint16_t>(sum + bytes[i]);
  return static_cast<std::uint16_t>(0x10000 - sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  tovrel::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.Byte();
  const bool ramImage = (mode & 1) != 0;
  const auto rest = input.Rest();
  h.text.assign(rest.begin(), rest.end());
  tovrel::HexSource source = tovrel::HexSource::Resource("image.hex");
  if ((mode & 2) != 0) {
    std::ofstream(h.file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(h.text.data()),
               static_cast<std::streamsize>(h.text.size()));
    source = tovrel::HexSource::File(h.file);
  }

  tovrel::LoaderImage& image = ramImage ? h.context->loader : h.context->firmware;
  h.context->lastErrorText.clear();
  if (!h.loader->LoadFlatHexImage(image, source, ramImage)) {
    const std::string& why = h.context->lastErrorText;
    if (why.size() < 5 || why.compare(3, 2, ": ") != 0) {
      Broken("LoadFlatHexImage failed without a numbered text: \"" + why + "\"");
    }
    return 0;
  }
  if (image.buffer.size() != image.capacity) Broken("the image buffer changed its size");
  if (image.start > image.end || image.end > image.capacity ||
      image.length != image.end - image.start) {
    Broken("LoadFlatHexImage gave a range outside its buffer");
  }
  if (image.checksum != TwosComplementSum(image.buffer.data() + image.start, image.length)) {
    Broken("LoadFlatHexImage gave the wrong checksum");
  }
  if (image.baseSegment == 0xC000) {
    for (std::uint32_t i = 0; i < image.capacity; ++i) {
      if (image.buffer[i] != 0xFF && (i < 26 || i > 0x3BFFE)) {
        Broken("a flash image programs offset " + std::to_string(i));
      }
    }
  }
  return 0;
}
