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

// What the set that `settings` choose holds. A custom set without a ZEPRA file keeps the
// carried ZEPRA image (the command line's --boot-image alone); the Choose files page always
// names a file.
struct ChosenImages {
  bool application = false;
  bool boot = false;
  bool module = false;
  int applicationError = 2;  // when the application image cannot be loaded
  int moduleError = 2;
};

ChosenImages Chosen(const SessionSettings& settings, const FirmwareSet& set) {
  ChosenImages c;
  c.module = settings.customSet && settings.programModem && set.hasModuleFirmware;
  if (settings.customSet) {
    c.application = settings.programZepra;
    c.boot = settings.programBoot;
    c.applicationError = settings.zepraFileName.empty() ? 2 : 3;
    c.moduleError = 4;
  } else {
    c.application = true;
  }
  return c;
}

}  // namespace

const UpdaterError* LoadFirmwareImages(const SessionSettings& settings, const FirmwareSet& set,
                                       const ImageLoaders& loaders, FirmwareImages& images) {
  const ChosenImages chosen = Chosen(settings, set);
  // Loads into `slot`; a failed load leaves the slot as it was, since an updater may still
  // refer to the image it holds.
  auto load = [](std::unique_ptr<ImageFile>& slot, std::unique_ptr<ImageFile> image) {
    if (!image) return false;
    slot = std::move(image);
    return true;
  };

  if (chosen.module && !load(images.loader, loaders.loadResource("APPLOADE.HXL", "HEX"))) {
    return ProgrammingErrorInstance(4);
  }
  if (chosen.application) {
    auto image = settings.customSet && !settings.zepraFileName.empty()
                     ? loaders.loadFile(settings.zepraFileName)
                     : loaders.loadResource(set.applicationResource, "BIN");
    if (!load(images.application, std::move(image))) {
      return ProgrammingErrorInstance(chosen.applicationError);
    }
  }
  if (chosen.boot && !load(images.boot, loaders.loadFile(settings.bootFileName))) {
    return ProgrammingErrorInstance(7);
  }
  if (chosen.module) {
    auto image = settings.customSet ? loaders.loadFile(settings.modemFileName)
                                    : loaders.loadResource(set.moduleResource, "HEX");
    if (!load(images.module, std::move(image))) {
      return ProgrammingErrorInstance(chosen.moduleError);
    }
  }
  return OkResult();
}

void AttachFirmwareImages(const SessionSettings& settings, const FirmwareSet& set,
                          FirmwareImages& images, Updater& updater) {
  const ChosenImages chosen = Chosen(settings, set);
  if (chosen.application) updater.SetApplicationImage(images.application.get());
  if (chosen.boot) updater.SetBootImage(images.boot.get());
  if (chosen.module) updater.SetModuleImages(images.module.get(), images.loader.get());
}

const UpdaterError* CheckFirmwareSet(const UpdaterInitData& identity,
                                     const SessionSettings& settings, const FirmwareSet& set,
                                     FirmwareImages& images, Updater* updater) {
  const UpdaterError* differentProduct = ProgrammingErrorInstance(1);
  const std::string hardware = identity.Get("HardwareID").substr(0, kHardwareIdBytes);
  // An identity too short to hold the product index is not one this program knows.
  if (hardware.size() <= kProductIndexByte) return differentProduct;
  auto byte = [&hardware](std::size_t i) { return static_cast<unsigned char>(hardware[i]); };
  if (byte(0) != 0x0C || byte(1) != 0x14 || byte(2) > 1) return differentProduct;

  // Every chosen image was loaded before the modem was contacted; one that is missing is
  // reported as its load would have been.
  const ChosenImages chosen = Chosen(settings, set);
  std::uint64_t total = 0;
  auto count = [&total](const std::unique_ptr<ImageFile>& slot) {
    if (!slot) return false;
    total += slot->Size();
    return true;
  };
  if (chosen.module && !count(images.loader)) return ProgrammingErrorInstance(4);
  if (chosen.application && !count(images.application)) {
    return ProgrammingErrorInstance(chosen.applicationError);
  }
  if (chosen.boot && !count(images.boot)) return ProgrammingErrorInstance(7);
  if (chosen.module && !count(images.module)) return ProgrammingErrorInstance(chosen.moduleError);
  if (updater) AttachFirmwareImages(settings, set, images, *updater);

  const std::size_t product = byte(kProductIndexByte);
  if (product >= kOverTheAirLimits.size()) return differentProduct;
  if (total >= kOverTheAirLimits[product]) return ProgrammingErrorInstance(5);
  return OkResult();
}

std::optional<std::uint64_t> FirmwareSetBytes(const SessionSettings& settings,
                                              const FirmwareSet& set,
                                              const FirmwareImages& images) {
  const ChosenImages chosen = Chosen(settings, set);
  std::uint64_t total = 0;
  for (const auto& [wanted, slot] :
       {std::pair{chosen.module, &images.loader},
        std::pair{chosen.application, &images.application}, std::pair{chosen.boot, &images.boot},
        std::pair{chosen.module, &images.module}}) {
    if (!wanted) continue;
    if (!*slot) return std::nullopt;
    total += (*slot)->Size();
  }
  return total;
}

}  // namespace tovrel
