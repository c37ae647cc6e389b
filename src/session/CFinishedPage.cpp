/*
 * Shows the closing text and borrows the wizard's Finish and Cancel buttons under other captions.
 * Activate saves the original captions before replacing them, and OnRunAgain puts them back;
 * OnExit closes the wizard without restoring them. The interface name picks both the text and the
 * page that a new run starts from.
 */
#include "session/CFinishedPage.h"

#include "updater/StringTable.h"

namespace tovrel {
namespace {
constexpr int kSerialDoneText = 114;
constexpr int kNetworkDoneText = 115;
constexpr int kRunAgainCaption = 107;  // "&Run Again"
constexpr int kExitCaption = 109;      // "E&xit"

bool IsSerial(const SessionSettings& settings) { return settings.interfaceName == "Boot"; }
}  // namespace

CFinishedPage::CFinishedPage(WizardControl& wizard, FinishedView& view,
                             const SessionSettings& settings, std::function<std::string()> note)
    : wizard_(wizard), view_(view), settings_(settings), note_(std::move(note)) {}

void CFinishedPage::Activate() {
  std::string text = LoadString(IsSerial(settings_) ? kSerialDoneText : kNetworkDoneText);
  if (const std::string note = note_ ? note_() : std::string(); !note.empty())
    text += "\r\n\r\n" + note;
  view_.SetFinishedText(text);
  // A second Activate with no OnRunAgain in between must not save this page's own captions as the
  // originals.
  if (!captionsSaved_) {
    savedFinishCaption_ = wizard_.ButtonCaption(kFinishButton);
    savedCancelCaption_ = wizard_.ButtonCaption(kCancelButton);
    captionsSaved_ = true;
  }
  wizard_.SetButtonCaption(kFinishButton, LoadString(kRunAgainCaption));
  wizard_.SetButtonCaption(kCancelButton, LoadString(kExitCaption));
  wizard_.EnableButtons(kFinishButton);
}

void CFinishedPage::OnRunAgain() {
  // Before the first Activate the saved strings are empty, and restoring them would blank the
  // buttons.
  if (captionsSaved_) {
    wizard_.SetButtonCaption(kFinishButton, savedFinishCaption_);
    wizard_.SetButtonCaption(kCancelButton, savedCancelCaption_);
    captionsSaved_ = false;
  }
  wizard_.EnableButtons(kNextButton);
  wizard_.GoTo(IsSerial(settings_) ? WizardPage::kAwaitReset : WizardPage::kConfiguration);
}

void CFinishedPage::OnExit() { wizard_.Close(); }

}  // namespace tovrel
