#pragma once
// The modeless notice window of a CPopupMessage: the exclamation icon left of the text,
// vertically centred on it, the optional check box and the OK button where the notice's
// Arrange puts them, in dialog units of the window's font.

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "wizard/CPopupMessage.h"

namespace tovrel::gui {

class NoticeDialog final : public QDialog {
  Q_OBJECT

 public:
  // `popup` must outlive the window; OK and the close box close it through `popup`.
  NoticeDialog(CPopupMessage& popup, QWidget* parent);

  // Shows the window: brings `parent` back from a minimised state, centres itself on it and
  // comes to the front.
  void Open();
  QPushButton* OkButton() const { return ok_; }
  QString Text() const { return text_->text(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Arrange();

  CPopupMessage& popup_;
  QLabel* icon_;
  QLabel* text_;
  QCheckBox* check_ = nullptr;
  QPushButton* ok_;
};

}  // namespace tovrel::gui
