#pragma once
// The firmware set carried inside the program, the over-the-air size limits of the products,
// and how the Programming page obtains images.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/SessionSettings.h"
#include "image/ImageFile.h"
#include "updater/Updater.h"
#include "updater/UpdaterError.h"
#include "updater/UpdaterInitData.h"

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

// The images that a firmware-set check loaded, owned by whoever runs the check. Loading into a
// slot replaces what it held; a failed load leaves the slot as it was, since an updater may
// still refer to that image.
struct FirmwareImages {
  std::unique_ptr<ImageFile> application;
  std::unique_ptr<ImageFile> boot;
  std::unique_ptr<ImageFile> module;
  std::unique_ptr<ImageFile> loader;
};

// Loads the images of the set that `settings` choose (the carried set `set`, or the files of a
// custom set) with `loaders` into `images`, once, before the modem is contacted: what is loaded
// here is what the update writes. Returns OkResult() or the ProgrammingError of the image that
// cannot be loaded (2, 3, 4 or 7).
const UpdaterError* LoadFirmwareImages(const SessionSettings& settings, const FirmwareSet& set,
                                       const ImageLoaders& loaders, FirmwareImages& images);

// The firmware-set check of a network update: checks the modem's `identity` (the product and
// its over-the-air size limit) against the images that LoadFirmwareImages loaded into `images`
// for the set that `settings` choose and, when `updater` is given, attaches them to it; nothing
// is loaded here. Returns OkResult() or the ProgrammingError instance that rejects the update (a
// chosen image missing from its slot: the error of its load). Needs no wizard: the Programming
// page runs it on its worker, a front-end that only asks whether the firmware fits runs it with
// no updater.
const UpdaterError* CheckFirmwareSet(const UpdaterInitData& identity,
                                     const SessionSettings& settings, const FirmwareSet& set,
                                     FirmwareImages& images, Updater* updater);

// Attaches the images of the set that `settings` choose, as loaded into `images`, to `updater`.
void AttachFirmwareImages(const SessionSettings& settings, const FirmwareSet& set,
                          FirmwareImages& images, Updater& updater);

// The bytes of the images that an update with `settings` writes: the slots of `images` that the
// set `settings` choose (the carried set `set`, or the files of a custom set), as
// LoadFirmwareImages filled them. Nothing when one of them is empty.
std::optional<std::uint64_t> FirmwareSetBytes(const SessionSettings& settings,
                                              const FirmwareSet& set, const FirmwareImages& images);

}  // namespace tovrel
