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

namespace {

// Layout of the identity's values.
constexpr std::size_t kHardwareIdBytes = 16;  // bytes of "HardwareID" that count
constexpr std::size_t kProductIndexByte = 5;

}  // namespace

const UpdaterError* CheckFirmwareSet(const UpdaterInitData& identity,
                                     const SessionSettings& settings, const FirmwareSet& set,
                                     const ImageLoaders& loaders, FirmwareImages& images,
                                     Updater* updater) {
  const UpdaterError* differentProduct = ProgrammingErrorInstance(1);
  const std::string hardware = identity.Get("HardwareID").substr(0, kHardwareIdBytes);
  // An identity too short to hold the product index is not one this program knows.
  if (hardware.size() <= kProductIndexByte) return differentProduct;
  auto byte = [&hardware](std::size_t i) { return static_cast<unsigned char>(hardware[i]); };
  if (byte(0) != 0x0C || byte(1) != 0x14 || byte(2) > 1) return differentProduct;

  const bool withModule = settings.customSet && settings.programModem && set.hasModuleFirmware;
  std::uint64_t total = 0;

  // Loads into `slot`; a failed load leaves the slot as it was, since the updater may still
  // refer to the image it holds.
  auto load = [&total](std::unique_ptr<ImageFile>& slot, std::unique_ptr<ImageFile> image) {
    if (!image) return false;
    slot = std::move(image);
    total += slot->Size();
    return true;
  };

  if (withModule && !load(images.loader, loaders.loadResource("APPLOADE.HXL", "HEX"))) {
    return ProgrammingErrorInstance(4);
  }
  if (settings.customSet) {
    if (settings.programZepra) {
      // A custom set without a ZEPRA file keeps the carried ZEPRA image (the command line's
      // --boot-image alone); the Choose files page always names a file.
      if (settings.zepraFileName.empty()) {
        if (!load(images.application, loaders.loadResource(set.applicationResource, "BIN"))) {
          return ProgrammingErrorInstance(2);
        }
      } else if (!load(images.application, loaders.loadFile(settings.zepraFileName))) {
        return ProgrammingErrorInstance(3);
      }
      if (updater) updater->SetApplicationImage(images.application.get());
    }
    if (settings.programBoot) {
      if (!load(images.boot, loaders.loadFile(settings.bootFileName))) {
        return ProgrammingErrorInstance(7);
      }
      if (updater) updater->SetBootImage(images.boot.get());
    }
    if (withModule) {
      if (!load(images.module, loaders.loadFile(settings.modemFileName))) {
        return ProgrammingErrorInstance(4);
      }
      if (updater) updater->SetModuleImages(images.module.get(), images.loader.get());
    }
  } else {
    if (!load(images.application, loaders.loadResource(set.applicationResource, "BIN"))) {
      return ProgrammingErrorInstance(2);
    }
    if (withModule && !load(images.module, loaders.loadResource(set.moduleResource, "HEX"))) {
      return ProgrammingErrorInstance(2);
    }
    if (updater) updater->SetApplicationImage(images.application.get());
    if (withModule && updater) updater->SetModuleImages(images.module.get(), images.loader.get());
  }

  const std::size_t product = byte(kProductIndexByte);
  if (product >= kOverTheAirLimits.size()) return differentProduct;
  if (total >= kOverTheAirLimits[product]) return ProgrammingErrorInstance(5);
  return OkResult();
}

std::optional<std::uint64_t> FirmwareSetBytes(const SessionSettings& settings,
                                              const FirmwareSet& set, const ImageLoaders& loaders) {
  std::uint64_t total = 0;
  auto add = [&total](std::unique_ptr<ImageFile> image) {
    if (!image) return false;
    total += image->Size();
    return true;
  };
  const bool withModule = settings.customSet && settings.programModem && set.hasModuleFirmware;
  if (withModule && !add(loaders.loadResource("APPLOADE.HXL", "HEX"))) return std::nullopt;
  if (!settings.customSet) {
    if (!add(loaders.loadResource(set.applicationResource, "BIN"))) return std::nullopt;
    return total;
  }
  if (settings.programZepra &&
      !add(settings.zepraFileName.empty() ? loaders.loadResource(set.applicationResource, "BIN")
                                          : loaders.loadFile(settings.zepraFileName))) {
    return std::nullopt;
  }
  if (settings.programBoot && !add(loaders.loadFile(settings.bootFileName))) return std::nullopt;
  if (withModule && !add(loaders.loadFile(settings.modemFileName))) return std::nullopt;
  return total;
}

}  // namespace tovrel
