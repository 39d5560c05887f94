#pragma once
// Draws a Status cell whose text starts with "{|" as a progress bar filled
// to the percentage that follows, in the palette's highlight colour fading
// into the base colour, with the palette's text colour on top. "{|" alone
// is a source of unknown length and gets a block that moves across the
// cell. The cell's RemainingTimeRole text is shown beside the percentage.
// Everything is painted as shapes, so it is sharp at any device pixel ratio.
#include <QStyledItemDelegate>

#include "ListRows.h"

class TProgressDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  // The cell's tooltip (a failure's whole text) wraps at a readable width
  // instead of running across the screen.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 private:
  static void PaintBar(QPainter* painter, const QRectF& cell, int percent, const QPalette& palette);
  static void PaintMovingBlock(QPainter* painter, const QRectF& cell, const QPalette& palette);
};
