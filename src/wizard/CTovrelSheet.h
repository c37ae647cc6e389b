#pragma once
// The wizard: its pages, the updater the Configuration page made for the Programming page, and
// the navigation between the pages. It is the pages' WizardControl; it draws nothing itself but
// asks its SheetView. A front-end routes the wizard's buttons to OnNext, OnFinish and OnCancel
// and each page's own controls to that page (Welcome(), ChooseFiles(), Configuration()).
//
// Threads: everything runs on the user-interface thread, the one that runs the EventQueue.
//
// Navigation:
//   start                      Welcome, or Choose files with customSet
//   Welcome / Choose files     Next: Configuration (in page order)
//   Configuration              Next: network interface, Programming (previous: Configuration);
//                              "Boot", Waiting for Modem Reset (in page order); failure: stays
//   Waiting for Modem Reset    caught: Programming (previous: Waiting for Modem Reset);
//                              failure, Retry: a new attempt on the same page
//   Programming                success: Finished; failure, Retry: the previous page
//   Finished                   Run Again: Waiting for Modem Reset ("Boot") or Configuration
//   any                        Cancel, Exit, or Cancel in a failure question: closed

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/SessionSettings.h"
#include "session/CAwaitResetPage.h"
#include "session/CFinishedPage.h"
#include "session/CProgrammingPage.h"
#include "session/EventQueue.h"
#include "session/WizardControl.h"
#include "updater/Updater.h"
#include "wizard/CChooseFilePage.h"
#include "wizard/CComPortPage.h"
#include "wizard/CCommonPropertyPage.h"
#include "wizard/CWelcomePage.h"
#include "wizard/SheetView.h"

namespace tovrel {

// The views of the wizard and its pages; all must outlive the sheet.
struct SheetViews {
  SheetView& sheet;
  WelcomeView& welcome;
  ChooseFileView& chooseFiles;
  ComPortView& configuration;
  AwaitResetView& awaitReset;
  ProgrammingView& programming;
  FinishedView& finished;
};

// What the pages use besides their views.
struct SheetServices {
  ComPortServices configuration;
  // Catches the boot loader on settings.portName; empty: CatchBootLoader on the serial port.
  BootLoaderCatcher catchBootLoader;
  ProgrammingOptions programming;
  FileProbe fileProbe = DefaultFileProbe();
};

class CTovrelSheet final : public WizardControl {
 public:
  // The wizard's caption: string 102.
  static std::string Caption();
  // The caption of each page.
  static std::string PageCaption(WizardPage page);

  // Creates the pages (Welcome unless customSet, Choose files only with customSet). `queue`,
  // `settings` and the views must outlive the sheet.
  CTovrelSheet(EventQueue& queue, SessionSettings& settings, SheetViews views,
               SheetServices services = SheetServices());
  // Stops what the pages still run, then deletes the pages and the updater.
  ~CTovrelSheet() override;

  // Shows the wizard on its start page with only Next enabled.
  void Start();

  // --- The wizard's buttons ---
  void OnNext();
  void OnFinish();
  void OnCancel();
  // Cancel for a reason of the front-end's (a signal): on the Programming page `reason` is
  // what the update log says stopped the update; elsewhere as OnCancel.
  void CancelWith(const std::string& reason);
  // Escape or the window's close box: as OnCancel, but first, when the Programming page has a
  // question for stopping its update (CProgrammingPage::StopQuestion), it is asked with Yes
  // and No; No keeps the update going. Nothing while Cancel is disabled.
  void OnCloseRequest();

  // --- WizardControl, for the pages ---
  void EnableButtons(unsigned mask) override;
  void EnableCancel(bool enabled) override;
  std::string ButtonCaption(WizardButton button) const override;
  void SetButtonCaption(WizardButton button, const std::string& caption) override;
  void SetTitle(const std::string& title) override;
  QuestionAnswer AskRetryCancel(const std::string& text, const std::string& detail) override;
  // Shows `page`, remembering the current page as the previous page.
  void GoTo(WizardPage page) override;
  // Shows the previous page.
  void GoBack() override;
  // Closes the wizard; further events are ignored.
  void Close() override;

  // Shows the page after the current one in page order; the previous page stays as it was.
  void MoveToNextPage();
  void ShowMessage(const std::string& text) override { views_.sheet.ShowMessage(text); }
  SheetView& View() const { return views_.sheet; }

  // The current updater, owned by the sheet; null when there is none.
  Updater* GetUpdater() const { return updater_.get(); }
  // Replaces the current updater (null deletes it). The previous one is deleted once an update
  // that still ends on it has ended.
  void SetUpdater(std::unique_ptr<Updater> updater);

  // --- Inspection ---
  WizardPage CurrentPage() const { return current_; }
  WizardPage PreviousPage() const { return previous_; }
  bool HasPage(WizardPage page) const;
  bool Closed() const { return closed_; }
  // Whether the settings are to be written back when the wizard has closed: the Programming
  // page was reached.
  bool SettingsToBeSaved() const { return settings_.saveOnExit; }

  // The pages; a page the sheet does not hold must not be asked for.
  CWelcomePage& Welcome() { return *welcome_; }
  CChooseFilePage& ChooseFiles() { return *chooseFiles_; }
  CComPortPage& Configuration() { return *configuration_; }
  CAwaitResetPage& AwaitReset() { return *awaitReset_; }
  CProgrammingPage& Programming() { return *programming_; }
  CFinishedPage& Finished() { return *finished_; }

 private:
  CCommonPropertyPage* PageObject(WizardPage page) const;
  void Show(WizardPage page);

  EventQueue& queue_;
  SessionSettings& settings_;
  SheetViews views_;
  // Declared before the pages: it outlives the Programming page's worker.
  std::unique_ptr<Updater> updater_;

  std::unique_ptr<CWelcomePage> welcome_;
  std::unique_ptr<CChooseFilePage> chooseFiles_;
  std::unique_ptr<CComPortPage> configuration_;
  std::unique_ptr<CAwaitResetPage> awaitReset_;
  std::unique_ptr<CProgrammingPage> programming_;
  std::unique_ptr<CFinishedPage> finished_;
  // The session's pages as the sheet routes events to them.
  std::vector<std::unique_ptr<CCommonPropertyPage>> adapters_;
  // Every page present, by its place.
  std::map<WizardPage, CCommonPropertyPage*> pages_;

  WizardPage current_;
  WizardPage previous_ = WizardPage::kConfiguration;
  bool started_ = false;
  bool closed_ = false;
  bool cancelEnabled_ = true;
};

}  // namespace tovrel
