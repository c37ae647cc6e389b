#pragma once
// The program's pictures, drawn with QPainter in the colours of the desktop's palette and
// sized from its font, so that they follow the theme and stay sharp at any scale: the banner
// at the top of the wizard, the side picture at the left of every page, the activity
// animation of the Programming page, and the window icon.

#include <QIcon>
#include <QTimer>
#include <QWidget>

namespace tovrel::gui {

// The wizard's banner: the page caption on the theme's base colour, a modem sending waves at
// its right.
class Banner final : public QWidget {
  Q_OBJECT

 public:
  explicit Banner(QWidget* parent = nullptr);
  void SetCaption(const QString& caption);
  QString Caption() const { return caption_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString caption_;
};

// The strip at the left of every page.
class SidePicture final : public QWidget {
  Q_OBJECT

 public:
  explicit SidePicture(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Data flowing from the computer to the modem while it plays; still when stopped.
class ActivityAnimation final : public QWidget {
  Q_OBJECT

 public:
  explicit ActivityAnimation(QWidget* parent = nullptr);
  // From the first frame, in an endless loop.
  void Play();
  void Stop();
  bool Playing() const { return timer_.isActive(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer timer_;
  int frame_ = 0;
};

// The window icon: the modem with its waves.
QIcon ProgramIcon();

}  // namespace tovrel::gui
