#pragma once
// The wizard window as the sheet sees it: its buttons, its title, the page shown, and the
// modal messages and questions that the pages ask through the sheet. A front-end implements
// it on its own window (Qt) or terminal (the command line); tests with a fake. Every call
// comes on the user-interface thread.

#include <string>

#include "session/WizardControl.h"

namespace tovrel {

// The over-the-air confirmation's answer.
struct OverTheAirAnswer {
  bool proceed = false;      // "&Yes"
  bool doNotPrompt = false;  // the check box "Do not &prompt in the future."
};

class SheetView {
 public:
  virtual ~SheetView() = default;

  // Shows `page` with its caption.
  virtual void ShowPage(WizardPage page, const std::string& caption) = 0;
  // `page`, shown, has been activated and has set its controls and the buttons: where a
  // front-end gives the keyboard focus to the page's first control. Nothing by default.
  virtual void PageActivated(WizardPage /*page*/) {}
  // As WizardControl: exactly the buttons of `mask` are enabled; Cancel stays available.
  virtual void EnableButtons(unsigned mask) = 0;
  // Enables or disables Cancel, and with it Escape and the window's close box.
  virtual void EnableCancel(bool enabled) = 0;
  virtual std::string ButtonCaption(WizardButton button) const = 0;
  virtual void SetButtonCaption(WizardButton button, const std::string& caption) = 0;
  virtual void SetTitle(const std::string& title) = 0;

  // A modal message with an exclamation icon and an OK button.
  virtual void ShowMessage(const std::string& text) = 0;
  // A modal question with Retry and Cancel and an exclamation icon.
  virtual QuestionAnswer AskRetryCancel(const std::string& text, const std::string& detail) = 0;
  // A modal question with the buttons "&Yes" and "&No" (the default, and Escape's) and a
  // question icon; true for Yes.
  virtual bool AskYesNo(const std::string& text) = 0;
  // The modal over-the-air confirmation: `lines` are its texts in order, with the buttons
  // "&Yes" and "&No" and the check box `checkBoxText`, unchecked when it opens.
  virtual OverTheAirAnswer AskOverTheAir(const std::string& lines,
                                         const std::string& checkBoxText) = 0;

  // Closes the wizard window; the program then ends.
  virtual void Close() = 0;
};

}  // namespace tovrel
