/*
 * Builds the airtime question and asks it through the sheet's view, unless the setting already
 * waives it.
 */
#include "wizard/COverTheAirPrompt.h"

#include <fmt/format.h>

namespace tovrel {
namespace {

// 1086140 as "1,086,140".
std::string WithThousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma precedes a digit when a multiple of 3 digits remain, itself included: 1086140 gets
    // them at i = 1 (6 left) and i = 4 (3 left).
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

}  // namespace

std::string COverTheAirPrompt::Text(std::optional<std::uint64_t> setBytes) {
  std::string text;
  if (setBytes) text = fmt::format(fmt::runtime(kSizeText), WithThousands(*setBytes)) + "\n";
  return text + kChargesText + "\n" + kQuestionText;
}

bool COverTheAirPrompt::Confirm(SheetView& view, SessionSettings& settings,
                                const std::function<std::optional<std::uint64_t>()>& setBytes) {
  if (!settings.otaWarning) return true;
  // An empty function counts as an unknown size.
  OverTheAirAnswer answer =
      view.AskOverTheAir(Text(setBytes ? setBytes() : std::nullopt), kCheckBoxText);
  // "No" keeps asking: a user who declined has not agreed to future charges.
  if (answer.proceed && answer.doNotPrompt) settings.otaWarning = false;
  return answer.proceed;
}

}  // namespace tovrel
