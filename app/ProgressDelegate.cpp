/*
 * Paints the Status column. When ParseProgressCell accepts the cell's text, it draws a framed bar,
 * or a moving block when the percent is negative, with the percent or "converting" and any
 * RemainingTimeRole text centred on top. Otherwise it paints the cell the standard way, adding the
 * StatusNoteRole text in parentheses when there is one. PaintBar and PaintMovingBlock share
 * BarGradient. The block's position is read from the wall clock at each paint, so it only moves
 * when the view repaints the cell.
 */
#include "ProgressDelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QHelpEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QToolTip>

#include "app/logic/ProgressCell.h"

namespace {
// One sweep of the block from the left edge to the right takes this long, then it jumps back to
// the left.
constexpr int MovingBlockPeriodMs = 1600;

// The fade runs across the rectangle it is given. PaintBar passes the whole cell, so a half-filled
// bar shows only the first half of the fade, not a squeezed copy of it.
QLinearGradient BarGradient(const QRectF& bar, const QPalette& palette) {
  QLinearGradient gradient(bar.topLeft(), bar.topRight());
  gradient.setColorAt(0, palette.color(QPalette::Highlight));
  gradient.setColorAt(1, palette.color(QPalette::Base));
  return gradient;
}

void PaintFrame(QPainter* painter, const QRectF& cell, const QPalette& palette) {
  painter->setPen(QPen(palette.color(QPalette::Highlight), 1));
  painter->setBrush(Qt::NoBrush);
  // The half-pixel inset puts the one-pixel pen on whole pixels inside the cell.
  painter->drawRect(cell.adjusted(0.5, 0.5, -0.5, -0.5));
}
}  // namespace

void TProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  int percent = 0;
  if (!ParseProgressCell(index.data().toString().toStdString(), percent)) {
    const QString note = index.data(StatusNoteRole).toString();
    if (note.isEmpty()) {
      QStyledItemDelegate::paint(painter, option, index);
      return;
    }
    // A copy is used because option is const. initStyleOption fills in the model's text before the
    // note is appended.
    QStyleOptionViewItem noted(option);
    initStyleOption(&noted, index);
    noted.text += "  (" + note + ")";
    const QStyle* style = noted.widget ? noted.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &noted, painter, noted.widget);
    return;
  }
  painter->save();
  const QPalette& palette = option.palette;
  // The bar keeps a two-pixel margin, but the base colour fills the whole rect, so the margin is
  // not left with a selection or stripe colour.
  const QRectF cell = QRectF(option.rect).adjusted(2, 2, -2, -2);
  painter->fillRect(option.rect, palette.color(QPalette::Base));
  if (percent >= 0)
    PaintBar(painter, cell, percent, palette);
  else
    PaintMovingBlock(painter, cell, palette);
  PaintFrame(painter, cell, palette);
  QString text = percent >= 0 ? QString("%1%").arg(percent) : QString("converting");
  const QString remaining = index.data(RemainingTimeRole).toString();
  if (!remaining.isEmpty()) text += "  " + remaining;
  painter->setPen(palette.color(QPalette::Text));
  painter->setFont(option.font);
  painter->drawText(cell, Qt::AlignCenter, text);
  painter->restore();
}

bool TProgressDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                  const QStyleOptionViewItem& option, const QModelIndex& index) {
  const QString tip = index.data(Qt::ToolTipRole).toString();
  // Other help events, and cells without a tooltip, keep the default handling.
  if (event->type() != QEvent::ToolTip || tip.isEmpty())
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  // As rich text a tooltip wraps; the text's own line breaks stay.
  QToolTip::showText(event->globalPos(),
                     "<p style='white-space:pre-wrap'>" + tip.toHtmlEscaped() + "</p>", view,
                     view->visualRect(index));
  // Returning true marks the event as handled, so the plain tooltip is not shown as well.
  return true;
}

void TProgressDelegate::PaintBar(QPainter* painter, const QRectF& cell, int percent,
                                 const QPalette& palette) {
  QRectF bar = cell;
  // The width is proportional to the percent: in a 200-pixel cell, 37 gives 74 pixels.
  bar.setWidth(cell.width() * percent / 100.0);
  painter->fillRect(bar, BarGradient(cell, palette));
}

void TProgressDelegate::PaintMovingBlock(QPainter* painter, const QRectF& cell,
                                         const QPalette& palette) {
  // The block is a quarter of the cell but at least one pixel wide.
  const qreal blockWidth = std::max(cell.width() / 4, 1.0);
  const qint64 phase = QDateTime::currentMSecsSinceEpoch() % MovingBlockPeriodMs;
  const qreal travel = cell.width() - blockWidth;
  // In a 200-pixel cell the block is 50 wide and travels 150; at phase 800 its left edge sits 75
  // pixels in.
  const qreal left = cell.left() + travel * phase / MovingBlockPeriodMs;
  const QRectF block(left, cell.top(), blockWidth, cell.height());
  painter->fillRect(block, BarGradient(block, palette));
}
