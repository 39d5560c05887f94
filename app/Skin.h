#pragma once
// The window's look: the banner and the program icon, drawn by the program
// itself, and the dark palette the documentation's picture uses. Every
// colour of the window comes from the application palette, so light and
// dark desktops both read well; the banner paints itself at the screen's
// device pixel ratio.
#include <QIcon>
#include <QPalette>
#include <QWidget>

QIcon ProgramIcon();
// A dark palette for desktops (and pictures) that ask for one.
QPalette DarkPalette();

// The banner across the top of the window: the program's mark and name on
// the palette's highlight colour. A click on the name reports clicked().
class TBanner : public QWidget {
  Q_OBJECT
 public:
  explicit TBanner(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};
