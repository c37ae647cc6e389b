#pragma once
// What a build that carries stand-in images says about them, and the rule that keeps those
// images off a real modem. The images given as files are the user's and not concerned.

#include <string>

#include "app/SessionSettings.h"

namespace tovrel {

// The version label of the firmware carried: VersionLabel(), followed in a build with stand-in
// images by " (stand-in images)".
std::string CarriedFirmwareLabel();

// In a build with stand-in images, the sentence that says so (for the Welcome page and the
// plan of an update); empty in a build with the maker's images.
std::string StandInNote();

// The carried images that an update with the firmware-set choice of `settings` writes over
// the Boot interface (`serial`) or a network one.
struct CarriedImageUse {
  bool zepra = false;        // the ZEPRA image: the set is the carried one, or names no file
  bool nvramApplet = false;  // the NVRAM erase applet (Boot, a set that erases NVRAM)
  bool Any() const { return zepra || nvramApplet; }
};
CarriedImageUse CarriedImagesWritten(const SessionSettings& settings, bool serial);

// Empty when the update may go on; otherwise why this build refuses it, naming the option and
// the setting that mark the modem as a simulated one. A build with stand-in images writes
// them to a simulated modem only (settings.simulatedModem). Checked before the modem is
// contacted, by the Configuration page's Next and by tovrel-cli before it starts the pages.
std::string CarriedImagesRefusal(const SessionSettings& settings, bool serial);

}  // namespace tovrel
