#pragma once
// What the pages ask of the wizard that holds them: its buttons and title, the questions it
// shows, and moving between pages. A front-end implements it on its own window or terminal.
// Every call comes on the user-interface thread.

#include <string>

namespace tovrel {

// The wizard's pages, in the order they are added.
enum class WizardPage {
  kWelcome,
  kChooseFiles,
  kConfiguration,
  kAwaitReset,
  kProgramming,
  kFinished,
};

// Buttons, as bits of EnableButtons' mask. Cancel is always available and is not in the mask.
enum WizardButton : unsigned {
  kBackButton = 1u << 0,
  kNextButton = 1u << 1,
  kFinishButton = 1u << 2,
  kCancelButton = 1u << 3,  // for captions only
};

enum class QuestionAnswer { kRetry, kCancel };

class WizardControl {
 public:
  virtual ~WizardControl() = default;

  // Enables exactly the buttons of `mask` (kBackButton | kNextButton | kFinishButton); the
  // others are disabled. Cancel stays available unless EnableCancel(false) disabled it.
  virtual void EnableButtons(unsigned mask) = 0;
  // Enables or disables the Cancel button, and with it Escape and the window's close box.
  virtual void EnableCancel(bool enabled) = 0;
  // The caption of one button (kFinishButton or kCancelButton), "&" marking the access key.
  virtual std::string ButtonCaption(WizardButton button) const = 0;
  virtual void SetButtonCaption(WizardButton button, const std::string& caption) = 0;
  // The wizard window's title.
  virtual void SetTitle(const std::string& title) = 0;

  // Asks a modal question with the buttons Retry and Cancel and an exclamation icon, and
  // returns the answer. `detail` is an optional second line (empty when there is none).
  virtual QuestionAnswer AskRetryCancel(const std::string& text, const std::string& detail) = 0;
  // A modal message with an exclamation icon and an OK button.
  virtual void ShowMessage(const std::string& text) = 0;

  // Shows `page`, remembering the current page as the previous page.
  virtual void GoTo(WizardPage page) = 0;
  // Shows the previous page (the page to return to after a failure); the previous page
  // stays as it was.
  virtual void GoBack() = 0;
  // Closes the wizard; the program then ends.
  virtual void Close() = 0;
};

// The wizard's page bookkeeping, for a front-end's WizardControl: which page is shown and
// which one GoBack returns to (the Configuration page until another is remembered).
class WizardFlow {
 public:
  explicit WizardFlow(WizardPage start) : current_(start) {}

  WizardPage Current() const { return current_; }
  WizardPage Previous() const { return previous_; }
  void GoTo(WizardPage page) {
    previous_ = current_;
    current_ = page;
  }
  void GoBack() { current_ = previous_; }

 private:
  WizardPage current_;
  WizardPage previous_ = WizardPage::kConfiguration;
};

}  // namespace tovrel
