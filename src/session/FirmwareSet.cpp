#include "session/FirmwareSet.h"

#include "image/ImageLoader.h"
#include "image/Resources.h"

namespace tovrel {

FirmwareSet CarriedFirmwareSet() {
  FirmwareSet set;
  set.applicationResource = kZepraResource;
  set.moduleResource = "";
  set.hasModuleFirmware = false;
  return set;
}

ImageLoaders DefaultImageLoaders() {
  ImageLoaders loaders;
  loaders.loadFile = [](const std::string& path) { return LoadImageFile(path); };
  loaders.loadResource = [](const std::string& name, const std::string& type) {
    return LoadImageResource(name, type);
  };
  return loaders;
}

}  // namespace tovrel
