#pragma once
// The Programming page: the activity animation, the progress bar, the phase text, and the
// modeless "Comm Timeout" notice.

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>
#include <functional>
#include <memory>

#include "gui/Artwork.h"
#include "gui/NoticeDialog.h"
#include "session/ProgrammingView.h"

namespace tovrel::gui {

class ProgrammingWidget final : public QWidget, public ProgrammingView {
  Q_OBJECT

 public:
  explicit ProgrammingWidget(QWidget* parent = nullptr);
  ~ProgrammingWidget() override;
  // Called when the user closes the notice (the page's OnNoticeClosed).
  void SetNoticeClosedHandler(std::function<void()> handler) {
    onNoticeClosed_ = std::move(handler);
  }

  void SetProgressRange(std::uint32_t maximum) override;
  void SetProgressPosition(std::uint32_t position) override;
  void SetStatusText(const std::string& text) override;
  void PlayAnimation() override;
  void StopAnimation() override;
  void OpenNotice(const std::string& title, const std::string& text) override;
  void CloseNotice() override;

  // --- Inspection ---
  QProgressBar* Progress() const { return progress_; }
  ActivityAnimation* Animation() const { return animation_; }
  QString StatusText() const { return status_->text(); }
  NoticeDialog* Notice() const { return notice_; }

 private:
  void DropNotice();

  ActivityAnimation* animation_;
  QProgressBar* progress_;
  QLabel* status_;
  std::unique_ptr<CPopupMessage> popup_;
  QPointer<NoticeDialog> notice_;
  std::function<void()> onNoticeClosed_;
};

}  // namespace tovrel::gui
