#pragma once
// The wizard's window: the banner with the page caption, the side picture, the pages, and the
// button row (Next, Finish in Next's place when only it is enabled, Cancel; Back and Help are
// never shown). The sheet decides which page shows; the window draws what it is told and
// hands the buttons to the callbacks. SheetView's calls come on the user-interface thread.

#include <QDialog>
#include <QPushButton>
#include <QStackedWidget>
#include <functional>
#include <map>
#include <optional>

#include "gui/Artwork.h"
#include "wizard/SheetView.h"

namespace tovrel::gui {

class WizardWindow final : public QDialog, public SheetView {
  Q_OBJECT

 public:
  // `appTitle` titles the message boxes.
  explicit WizardWindow(const QString& appTitle, QWidget* parent = nullptr);

  // Adds the widget of `page`; the window owns it.
  void AddPage(WizardPage page, QWidget* widget);
  // The wizard's buttons go to these; Escape and the window's close box go to `onCloseRequest`
  // (empty: to `onCancel`), and to neither while Cancel is disabled.
  void SetButtonHandlers(std::function<void()> onNext, std::function<void()> onFinish,
                         std::function<void()> onCancel, std::function<void()> onCloseRequest = {});

  // --- SheetView ---
  void ShowPage(WizardPage page, const std::string& caption) override;
  void PageActivated(WizardPage page) override;
  void EnableButtons(unsigned mask) override;
  void EnableCancel(bool enabled) override;
  std::string ButtonCaption(WizardButton button) const override;
  void SetButtonCaption(WizardButton button, const std::string& caption) override;
  void SetTitle(const std::string& title) override;
  void ShowMessage(const std::string& text) override;
  QuestionAnswer AskRetryCancel(const std::string& text, const std::string& detail) override;
  bool AskYesNo(const std::string& text) override;
  OverTheAirAnswer AskOverTheAir(const std::string& lines,
                                 const std::string& checkBoxText) override;
  void Close() override;

  // --- Inspection, for tests and the measuring aid ---
  QPushButton* Button(WizardButton button) const;
  std::optional<WizardPage> Page() const { return page_; }
  QWidget* PageWidget(WizardPage page) const;
  QString Caption() const { return banner_->Caption(); }
  bool IsClosed() const { return closed_; }

 signals:
  // After `page` has been shown.
  void PageShown(WizardPage page);
  // The sheet closed the window.
  void Closed();

 protected:
  void reject() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Gives the focus to the first control of the page shown that takes it from the keyboard;
  // on a page without one, to the default button (Next or Finish) when it can be pressed,
  // otherwise to the page itself, so that no key but Escape cancels by accident.
  void FocusFirstControl();

  QString appTitle_;
  Banner* banner_;
  QStackedWidget* stack_;
  QPushButton* back_;
  QPushButton* next_;
  QPushButton* finish_;
  QPushButton* cancel_;
  QPushButton* help_;
  std::map<WizardPage, QWidget*> pages_;
  std::optional<WizardPage> page_;
  std::function<void()> onNext_, onFinish_, onCancel_, onCloseRequest_;
  // Escape or the close box: the close-request handler, else Cancel's; none while disabled.
  void RequestClose();
  bool closed_ = false;
};

}  // namespace tovrel::gui
