#include "gui/ProgrammingWidget.h"

#include <QTimer>
#include <QVBoxLayout>

#include "gui/GuiText.h"
#include "gui/SimplePages.h"

namespace tovrel::gui {

ProgrammingWidget::ProgrammingWidget(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  animation_ = new ActivityAnimation(this);
  column->addWidget(animation_);
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 0);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  progress_->setRange(0, 100);
  column->addWidget(progress_);
  // The status takes the rest of the page: a text that grows by lines after the page was laid
  // out (the finishing stage's warning) is shown whole, not cut to the height of the one before.
  status_ = TextLabel(this);
  status_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  column->addWidget(status_, 1);
}

ProgrammingWidget::~ProgrammingWidget() { DropNotice(); }

void ProgrammingWidget::SetProgressRange(std::uint32_t maximum) {
  progress_->setRange(0, static_cast<int>(std::min<std::uint32_t>(maximum, 0x7FFFFFFF)));
}

void ProgrammingWidget::SetProgressPosition(std::uint32_t position) {
  progress_->setValue(static_cast<int>(std::min<std::uint32_t>(position, 0x7FFFFFFF)));
}

void ProgrammingWidget::SetStatusText(const std::string& text) { status_->setText(ToQt(text)); }

void ProgrammingWidget::PlayAnimation() { animation_->Play(); }

void ProgrammingWidget::StopAnimation() { animation_->Stop(); }

void ProgrammingWidget::OpenNotice(const std::string& title, const std::string& text) {
  DropNotice();
  popup_ = std::make_unique<CPopupMessage>(title, text, std::string(), [this] {
    // The user closed it: the window goes once its own handler has returned.
    if (notice_) {
      notice_->hide();
      notice_->deleteLater();
    }
    if (onNoticeClosed_) onNoticeClosed_();
  });
  notice_ = new NoticeDialog(*popup_, this);
  notice_->Open();
}

void ProgrammingWidget::CloseNotice() { DropNotice(); }

void ProgrammingWidget::DropNotice() {
  if (notice_) {
    notice_->hide();
    notice_->deleteLater();
    notice_ = nullptr;
  }
  // Gone without closing: nobody is told.
  popup_.reset();
}

}  // namespace tovrel::gui
