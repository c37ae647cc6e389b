/*
 * Runs the wizard: it owns the pages and the updater, passes button events to the current page and
 * moves between pages. Start shows the first page. Each move deactivates the old page, changes
 * current_, then shows and activates the new one, whose activation may itself move on. SetUpdater
 * takes the updater, and the programming page fetches it through a callback. Once closed_ is set,
 * button events and moves do nothing.
 */
#include "wizard/CTovrelSheet.h"

#include <chrono>

#include "serial/SerialUpdater.h"
#include "updater/StringTable.h"

namespace tovrel {
namespace {

constexpr int kWizardCaption = 102;  // "Velquor Tovrel"

// The session's pages, as the sheet routes its events to them.
class AwaitResetEntry final : public CCommonPropertyPage {
 public:
  AwaitResetEntry(CTovrelSheet& sheet, CAwaitResetPage& page)
      : CCommonPropertyPage(sheet), page_(page) {}
  // Next, Finish and Deactivate keep the base class's empty bodies, so page_ is not told when it
  // is left.
  void Activate() override { page_.Activate(); }
  void OnCancel() override { page_.OnCancel(); }

 private:
  CAwaitResetPage& page_;
};

class ProgrammingEntry final : public CCommonPropertyPage {
 public:
  ProgrammingEntry(CTovrelSheet& sheet, CProgrammingPage& page)
      : CCommonPropertyPage(sheet), page_(page) {}
  void Activate() override { page_.Activate(); }
  void Deactivate() override { page_.Deactivate(); }
  void OnCancel() override { page_.OnCancel(); }

 private:
  CProgrammingPage& page_;
};

class FinishedEntry final : public CCommonPropertyPage {
 public:
  FinishedEntry(CTovrelSheet& sheet, CFinishedPage& page)
      : CCommonPropertyPage(sheet), page_(page) {}
  void Activate() override { page_.Activate(); }
  void OnFinish() override { page_.OnRunAgain(); }
  void OnCancel() override { page_.OnExit(); }

