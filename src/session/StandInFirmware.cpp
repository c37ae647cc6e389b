#include "session/StandInFirmware.h"

#include "image/Resources.h"
#include "updater/StringTable.h"

namespace tovrel {

std::string CarriedFirmwareLabel() {
  return CarriedFirmwareIsStandIn() ? VersionLabel() + " (stand-in images)" : VersionLabel();
}

std::string StandInNote() {
  if (!CarriedFirmwareIsStandIn()) return {};
  return "This build carries stand-in images, not the maker's firmware; it writes them to a "
         "simulated modem only.";
}

// Example: a custom set with programZepra on, no file name and nvramEraseMode 1 uses both images
// when `serial` is true, and only the ZEPRA image otherwise.
CarriedImageUse CarriedImagesWritten(const SessionSettings& s, bool serial) {
  CarriedImageUse use;
  // A custom set without a ZEPRA file keeps the carried image (both updaters).
  use.zepra = !s.customSet || (s.programZepra && s.zepraFileName.empty());
  use.nvramApplet = serial && s.customSet && s.nvramEraseMode != 0;
  return use;
}

std::string CarriedImagesRefusal(const SessionSettings& s, bool serial) {
  if (!CarriedFirmwareIsStandIn() || s.simulatedModem) return {};
  const CarriedImageUse use = CarriedImagesWritten(s, serial);
  if (!use.Any()) return {};
  // At least one flag is set here, so the last case is the applet alone.
  const std::string what = use.zepra && use.nvramApplet ? "the carried ZEPRA image and NVRAM applet"
                           : use.zepra                  ? "the carried ZEPRA image"
                                                        : "the carried NVRAM erase applet";
  // The advice to give a ZEPRA file is left out when the applet is used, because such a file would
  // not keep the carried applet from being written.
  return "This build carries stand-in images, not the maker's firmware, and this update would "
         "write " +
         what +
         " to the modem. Stand-in images are written to a simulated modem only: when the modem "
         "is one (tovrel-modem-sim), say so with --simulated-modem (tovrel-cli) or with "
         "SimulatedModem=1 in the [Download] section of the program INI. For a real modem, "
         "build with the maker's images (cmake -DTOVREL_FIRMWARE_DIR=FOLDER)" +
         (use.nvramApplet ? std::string(".")
                          : std::string(", or give the ZEPRA image as a file (--zepra FILE, or "
                                        "the switch \"fromfiles\")."));
}

}  // namespace tovrel
