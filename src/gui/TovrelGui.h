#pragma once
// The Qt front-end put together: the event queue, the window with a widget per page, and the
// wizard's sheet bound to them. Created on the user-interface thread once QApplication exists
// and CTovrelApp has started; destroyed before QApplication (the sheet's pages stop their
// workers as it goes).

#include <memory>

#include "gui/ChooseFilesWidget.h"
#include "gui/ConfigurationWidget.h"
#include "gui/ProgrammingWidget.h"
#include "gui/QtEventQueue.h"
#include "gui/SimplePages.h"
#include "gui/WizardWindow.h"
#include "wizard/CTovrelSheet.h"

namespace tovrel::gui {

struct GuiOptions {
  // The common settings; null: CommonINISettings::Instance().
  CommonINISettings* common = nullptr;
  // Replaces the services the front-end would use (a test's own), applied last.
  std::function<void(SheetServices&)> adjustServices;
};

class TovrelGui {
 public:
  // `settings` must outlive this object.
  explicit TovrelGui(SessionSettings& settings, GuiOptions options = GuiOptions());
  ~TovrelGui();

  // Shows the window on the wizard's start page, then the settings' warnings.
  void Start();

  WizardWindow& Window() { return *window_; }
  CTovrelSheet& Sheet() { return *sheet_; }
  WelcomeWidget& Welcome() { return *welcome_; }
  ChooseFilesWidget& ChooseFiles() { return *chooseFiles_; }
  ConfigurationWidget& Configuration() { return *configuration_; }
  AwaitResetWidget& AwaitReset() { return *awaitReset_; }
  ProgrammingWidget& Programming() { return *programming_; }
  FinishedWidget& Finished() { return *finished_; }

 private:
  SessionSettings& settings_;
  std::vector<std::string> warnings_;
  QtEventQueue queue_;
  // Owned by the window, which outlives the sheet.
  std::unique_ptr<WizardWindow> window_;
  WelcomeWidget* welcome_;
  ChooseFilesWidget* chooseFiles_;
  ConfigurationWidget* configuration_;
  AwaitResetWidget* awaitReset_;
  ProgrammingWidget* programming_;
  FinishedWidget* finished_;
  std::unique_ptr<CTovrelSheet> sheet_;
};

}  // namespace tovrel::gui
