/*
 * Draws the program's look from code rather than image files. DrawMark scales every shape from the
 * width of the box it is given, and is shared by ProgramIcon and the banner. Mixed blends two
 * colours. TBanner fills a vertical gradient, then draws the mark, the name, a tagline and waves
 * at fixed pixel positions, and emits clicked on a left release inside it. DarkPalette is a fixed
 * set of colours, separate from the rest.
 */
#include "Skin.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {
constexpr int BannerHeight = 64;
// Waves fill this strip at the right. The minimum width of 300 + 120 keeps the text, which ends at
// x = 300, clear of them.
constexpr int RightEdgeWidth = 120;

struct TMarkColours {
  QColor Frame;
  QColor Holes;
  QColor Play;
};

// A film frame with a play triangle: the program's mark.
void DrawMark(QPainter& painter, const QRectF& box, const TMarkColours& colours) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colours.Frame);
  // The corner radius is 18% of the box width.
  painter.drawRoundedRect(box, box.width() * 0.18, box.width() * 0.18);
  painter.setBrush(colours.Holes);
  const qreal hole = box.width() * 0.09;
  // Each row has four holes, at 14%, 36%, 58% and 80% of the width, each 9% wide, so the last ends
  // at 89%. The bottom row ends 0.8 hole above the bottom, mirroring the top row.
  for (int i = 0; i < 4; ++i) {
    const qreal x = box.left() + box.width() * (0.14 + 0.22 * i);
    painter.drawRect(QRectF(x, box.top() + hole * 0.8, hole, hole));
    painter.drawRect(QRectF(x, box.bottom() - hole * 1.8, hole, hole));
  }
  QPainterPath play;
  const QPointF centre = box.center();
  // The triangle's back edge sits 0.7 r left of the centre and its tip r to the right, with 2r of
  // height; a 44-pixel box gives r of about 9.7.
  const qreal r = box.width() * 0.22;
  play.moveTo(centre.x() - r * 0.7, centre.y() - r);
  play.lineTo(centre.x() + r, centre.y());
  play.lineTo(centre.x() - r * 0.7, centre.y() + r);
  play.closeSubpath();
  painter.setBrush(colours.Play);
  painter.drawPath(play);
  painter.restore();
}

QColor Mixed(const QColor& a, const QColor& b, qreal share) {
  const auto mix = [share](float from, float to) {
    return static_cast<float>(from + (to - from) * share);
  };
  return QColor::fromRgbF(mix(a.redF(), b.redF()), mix(a.greenF(), b.greenF()),
                          mix(a.blueF(), b.blueF()));
}

// Four S-curves, each with control points 14 pixels above and below its line, drawn at alpha 70 of
// 255.
void DrawWaves(QPainter& painter, const QRectF& area, const QColor& colour) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QColor faint = colour;
  faint.setAlpha(70);
  painter.setPen(QPen(faint, 3));
  painter.setBrush(Qt::NoBrush);
  for (int i = 0; i < 4; ++i) {
    QPainterPath wave;
    // In the 64-pixel banner the lines sit at y = 18, 27, 36 and 45.
    const qreal y = area.top() + 18 + i * 9;
    wave.moveTo(area.left(), y);
    const qreal w = area.width();
    wave.cubicTo(area.left() + w / 3, y - 14, area.left() + 2 * w / 3, y + 14, area.right(), y);
    painter.drawPath(wave);
  }
  painter.restore();
}
}  // namespace

QIcon ProgramIcon() {
  const TMarkColours colours{QColor(0x87, 0xce, 0xeb), QColor(0x12, 0x3b, 0x5c), Qt::white};
  QIcon icon;
  // Several sizes are added, so each size can be drawn at its own resolution instead of scaled;
  // the margin is size / 16, so 16 pixels leaves a 14-pixel mark.
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap picture(size, size);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    const qreal margin = size / 16.0;
    DrawMark(painter, QRectF(margin, margin, size - 2 * margin, size - 2 * margin), colours);
    painter.end();
    icon.addPixmap(picture);
  }
  return icon;
}

