#pragma once
// The firmware set of one command-line update: the carried ZEPRA image, replaced by --zepra or
// left out by --no-zepra, plus what --boot-image (IP) and --nvram (Boot) add. Every file is
// loaded and checked here, before the modem is contacted, and the plan says what the run
// will write.

#include <cstdint>
#include <string>
#include <vector>

#include "app/SessionSettings.h"
#include "cli/Text.h"
#include "session/FirmwareSet.h"
#include "wizard/CChooseFilePage.h"

namespace tovrel::cli {

// The firmware-set options as given.
struct FirmwareChoice {
  std::string zepra = {};  // --zepra FILE: instead of the carried image
  bool noZepra = false;
  std::string bootImage = {};  // --boot-image FILE (IP)
  std::string modem = {};      // --modem FILE (Boot)
  std::string nvram = {};      // --nvram MODE (Boot)
};

struct FirmwarePlan {
  enum class Error {
    kNone,
    kUsage,     // the options do not make a set
    kBadImage,  // a file that does not load; `message` is the loader's reason
  };
  Error error = Error::kNone;
  std::string message;

  // One thing the run does to the modem, in the order it is done.
  struct Step {
    std::string action;  // "erase-nvram" or "write"
    std::string image;   // "zepra" or "boot" for a write
    std::string source;  // "carried" or "file"
    std::string name;    // the carried resource's name or the file's path
    std::uint64_t bytes = 0;
    std::string text;  // "writes the ZEPRA image new.bin (20000 bytes)"
  };
  std::vector<Step> steps;

  // The session settings of the set.
  bool customSet = false;
  bool programZepra = true;
  std::string zepraFileName;  // empty: the carried image
  bool programBoot = false;
  std::string bootFileName;
  NvramChoice nvram;

  // The images the steps write, loaded for the plan: the update writes these, not the files
  // as they may be by then.
  FirmwareImages images;

  bool ok() const { return error == Error::kNone; }
  // "This run erases NVRAM (all of it), then writes the carried ZEPRA image ... ."
  std::string Summary() const;
  // Sets the firmware-set fields of `s` as the Choose files page would.
  void ApplyTo(SessionSettings& s) const;
};

// Checks the options for the interface (`serial`: Boot; `interfaceName` names it in the
// messages, empty: "Boot" or "IP"), with the wizard's rule of what an interface writes
// (UnwritableSetMessage), loads every image of the set and returns the plan, or the usage or
// image error.
FirmwarePlan PlanFirmwareSet(const FirmwareChoice& choice, bool serial,
                             const std::string& interfaceName = {});

}  // namespace tovrel::cli
