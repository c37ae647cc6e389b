/*
 * Paints the program's pictures from palette colours and proportions of the space given, so they
 * follow the theme and scale without image files. DrawModem and DrawComputer work inside a box
 * chosen by the caller and are shared by the widgets and the icon. The animation's timer only
 * advances frame_ and requests a repaint; its paintEvent derives the whole picture from frame_ and
 * Playing().
 */
#include "gui/Artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tovrel::gui {
namespace {

// One cycle lasts 12 * 80 = 960 ms. Keep the frame count a multiple of 3, or the wave sequence in
// ActivityAnimation::paintEvent jumps when the frame wraps.
constexpr int kFrames = 12;
constexpr int kFrameMs = 80;
constexpr int kDots = 7;

// A modem standing in `box`: its body, the antenna and three waves towards the upper right.
void DrawModem(QPainter& p, const QRectF& box, const QColor& body, const QColor& ink, int waves) {
  const qreal w = box.width();
  const qreal h = box.height();
  QRectF front(box.left(), box.top() + h * 0.45, w * 0.62, h * 0.5);
  // The lower bound of one keeps the outline visible in the smallest icons, where 3% of the width
  // is below a pixel.
  p.setPen(QPen(ink, std::max<qreal>(1.0, w * 0.03)));
  p.setBrush(body);
  p.drawRoundedRect(front, w * 0.06, w * 0.06);
  // Lamps on its front.
  p.setBrush(ink);
  const qreal lamp = w * 0.05;
  for (int i = 0; i < 3; ++i) {
    p.drawEllipse(QPointF(front.left() + front.width() * (0.25 + 0.2 * i),
                          front.top() + front.height() * 0.65),
                  lamp / 2, lamp / 2);
  }
  // The antenna.
  const QPointF foot(front.right() - front.width() * 0.18, front.top());
  // The antenna stands at 0.62 * 0.82 of the box's width and its tip at 0.3 of the height.
  // SidePicture::paintEvent repeats these factors to find the tip, so change both together.
  const QPointF tip(foot.x(), box.top() + h * 0.3);
  p.drawLine(foot, tip);
  p.drawEllipse(tip, lamp * 0.6, lamp * 0.6);
  // Waves.
  p.setBrush(Qt::NoBrush);
  // With no waves the loop draws nothing. Three reach 0.24 of the width from the tip, which stays
  // inside a square box.
  for (int i = 1; i <= waves; ++i) {
    const qreal r = w * 0.08 * i;
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock, so this
    // runs from -30 to 70 degrees.
    p.drawArc(QRectF(tip.x() - r, tip.y() - r, 2 * r, 2 * r), -30 * 16, 100 * 16);
  }
}

// A computer's screen and its foot in `box`.
void DrawComputer(QPainter& p, const QRectF& box, const QColor& body, const QColor& ink) {
  const qreal w = box.width();
  const qreal h = box.height();
  p.setPen(QPen(ink, std::max<qreal>(1.0, w * 0.04)));
  p.setBrush(body);
  QRectF screen(box.left(), box.top(), w, h * 0.7);
  p.drawRoundedRect(screen, w * 0.06, w * 0.06);
  p.drawLine(QPointF(box.center().x(), screen.bottom()), QPointF(box.center().x(), box.bottom()));
  p.drawLine(QPointF(box.left() + w * 0.25, box.bottom()),
             QPointF(box.right() - w * 0.25, box.bottom()));
}

}  // namespace

Banner::Banner(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
}

void Banner::SetCaption(const QString& caption) {
  caption_ = caption;
  // The caption is painted, not held in a label, so assistive tools learn it only from here.
  setAccessibleName(caption);
  update();
}

QSize Banner::sizeHint() const {
  const int line = fontMetrics().height();
  return {line * 30, line * 4};
}

void Banner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  const int line = fontMetrics().height();
  QFont title = font();
  title.setBold(true);
  title.setPointSizeF(title.pointSizeF() * 1.25);
  p.setFont(title);
  p.setPen(pal.color(QPalette::Text));
  // Keeps the caption clear of the modem. With a height of 80 and a line of 20, the text ends 100
  // from the right edge and the modem's box starts at 84.
  QRect text = rect().adjusted(line, 0, -height() - line, 0);
  p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, caption_);
  const qreal side = height() * 0.8;
  DrawModem(p, QRectF(width() - side - line, (height() - side) / 2, side, side),
            pal.color(QPalette::Button), pal.color(QPalette::Highlight), 3);
}

