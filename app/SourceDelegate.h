#pragma once
// Draws a Source cell as the file name followed by what the probe found out
// about the file (its length and picture size or sound layout), kept in
// SourceFactsRole; the cell's own text stays the file name.
#include <QStyledItemDelegate>

#include "ListRows.h"

class TSourceDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};
