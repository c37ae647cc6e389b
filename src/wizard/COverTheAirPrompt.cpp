#include "wizard/COverTheAirPrompt.h"

namespace tovrel {

std::string COverTheAirPrompt::Text() {
  return std::string(kSizeText) + "\n" + kChargesText + "\n" + kQuestionText;
}

bool COverTheAirPrompt::Confirm(SheetView& view, SessionSettings& settings) {
  if (!settings.otaWarning) return true;
  OverTheAirAnswer answer = view.AskOverTheAir(Text(), kCheckBoxText);
  // "No" keeps asking: a user who declined has not agreed to future charges.
  if (answer.proceed && answer.doNotPrompt) settings.otaWarning = false;
  return answer.proceed;
}

}  // namespace tovrel