 private:
  CFinishedPage& page_;
};

// MoveToNextPage walks this order and skips the pages that the session does not have.
constexpr WizardPage kPageOrder[] = {WizardPage::kWelcome,       WizardPage::kChooseFiles,
                                     WizardPage::kConfiguration, WizardPage::kAwaitReset,
                                     WizardPage::kProgramming,   WizardPage::kFinished};

}  // namespace

std::string CTovrelSheet::Caption() { return LoadString(kWizardCaption); }

std::string CTovrelSheet::PageCaption(WizardPage page) {
  switch (page) {
    case WizardPage::kWelcome:
      return CWelcomePage::Caption();
    case WizardPage::kChooseFiles:
      return CChooseFilePage::kCaption;
    case WizardPage::kConfiguration:
      return CComPortPage::kCaption;
    case WizardPage::kAwaitReset:
      return "Waiting for Modem Reset";
    case WizardPage::kProgramming:
      return "Programming ...";
    case WizardPage::kFinished:
      return "Finished!";
  }
  return {};
}

CTovrelSheet::CTovrelSheet(EventQueue& queue, SessionSettings& settings, SheetViews views,
                           SheetServices services)
    : queue_(queue),
      settings_(settings),
      views_(views),
      current_(settings.customSet ? WizardPage::kChooseFiles : WizardPage::kWelcome) {
  // Just one of these two pages is made, the same one that current_ was set to above, so
  // PageObject(current_) finds an entry from the start.
  if (settings_.customSet) {
    chooseFiles_ = std::make_unique<CChooseFilePage>(*this, views_.chooseFiles, settings_,
                                                     std::move(services.fileProbe));
    pages_[WizardPage::kChooseFiles] = chooseFiles_.get();
  } else {
    welcome_ = std::make_unique<CWelcomePage>(*this, views_.welcome);
    pages_[WizardPage::kWelcome] = welcome_.get();
  }
  configuration_ = std::make_unique<CComPortPage>(*this, queue_, views_.configuration, settings_,
                                                  std::move(services.configuration));
  pages_[WizardPage::kConfiguration] = configuration_.get();

  BootLoaderCatcher catcher = std::move(services.catchBootLoader);
  if (!catcher) {
    // The port name is read when the catcher runs, not here, so a port chosen later on the
    // configuration page is the one used.
    catcher = [this](std::atomic<bool>& cancel) {
      return CatchBootLoader(settings_.portName, settings_.updateLog, cancel);
    };
  }
  awaitReset_ = std::make_unique<CAwaitResetPage>(queue_, *this, views_.awaitReset, settings_,
                                                  std::move(catcher));
  // The callback reads updater_ at each call, because no updater exists yet and SetUpdater may
  // replace it between runs.
  programming_ = std::make_unique<CProgrammingPage>(
      queue_, *this, views_.programming, settings_, [this] { return updater_.get(); },
      std::move(services.programming));
  finished_ = std::make_unique<CFinishedPage>(*this, views_.finished, settings_,
                                              [this] { return programming_->EndNote(); });

  // The map keeps raw pointers to these entries. Each entry is held by its own unique_ptr, so the
  // pointers stay valid when adapters_ grows.
  adapters_.push_back(std::make_unique<AwaitResetEntry>(*this, *awaitReset_));
  pages_[WizardPage::kAwaitReset] = adapters_.back().get();
  adapters_.push_back(std::make_unique<ProgrammingEntry>(*this, *programming_));
  pages_[WizardPage::kProgramming] = adapters_.back().get();
  adapters_.push_back(std::make_unique<FinishedEntry>(*this, *finished_));
  pages_[WizardPage::kFinished] = adapters_.back().get();
}

CTovrelSheet::~CTovrelSheet() {
  // Set first, so that a move or Close requested during the teardown returns early instead of
  // looking up a page in the emptied map.
  closed_ = true;
  // The pages' destructors stop their workers and the search; then the updater goes.
  pages_.clear();
  adapters_.clear();
  // Goes before programming_, which its end-note callback dereferences.
  finished_.reset();
  programming_.reset();
  awaitReset_.reset();
  configuration_.reset();
  chooseFiles_.reset();
  welcome_.reset();
  updater_.reset();
}

void CTovrelSheet::Start() {
  if (started_) return;
  started_ = true;
  views_.sheet.SetTitle(Caption());
  // Comes before Show, so that the page's Activate has the last word on the buttons.
  views_.sheet.EnableButtons(kNextButton);
  Show(current_);
}

void CTovrelSheet::OnNext() {
  if (closed_) return;
  PageObject(current_)->OnNext();
}

void CTovrelSheet::OnFinish() {
  if (closed_) return;
  PageObject(current_)->OnFinish();
}

void CTovrelSheet::OnCancel() {
  if (closed_) return;
  PageObject(current_)->OnCancel();
}

// Only the programming page takes the reason; on any other page it is dropped and this acts as a
// plain Cancel.
void CTovrelSheet::CancelWith(const std::string& reason) {
  if (closed_) return;
  if (current_ == WizardPage::kProgramming)
    programming_->OnCancel(reason);
  else
    PageObject(current_)->OnCancel();
}

void CTovrelSheet::OnCloseRequest() {
  // A close request counts as Cancel, so it is ignored while Cancel is disabled.
  if (closed_ || !cancelEnabled_) return;
  if (current_ == WizardPage::kProgramming) {
    const std::string question = programming_->StopQuestion();
    // An empty question means there is nothing to confirm.
    if (!question.empty() && !views_.sheet.AskYesNo(question)) return;
  }
  OnCancel();
}

void CTovrelSheet::EnableButtons(unsigned mask) { views_.sheet.EnableButtons(mask); }

void CTovrelSheet::EnableCancel(bool enabled) {
  // Remembered here because OnCloseRequest does not come through the Cancel button.
  cancelEnabled_ = enabled;
  views_.sheet.EnableCancel(enabled);
}

std::string CTovrelSheet::ButtonCaption(WizardButton button) const {
  return views_.sheet.ButtonCaption(button);
}

void CTovrelSheet::SetButtonCaption(WizardButton button, const std::string& caption) {
  views_.sheet.SetButtonCaption(button, caption);
}

void CTovrelSheet::SetTitle(const std::string& title) { views_.sheet.SetTitle(title); }

QuestionAnswer CTovrelSheet::AskRetryCancel(const std::string& text, const std::string& detail) {
  return views_.sheet.AskRetryCancel(text, detail);
}

// A page that the session lacks is ignored. Going to the page already shown deactivates and
// activates it again, and makes it its own previous page.
void CTovrelSheet::GoTo(WizardPage page) {
  if (closed_ || !HasPage(page)) return;
  PageObject(current_)->Deactivate();
  previous_ = current_;
  current_ = page;
  Show(page);
}

void CTovrelSheet::GoBack() {
  if (closed_ || !HasPage(previous_)) return;
  PageObject(current_)->Deactivate();
  // previous_ is left unchanged, so a second GoBack shows the same page again. MoveToNextPage does
  // not record it either; GoTo does.
  current_ = previous_;
  Show(current_);
}

void CTovrelSheet::MoveToNextPage() {
  if (closed_) return;
  const WizardPage* at = std::find(std::begin(kPageOrder), std::end(kPageOrder), current_);
  for (const WizardPage* p = at + 1; p < std::end(kPageOrder); ++p) {
    // From kWelcome, for example, kChooseFiles has no entry, so the move ends at kConfiguration.
    // After the last page the loop finds nothing and the wizard stays where it is.
    if (!HasPage(*p)) continue;
    PageObject(current_)->Deactivate();
    current_ = *p;
    Show(current_);
    return;
  }
}

void CTovrelSheet::Close() {
  if (closed_) return;
  // Set before Deactivate, so that a page calling back into the sheet cannot move or close it a
  // second time. The pages themselves live on until the destructor, as this call may come from
  // inside one of them.
  closed_ = true;
  PageObject(current_)->Deactivate();
  views_.sheet.Close();
}

void CTovrelSheet::SetUpdater(std::unique_ptr<Updater> updater) {
  // An update that failed or was cancelled may still be returning from its updater.
  if (programming_) {
    // Blocks the caller with no overall limit. The assignment below destroys the old updater, so
    // the worker must have left it by then.
    while (!programming_->WaitForWorker(std::chrono::seconds(1))) {
    }
  }
  updater_ = std::move(updater);
}

bool CTovrelSheet::HasPage(WizardPage page) const { return pages_.count(page) != 0; }

// Throws std::out_of_range for a page that the session lacks, so callers pass current_ or check
// HasPage first.
CCommonPropertyPage* CTovrelSheet::PageObject(WizardPage page) const { return pages_.at(page); }

void CTovrelSheet::Show(WizardPage page) {
  views_.sheet.ShowPage(page, PageCaption(page));
  PageObject(page)->Activate();
  // Unless the activation itself moved on or closed the wizard.
  if (!closed_ && current_ == page) views_.sheet.PageActivated(page);
}

}  // namespace tovrel
