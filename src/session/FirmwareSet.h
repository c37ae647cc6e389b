#pragma once
// The firmware set carried inside the program, the over-the-air size limits of the products,
// and how the Programming page obtains images.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "image/ImageFile.h"

namespace tovrel {

struct FirmwareSet {
  std::string applicationResource;  // resource of type "BIN"
  std::string moduleResource;       // resource of type "HEX"
  bool hasModuleFirmware = false;
};

// The set this program carries: the ZEPRA resource, no radio-module firmware.
FirmwareSet CarriedFirmwareSet();

// Largest total size in bytes (exclusive) of the images of one over-the-air update, indexed
// by the product index (byte 5 of the hardware identity). 0: no over-the-air update passes.
inline constexpr std::array<std::uint32_t, 6> kOverTheAirLimits = {458'752,   655'360,   0,
                                                                   4'194'304, 1'572'864, 655'360};

// Where images come from; each returns null when the image cannot be loaded.
struct ImageLoaders {
  // An image file by path.
  std::function<std::unique_ptr<ImageFile>(const std::string& path)> loadFile;
  // A carried resource by name and type ("BIN", "HEX").
  std::function<std::unique_ptr<ImageFile>(const std::string& name, const std::string& type)>
      loadResource;
};

// LoadImageFile and LoadImageResource.
ImageLoaders DefaultImageLoaders();

}  // namespace tovrel
