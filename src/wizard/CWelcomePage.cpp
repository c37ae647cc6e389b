/*
 * Fills the wizard's first page. Activate hands the view texts built by the static functions, then
 * has the sheet enable Next alone; pressing it moves the sheet on in page order.
 */
#include "wizard/CWelcomePage.h"

#include "session/StandInFirmware.h"
#include "updater/StringTable.h"
#include "wizard/CTovrelSheet.h"

namespace tovrel {

CWelcomePage::CWelcomePage(CTovrelSheet& sheet, WelcomeView& view)
    : CCommonPropertyPage(sheet), view_(view) {}

std::string CWelcomePage::WelcomeText() {
  return FormatString(104, {CarriedFirmwareLabel(), LoadString(120)});
}

std::string CWelcomePage::Caption() { return FormatString(111, {VersionLabel()}); }

std::string CWelcomePage::Note() { return StandInNote(); }

const std::vector<std::pair<std::string, std::string>>& CWelcomePage::Steps() {
  static const std::vector<std::pair<std::string, std::string>> kSteps = {
      {"(1)", "Selecting the Interface to connect to the Velquor modem."},
      {"(2)", "Connecting to the modem and putting it into programming mode."},
      {"(3)", "Updating the modem's firmware."},
  };
  return kSteps;
}

void CWelcomePage::Activate() {
  view_.SetTexts(WelcomeText(), Steps(), Note());
  Sheet().EnableButtons(kNextButton);
}

// MoveToNextPage, unlike GoTo, leaves the sheet's record of the previous page as it was.
void CWelcomePage::OnNext() { Sheet().MoveToNextPage(); }

}  // namespace tovrel
