#pragma once
// The Finished page's logic: the closing text, and "Run Again" or "Exit" on the wizard's
// Finish and Cancel buttons. User-interface thread only.

#include <functional>
#include <string>

#include "app/SessionSettings.h"
#include "session/WizardControl.h"

namespace tovrel {

// The page's one control.
class FinishedView {
 public:
  virtual ~FinishedView() = default;
  virtual void SetFinishedText(const std::string& text) = 0;
};

class CFinishedPage {
 public:
  // `wizard`, `view` and `settings` must outlive the page. `note`, when set, gives what is to
  // be said after the text on each activation (what happened besides the update itself).
  CFinishedPage(WizardControl& wizard, FinishedView& view, const SessionSettings& settings,
                std::function<std::string()> note = {});

  // Shows the text for the interface used (serial "Boot" or a network one) and the note, if
  // any, puts "&Run Again" and "E&xit" on the Finish and Cancel buttons and enables only
  // Finish.
  void Activate();
  // Finish ("Run Again"): restores the buttons' captions, enables Next and goes on to the
  // Waiting for Modem Reset page ("Boot") or the Configuration page; the wizard stays open.
  void OnRunAgain();
  // Cancel ("Exit"): closes the wizard.
  void OnExit();

 private:
  WizardControl& wizard_;
  FinishedView& view_;
  const SessionSettings& settings_;
  std::function<std::string()> note_;
  std::string savedFinishCaption_;
  std::string savedCancelCaption_;
  bool captionsSaved_ = false;
};

}  // namespace tovrel
