/*
 * Shows the wizard's window, with its banner, side picture, stack of pages and button row, and
 * asks its modal questions. It does not decide where the wizard goes: presses and close requests
 * pass to the handlers from SetButtonHandlers, and the page, the buttons and the closing are set
 * through its public methods. Until Close sets closed_, Escape and the title bar's close button
 * only make a request; afterwards they take effect. Cancel's enabled state governs these requests
 * as well as the button.
 */
#include "gui/WizardWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QStyle>
#include <QVBoxLayout>

#include "gui/GuiText.h"

namespace tovrel::gui {
namespace {

QFrame* Rule(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

}  // namespace

WizardWindow::WizardWindow(const QString& appTitle, QWidget* parent)
    : QDialog(parent), appTitle_(appTitle) {
  setWindowTitle(appTitle);
  setWindowIcon(ProgramIcon());
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowFlag(Qt::WindowMinimizeButtonHint, true);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  banner_ = new Banner(this);
  outer->addWidget(banner_);
  outer->addWidget(Rule(this));

  // The pages sit on the theme's base colour, the side picture at their left.
  auto* body = new QWidget(this);
  body->setBackgroundRole(QPalette::Base);
  body->setAutoFillBackground(true);
  auto* bodyRow = new QHBoxLayout(body);
  bodyRow->setContentsMargins(0, 0, 0, 0);
  bodyRow->addWidget(new SidePicture(body));
  stack_ = new QStackedWidget(body);
  // A margin of one text line on each side grows with the font.
  stack_->setContentsMargins(fontMetrics().height(), fontMetrics().height(), fontMetrics().height(),
                             fontMetrics().height());
  bodyRow->addWidget(stack_, 1);
  outer->addWidget(body, 1);
  outer->addWidget(Rule(this));

  auto* buttons = new QHBoxLayout();
  const int margin = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
  buttons->setContentsMargins(margin, margin, margin, margin);
  buttons->addStretch(1);
  back_ = new QPushButton(QStringLiteral("< &Back"), this);
  next_ = new QPushButton(QStringLiteral("&Next >"), this);
  finish_ = new QPushButton(QStringLiteral("&Finish"), this);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  help_ = new QPushButton(QStringLiteral("&Help"), this);
  for (QPushButton* b : {back_, next_, finish_, cancel_, help_}) buttons->addWidget(b);
  // Back stays hidden from here on: EnableButtons changes whether it is enabled, not whether it is
  // visible.
  back_->hide();
  help_->hide();
  finish_->hide();
  next_->setDefault(true);
  outer->addLayout(buttons);

  connect(next_, &QPushButton::clicked, this, [this] {
    // A press before SetButtonHandlers finds an empty function and does nothing.
    if (onNext_ && next_->isEnabled()) onNext_();
  });
  connect(finish_, &QPushButton::clicked, this, [this] {
    if (onFinish_ && finish_->isEnabled()) onFinish_();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (onCancel_ && cancel_->isEnabled()) onCancel_();
  });
}

void WizardWindow::AddPage(WizardPage page, QWidget* widget) {
  // Only a lookup from page to widget; the stack below takes ownership.
  pages_[page] = widget;
  stack_->addWidget(widget);
}

void WizardWindow::SetButtonHandlers(std::function<void()> onNext, std::function<void()> onFinish,
                                     std::function<void()> onCancel,
                                     std::function<void()> onCloseRequest) {
  onNext_ = std::move(onNext);
  onFinish_ = std::move(onFinish);
  onCancel_ = std::move(onCancel);
  onCloseRequest_ = std::move(onCloseRequest);
}

void WizardWindow::ShowPage(WizardPage page, const std::string& caption) {
  page_ = page;
  banner_->SetCaption(ToQt(caption));
  // For a page that was never added, the stack keeps its current widget, but the caption changes
  // and PageShown is still emitted.
  if (QWidget* w = PageWidget(page)) {
    stack_->setCurrentWidget(w);
    FocusFirstControl();
  }
  emit PageShown(page);
}

void WizardWindow::PageActivated(WizardPage page) {
  // The page's activation may have enabled, disabled or shown what takes the focus.
  if (page_ == page) FocusFirstControl();
}

// Tries the page's own controls in tab order, then whichever of Next and Finish is the default
// button, and at last the page itself.
void WizardWindow::FocusFirstControl() {
  QWidget* page = stack_->currentWidget();
  if (!page) return;
  auto takesFocus = [this](QWidget* w) {
    // isVisibleTo asks whether the control would show once the window does. isVisible would be
    // false for each control while the window is still hidden, as it is when the first page is set
    // before show().
    return (w->focusPolicy() & Qt::TabFocus) != 0 && w->isEnabled() && w->isVisibleTo(this);
  };
  // The focus chain is a ring through the whole window, so the walk ends on coming back to the
  // page, and the ancestor test skips the controls outside it.
  for (QWidget* w = page->nextInFocusChain(); w && w != page; w = w->nextInFocusChain()) {
    if (page->isAncestorOf(w) && takesFocus(w)) {
      w->setFocus(Qt::TabFocusReason);
      return;
    }
  }
  for (QPushButton* b : {next_, finish_}) {
    if (b->isDefault() && takesFocus(b)) {
      b->setFocus(Qt::TabFocusReason);
      return;
    }
  }
  page->setFocus(Qt::TabFocusReason);
}

void WizardWindow::EnableButtons(unsigned mask) {
  back_->setEnabled((mask & kBackButton) != 0);
  // Next and Finish share one place. Only Finish without Next swaps them: with both bits set, Next
  // stays visible and Finish is enabled but hidden, and with neither, a disabled Next is shown.
  const bool finishOnly = (mask & kFinishButton) != 0 && (mask & kNextButton) == 0;
  next_->setVisible(!finishOnly);
  finish_->setVisible(finishOnly);
  next_->setEnabled((mask & kNextButton) != 0);
  finish_->setEnabled((mask & kFinishButton) != 0);
  next_->setDefault(!finishOnly);
  finish_->setDefault(finishOnly);
}

void WizardWindow::EnableCancel(bool enabled) { cancel_->setEnabled(enabled); }

QPushButton* WizardWindow::Button(WizardButton button) const {
  switch (button) {
    case kBackButton:
      return back_;
    case kNextButton:
      return next_;
    case kFinishButton:
      return finish_;
    case kCancelButton:
      return cancel_;
  }
  // Reached for a value outside the four cases; ButtonCaption then gives an empty string and
  // SetButtonCaption does nothing.
  return nullptr;
}

std::string WizardWindow::ButtonCaption(WizardButton button) const {
  QPushButton* b = Button(button);
  // The text includes the "&" that marks the shortcut key, as in "&Next >".
  return b ? FromQt(b->text()) : std::string();
}

void WizardWindow::SetButtonCaption(WizardButton button, const std::string& caption) {
  if (QPushButton* b = Button(button)) b->setText(ToQt(caption));
}

void WizardWindow::SetTitle(const std::string& title) { setWindowTitle(ToQt(title)); }

void WizardWindow::ShowMessage(const std::string& text) {
  // Uses the title given at construction, which SetTitle does not change. exec runs its own event
  // loop, so posted tasks and timers go on while the box is open.
  QMessageBox box(QMessageBox::Warning, appTitle_, ToQt(text), QMessageBox::Ok, this);
  box.exec();
}

QuestionAnswer WizardWindow::AskRetryCancel(const std::string& text, const std::string& detail) {
  QMessageBox box(QMessageBox::Warning, appTitle_, ToQt(text),
                  QMessageBox::Retry | QMessageBox::Cancel, this);
  if (!detail.empty()) box.setInformativeText(ToQt(detail));
  box.setDefaultButton(QMessageBox::Retry);
  box.setEscapeButton(QMessageBox::Cancel);
  // Any result but Retry, Escape included, counts as Cancel.
  return box.exec() == QMessageBox::Retry ? QuestionAnswer::kRetry : QuestionAnswer::kCancel;
}

bool WizardWindow::AskYesNo(const std::string& text) {
  QMessageBox box(QMessageBox::Question, appTitle_, ToQt(text), QMessageBox::NoButton, this);
  QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
  QPushButton* no = box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
  // No is both the default and the escape button, so neither a stray Enter nor closing the box
  // agrees to anything.
  box.setDefaultButton(no);
  box.setEscapeButton(no);
  box.exec();
  return box.clickedButton() == yes;
}

OverTheAirAnswer WizardWindow::AskOverTheAir(const std::string& lines,
                                             const std::string& checkBoxText) {
  QMessageBox box(QMessageBox::Warning, appTitle_, ToQt(lines), QMessageBox::NoButton, this);
  QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
  QPushButton* no = box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
  // Unlike in AskYesNo, Enter means Yes here; Escape still means No.
  box.setDefaultButton(yes);
  box.setEscapeButton(no);
  auto* check = new QCheckBox(ToQt(checkBoxText), &box);
  check->setChecked(false);
  box.setCheckBox(check);
  box.exec();
  OverTheAirAnswer answer;
  answer.proceed = box.clickedButton() == yes;
  // Read whichever button was pressed: No with the box ticked gives proceed false and doNotPrompt
  // true. The check box belongs to the message box, so it must be read before that goes out of
  // scope.
  answer.doNotPrompt = check->isChecked();
  return answer;
}

void WizardWindow::Close() {
  if (closed_) return;
  // Set before hide() and the signal, so that a close or a second Close() arriving during either
  // finds the window already closed, and Closed is emitted only once.
  closed_ = true;
  hide();
  emit Closed();
}

QWidget* WizardWindow::PageWidget(WizardPage page) const {
  auto it = pages_.find(page);
  return it == pages_.end() ? nullptr : it->second;
}

void WizardWindow::RequestClose() {
  // While Cancel is disabled, the window cannot be closed by Escape or the title bar either.
  if (!cancel_->isEnabled()) return;
  // Without a close handler, the request counts as a press of Cancel.
  if (onCloseRequest_)
    onCloseRequest_();
  else if (onCancel_)
    onCancel_();
}

// QDialog calls this for Escape and would hide the window at once; before Close it becomes a
// request instead.
void WizardWindow::reject() {
  if (closed_) {
    QDialog::reject();
    return;
  }
  RequestClose();
}

void WizardWindow::closeEvent(QCloseEvent* event) {
  if (closed_) {
    event->accept();
    return;
  }
  // Refusing the event keeps the window open while the handler decides; if it agrees, it hides the
  // window through Close().
  event->ignore();
  RequestClose();
}

}  // namespace tovrel::gui
