#pragma once
// The Welcome page: what the wizard is for and its three steps; Next goes on to the
// Configuration page. User-interface thread only.

#include <string>
#include <utility>
#include <vector>

#include "wizard/CCommonPropertyPage.h"

namespace tovrel {

class WelcomeView {
 public:
  virtual ~WelcomeView() = default;
  // The welcome text (control 1003), the steps, each a number ("(1)") and its text, and a note
  // shown below the steps (empty: none).
  virtual void SetTexts(const std::string& welcome,
                        const std::vector<std::pair<std::string, std::string>>& steps,
                        const std::string& note) = 0;
};

class CWelcomePage : public CCommonPropertyPage {
 public:
  // `view` must outlive the page.
  CWelcomePage(CTovrelSheet& sheet, WelcomeView& view);

  // String 104 with the version label of the carried firmware (CarriedFirmwareLabel) and the
  // product name (string 120).
  static std::string WelcomeText();
  // The page's caption: string 111 with the version label (the header line has no room for
  // more; the welcome text and the note say whether the images are stand-ins).
  static std::string Caption();
  // Below the steps: in a build with stand-in images, that it carries them (StandInNote).
  static std::string Note();
  static const std::vector<std::pair<std::string, std::string>>& Steps();

  void Activate() override;
  void OnNext() override;

 private:
  WelcomeView& view_;
};

}  // namespace tovrel