SidePicture::SidePicture(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

QSize SidePicture::sizeHint() const {
  const int line = fontMetrics().height();
  return {line * 8, line * 16};
}

void SidePicture::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  QLinearGradient sky(rect().topLeft(), rect().bottomLeft());
  sky.setColorAt(0, pal.color(QPalette::Highlight));
  sky.setColorAt(1, pal.color(QPalette::Base));
  p.fillRect(rect(), sky);
  const qreal w = width();
  // The modem near the bottom, its waves rising from its antenna to the top.
  const QRectF modem(w * 0.18, height() - w * 1.05, w * 0.7, w * 0.7);
  DrawModem(p, modem, pal.color(QPalette::Base), pal.color(QPalette::Text), 3);
  // The tip of the antenna just drawn, computed with DrawModem's own factors so that the large
  // waves share its centre.
  const QPointF antenna(modem.left() + modem.width() * 0.62 * 0.82,
                        modem.top() + modem.height() * 0.3);
  p.setPen(QPen(pal.color(QPalette::HighlightedText), std::max<qreal>(1.0, w * 0.02)));
  p.setBrush(Qt::NoBrush);
  // Starts at 2, a radius of 0.44 of the width, to stay outside the modem's own waves, which reach
  // about 0.17. The arcs span 50 to 130 degrees, centred on straight up.
  for (int i = 2; i <= 6; ++i) {
    const qreal r = w * 0.22 * i;
    p.drawArc(QRectF(antenna.x() - r, antenna.y() - r, 2 * r, 2 * r), 50 * 16, 80 * 16);
  }
}

ActivityAnimation::ActivityAnimation(QWidget* parent) : QWidget(parent) {
  timer_.setInterval(kFrameMs);
  connect(&timer_, &QTimer::timeout, this, [this] {
    frame_ = (frame_ + 1) % kFrames;
    update();
  });
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAccessibleName(QStringLiteral("Activity"));
}

// Starts again from the first frame, and the update shows it at once instead of after the first
// timer interval.
void ActivityAnimation::Play() {
  frame_ = 0;
  timer_.start();
  update();
}

void ActivityAnimation::Stop() {
  timer_.stop();
  // No further tick will request a repaint, so the idle picture needs this one.
  update();
}

QSize ActivityAnimation::sizeHint() const {
  const int line = fontMetrics().height();
  return {line * 18, line * 3};
}

void ActivityAnimation::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  const qreal h = height();
  const qreal side = h * 0.9;
  // Caps the scene at eight picture sides and centres it, so a wide window doesn't pull the
  // computer and modem far apart.
  const qreal width = std::min<qreal>(this->width(), side * 8);
  const qreal left = (this->width() - width) / 2;
  DrawComputer(p, QRectF(left, (h - side) / 2, side, side), pal.color(QPalette::Base),
               pal.color(QPalette::Text));
  DrawModem(p, QRectF(left + width - side, (h - side) / 2, side, side), pal.color(QPalette::Base),
            pal.color(QPalette::Text), Playing() ? 1 + frame_ % 3 : 0);
  // The dots between them: one bright dot runs towards the modem while data flows.
  const qreal from = left + side * 1.3;
  const qreal to = left + width - side * 1.3;
  const qreal radius = h * 0.07;
  // Spreads the 12 frames over the 7 dots by integer division: frame 0 lights dot 0, frame 6 dot 3
  // and frame 11 dot 6. At rest, -1 matches no dot.
  const int lit = Playing() ? frame_ * kDots / kFrames : -1;
  p.setPen(Qt::NoPen);
  for (int i = 0; i < kDots; ++i) {
    QColor c = i == lit ? pal.color(QPalette::Highlight) : pal.color(QPalette::Mid);
    p.setBrush(c);
    // Dividing by kDots - 1 puts the first dot on `from` and the last on `to`, so kDots must be at
    // least 2.
    const qreal x = from + (to - from) * i / (kDots - 1);
    p.drawEllipse(QPointF(x, h * 0.4), i == lit ? radius * 1.5 : radius,
                  i == lit ? radius * 1.5 : radius);
  }
}

// Needs a running GUI application, as QPixmap does. The colours are taken at the time of the call,
// so an icon already made doesn't follow a later palette change.
QIcon ProgramIcon() {
  QIcon icon;
  // Each size is drawn afresh instead of scaled, which keeps the lines crisp.
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pixmap(size, size);
    // A new pixmap's content is undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette pal;
    DrawModem(p, QRectF(size * 0.08, size * 0.04, size * 0.9, size * 0.9),
              pal.color(QPalette::Base), pal.color(QPalette::Highlight), 3);
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace tovrel::gui
