/*
 * Shows a CPopupMessage as a modeless warning: the popup supplies the texts and the vertical
 * layout, and hears of OK and of the close box. The constructor makes the controls and calls
 * Arrange, which fixes the size; Open then relies on that size to centre the dialog. popup_ is a
 * reference, so the popup must outlive the dialog.
 */
#include "gui/NoticeDialog.h"

#include <QCloseEvent>
#include <QStyle>
#include <cmath>

#include "gui/GuiText.h"

namespace tovrel::gui {
namespace {

// Dialog layout in the units of the window's font: a quarter of the average character width
// across, an eighth of the line height down.
constexpr int kMargin = 7;
// At a quarter of a character each, 190 units hold a line of about 47 average characters.
constexpr int kTextWidth = 190;
constexpr int kOkWidth = 50;

}  // namespace

NoticeDialog::NoticeDialog(CPopupMessage& popup, QWidget* parent) : QDialog(parent), popup_(popup) {
  setWindowTitle(ToQt(popup.Title()));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setModal(false);
  icon_ = new QLabel(this);
  const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon_->setPixmap(style()
                       ->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this)
                       .pixmap(iconSize, iconSize));
  text_ = new QLabel(ToQt(popup.Text()), this);
  text_->setWordWrap(true);
  text_->setTextFormat(Qt::PlainText);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (popup.HasCheckBox()) check_ = new QCheckBox(ToQt(popup.CheckBoxText()), this);
  ok_ = new QPushButton(QStringLiteral("OK"), this);
  ok_->setDefault(true);
  // Without a check box check_ is null and OnOk gets false. The click only reports to the popup;
  // this handler does not close the dialog.
  connect(ok_, &QPushButton::clicked, this, [this] { popup_.OnOk(check_ && check_->isChecked()); });
  Arrange();
}

// Measures the controls in pixels, hands their heights to the popup in font units and turns the
// positions it returns back into pixels.
void NoticeDialog::Arrange() {
  const QFontMetrics fm = fontMetrics();
  const double dluX = fm.averageCharWidth() / 4.0;
  const double dluY = fm.height() / 8.0;
  auto px = [](int units, double unit) { return static_cast<int>(std::lround(units * unit)); };
  // Heights round up so that no control is cut short: at a line height of 16 pixels a unit is 2,
  // and a text of 33 pixels counts as 17 units, or 34 pixels.
  auto units = [](int pixels, double unit) { return static_cast<int>(std::ceil(pixels / unit)); };

  const int iconPx = icon_->pixmap().deviceIndependentSize().toSize().height();
  const int textLeft = px(kMargin, dluX) + iconPx + px(kMargin, dluX);
  const int textWidth = px(kTextWidth, dluX);
  // Measured at the very width the label gets below, in a rectangle too tall to limit the wrapped
  // text.
  const int textHeightPx =
      fm.boundingRect(QRect(0, 0, textWidth, 1 << 20), Qt::TextWordWrap, text_->text()).height();

  CPopupMessage::Metrics m;
  m.textTop = kMargin;
  m.textHeight = units(textHeightPx, dluY);
  m.checkBoxHeight = check_ ? units(check_->sizeHint().height(), dluY) : 0;
  m.okHeight = units(ok_->sizeHint().height(), dluY);
  m.iconHeight = units(iconPx, dluY);
  m.bottomMargin = kMargin;
  const CPopupMessage::Layout l = popup_.Arrange(m);

  const int width = textLeft + textWidth + px(kMargin, dluX);
  icon_->setGeometry(px(kMargin, dluX), px(l.iconTop, dluY), iconPx, iconPx);
  text_->setGeometry(textLeft, px(m.textTop, dluY), textWidth, px(m.textHeight, dluY));
  if (check_) {
    check_->setGeometry(textLeft, px(l.checkBoxTop, dluY), textWidth, check_->sizeHint().height());
  }
  const int okWidth = std::max(px(kOkWidth, dluX), ok_->sizeHint().width());
  ok_->setGeometry((width - okWidth) / 2, px(l.okTop, dluY), okWidth, ok_->sizeHint().height());
  setFixedSize(width, px(l.height, dluY));
}

void NoticeDialog::Open() {
  if (QWidget* owner = parentWidget()) {
    QWidget* top = owner->window();
    // Restored first, so that the dialog is centred on the window as the user sees it and not on
    // its minimized state.
    if (top->isMinimized()) top->showNormal();
    move(top->frameGeometry().center() - QPoint(width() / 2, height() / 2));
  }
  show();
  raise();
  activateWindow();
}

void NoticeDialog::closeEvent(QCloseEvent* event) {
  // The close box: the notice closes without its check box.
  popup_.Close();
  event->accept();
}

}  // namespace tovrel::gui
