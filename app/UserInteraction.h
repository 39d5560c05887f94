#pragma once
// Everything the window asks of the user or the desktop goes through this
// interface: file and folder choices, message boxes, modal dialogs, the
// desktop's "open" and its notifications. The application uses the real
// dialogs; tests answer in their place so that no modal dialog is ever left
// open.
#include <QString>
#include <QStringList>

class QDialog;
class QWidget;

class TUserInteraction {
 public:
  virtual ~TUserInteraction() = default;
  // Several existing files; empty when cancelled. filter in the dialog's
  // form: "Name (*.a *.b);;Other (*.*)".
  virtual QStringList ChooseFiles(QWidget* parent, const QString& filter) = 0;
  // A folder without a trailing delimiter; empty when cancelled. The
  // browser starts in startFolder when it exists.
  virtual QString ChooseFolder(QWidget* parent, const QString& caption,
                               const QString& startFolder) = 0;
  // A plain box captioned with the application's title.
  virtual void ShowPlain(QWidget* parent, const QString& text, const QString& details = {}) = 0;
  // A box captioned "Information" with the information icon.
  virtual void ShowInformation(QWidget* parent, const QString& text) = 0;
  // A box captioned "Information" with Yes and No and no icon; true for Yes.
  virtual bool AskYesNo(QWidget* parent, const QString& text) = 0;
  // Shows the dialog modally and returns its result.
  virtual int RunModal(QDialog& dialog) = 0;
  // The desktop's default handler for a file, a folder or a web address;
  // false when none took it.
  virtual bool OpenUrl(const QString& target) = 0;
  // The file manager with the file selected (or at least its folder open);
  // false when nothing could show it.
  virtual bool ShowInFolder(const QString& file) = 0;
  // A desktop notification; nothing happens when the desktop has no
  // notification service.
  virtual void Notify(const QString& title, const QString& text) = 0;
};

// The real dialogs and the desktop services.
class TDesktopInteraction : public TUserInteraction {
 public:
  QStringList ChooseFiles(QWidget* parent, const QString& filter) override;
  QString ChooseFolder(QWidget* parent, const QString& caption,
                       const QString& startFolder) override;
  void ShowPlain(QWidget* parent, const QString& text, const QString& details) override;
  void ShowInformation(QWidget* parent, const QString& text) override;
  bool AskYesNo(QWidget* parent, const QString& text) override;
  int RunModal(QDialog& dialog) override;
  bool OpenUrl(const QString& target) override;
  bool ShowInFolder(const QString& file) override;
  void Notify(const QString& title, const QString& text) override;
};
