#include "SourceDelegate.h"

void TSourceDelegate::initStyleOption(QStyleOptionViewItem* option,
                                      const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  const QString facts = index.data(SourceFactsRole).toString();
  if (facts.isEmpty()) return;
  option->text += QString::fromUtf8("  \u2014  ") + facts;
  // The name comes first and stays whole as long as it fits.
  option->textElideMode = Qt::ElideRight;
}
