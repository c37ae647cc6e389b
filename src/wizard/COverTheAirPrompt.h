#pragma once
// The confirmation before an update over the air, which may cost the user airtime: asked on the
// Configuration page's Next for "IP" and "SMS" while the program setting [OTA] "warning" is
// set; its check box "Do not prompt in the future." clears that setting.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/SessionSettings.h"
#include "wizard/SheetView.h"

namespace tovrel {

class COverTheAirPrompt {
 public:
  // The first line, with the bytes of the firmware set that the update writes.
  static constexpr const char* kSizeText = "Updating over the air requires about {} bytes of data.";
  static constexpr const char* kChargesText =
      "This could result in additional charges to your wireless account!";
  static constexpr const char* kQuestionText = "Do you wish to proceed?";
  static constexpr const char* kCheckBoxText = "Do not &prompt in the future.";

  // The three texts, one per line; the first names `setBytes` with thousands separated
  // ("1,086,140"), and is left out when the size is not known (an image that does not load).
  static std::string Text(std::optional<std::uint64_t> setBytes);

  // Whether the update may go on: true at once while settings.otaWarning is clear; otherwise
  // asks through `view` and returns the answer. `setBytes` gives the size of the firmware set
  // that the update writes; it is asked for only when the question is asked. The check box,
  // with "&Yes", clears settings.otaWarning, which is written back with the other settings at
  // the end.
  static bool Confirm(SheetView& view, SessionSettings& settings,
                      const std::function<std::optional<std::uint64_t>()>& setBytes);
};

}  // namespace tovrel
