/*
 * Joins the wizard's sheet to the Qt window in both directions. The constructor makes the page
 * widgets, hands them and the window to the sheet as its views, and then leads button presses and
 * the closing of a notice back to the sheet. The sheet refers to the queue, the window and the
 * widgets, so it is made after them and destroyed before them. Start sets the sheet going, shows
 * the window and then tells the collected warnings.
 */
#include "gui/TovrelGui.h"

#include <QMessageBox>
#include <QTimer>

#include "gui/GuiDiscovery.h"
#include "gui/GuiText.h"

namespace tovrel::gui {

TovrelGui::TovrelGui(SessionSettings& settings, GuiOptions options)
    : settings_(settings), warnings_(settings.warnings) {
  window_ = std::make_unique<WizardWindow>(ToQt(CTovrelSheet::Caption()));
  welcome_ = new WelcomeWidget();
  chooseFiles_ = new ChooseFilesWidget();
  configuration_ = new ConfigurationWidget();
  awaitReset_ = new AwaitResetWidget();
  programming_ = new ProgrammingWidget();
  finished_ = new FinishedWidget();
  // The widgets were made without a parent; AddPage puts them into the window's stack, which owns
  // them from then on.
  window_->AddPage(WizardPage::kWelcome, welcome_);
  window_->AddPage(WizardPage::kChooseFiles, chooseFiles_);
  window_->AddPage(WizardPage::kConfiguration, configuration_);
  window_->AddPage(WizardPage::kAwaitReset, awaitReset_);
  window_->AddPage(WizardPage::kProgramming, programming_);
  window_->AddPage(WizardPage::kFinished, finished_);

  SheetServices services;
  services.configuration.common = options.common;
  std::optional<DiscoveryTarget> target = DiscoveryTarget::Parse(settings.discoveryAddress);
  // An address that cannot be parsed does not stop the program: the user gets a warning and the
  // default target is used.
  if (!target) {
    warnings_.push_back("The [Download] DiscoveryAddress setting \"" + settings.discoveryAddress +
                        "\" is no address; the search for modems goes to " +
                        DiscoveryTarget::kBroadcast + ".");
    target = DiscoveryTarget();
  }
  services.configuration.discovery = MakeEthernetDiscovery(*target);
  // Runs after the defaults are set, so that it can replace them, and before the services are
  // moved into the sheet.
  if (options.adjustServices) options.adjustServices(services);

  sheet_ =
      std::make_unique<CTovrelSheet>(queue_, settings_,
                                     SheetViews{*window_, *welcome_, *chooseFiles_, *configuration_,
                                                *awaitReset_, *programming_, *finished_},
                                     std::move(services));
  // The sheet may lack this page; its widget then stays in the window with no page bound to it.
  if (sheet_->HasPage(WizardPage::kChooseFiles)) chooseFiles_->SetPage(&sheet_->ChooseFiles());
  configuration_->SetPage(&sheet_->Configuration());
  // The handlers reach through sheet_ when they are called, so it must exist before any of them
  // can fire.
  programming_->SetNoticeClosedHandler([this] { sheet_->Programming().OnNoticeClosed(); });
  window_->SetButtonHandlers([this] { sheet_->OnNext(); }, [this] { sheet_->OnFinish(); },
                             [this] { sheet_->OnCancel(); }, [this] { sheet_->OnCloseRequest(); });
}

TovrelGui::~TovrelGui() {
  // The pages first: their workers end and post nothing more; then the window and the queue.
  sheet_.reset();
  window_.reset();
}

void TovrelGui::Start() {
  sheet_->Start();
  window_->show();
  if (warnings_.empty()) return;
  // Told once the window is up, before anything else is done in it.
  QTimer::singleShot(0, window_.get(), [this] {
    // Each box blocks until it is closed, so the warnings appear one after another. With the
    // window as the timer's context, the call is dropped if the window goes first.
    for (const std::string& warning : warnings_)
      QMessageBox::warning(window_.get(), window_->windowTitle(), ToQt(warning));
  });
}

}  // namespace tovrel::gui