QPalette DarkPalette() {
  // The palette starts from a default-constructed QPalette; the roles set below apply to every
  // colour group unless a group is named.
  QPalette palette;
  const QColor window(0x2b, 0x2d, 0x31);
  const QColor base(0x1e, 0x1f, 0x22);
  const QColor text(0xe6, 0xe6, 0xe6);
  const QColor dimmed(0x80, 0x84, 0x8a);
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, base);
  palette.setColor(QPalette::AlternateBase, window);
  palette.setColor(QPalette::ToolTipBase, base);
  palette.setColor(QPalette::ToolTipText, text);
  palette.setColor(QPalette::PlaceholderText, dimmed);
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Button, QColor(0x3a, 0x3d, 0x42));
  palette.setColor(QPalette::ButtonText, text);
  palette.setColor(QPalette::BrightText, Qt::red);
  palette.setColor(QPalette::Link, QColor(0x6c, 0xb4, 0xee));
  palette.setColor(QPalette::Highlight, QColor(0x2f, 0x7f, 0xb5));
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::Light, QColor(0x4a, 0x4d, 0x52));
  palette.setColor(QPalette::Midlight, QColor(0x40, 0x43, 0x48));
  palette.setColor(QPalette::Mid, QColor(0x30, 0x32, 0x36));
  palette.setColor(QPalette::Dark, QColor(0x18, 0x19, 0x1b));
  palette.setColor(QPalette::Shadow, Qt::black);
  // Disabled text in every role shares the dimmed grey.
  for (QPalette::ColorRole role :
       {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
    palette.setColor(QPalette::Disabled, role, dimmed);
  palette.setColor(QPalette::Disabled, QPalette::Base, window);
  palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x45, 0x4a, 0x50));
  return palette;
}

TBanner::TBanner(QWidget* parent) : QWidget(parent) {
  setObjectName("Banner");
  setFixedHeight(BannerHeight);
  setMinimumWidth(300 + RightEdgeWidth);
  setCursor(Qt::PointingHandCursor);
  setToolTip("About Tavrelle");
}

QSize TBanner::sizeHint() const {
  return {732, BannerHeight};
}

// Painted straight onto the widget, so it is as sharp as the screen at any
// device pixel ratio.
void TBanner::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const QColor highlight = palette().color(QPalette::Highlight);
  const QColor onHighlight = palette().color(QPalette::HighlightedText);
  QLinearGradient gradient(0, 0, 0, height());
  gradient.setColorAt(0, highlight.lighter(115));
  gradient.setColorAt(1, highlight.darker(170));
  painter.fillRect(rect(), gradient);
  // The accent lies 55% of the way from the highlight to the text colour drawn on it; the mark's
  // frame and the tagline use it.
  const QColor accent = Mixed(highlight, onHighlight, 0.55);
  // The 44-pixel mark at y = 10 leaves 10 pixels below it in the 64-pixel banner.
  DrawMark(painter, QRectF(12, 10, 44, 44), {accent, highlight.darker(170), onHighlight});
  QFont font = this->font();
  font.setPixelSize(26);
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(onHighlight);
  painter.drawText(QRect(68, 6, 230, 34), Qt::AlignLeft | Qt::AlignVCenter, "Tavrelle");
  font.setPixelSize(11);
  font.setBold(false);
  painter.setFont(font);
  painter.setPen(accent);
  painter.drawText(QRect(70, 38, 230, 20), Qt::AlignLeft | Qt::AlignVCenter,
                   "video and audio batch converter");
  DrawWaves(painter, QRectF(width() - RightEdgeWidth, 0, RightEdgeWidth, height()), onHighlight);
}

void TBanner::mouseReleaseEvent(QMouseEvent* event) {
  // A press that is dragged out and released outside the widget emits nothing.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit clicked();
  QWidget::mouseReleaseEvent(event);
}
