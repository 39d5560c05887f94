/*
 * Qt-widget versions of the program's dialogs and desktop hand-offs: file and folder choosers,
 * message boxes, modal runs, opening a path or URL, showing a file in its folder and desktop
 * notifications. Built with TAVRELLE_HAVE_DBUS, ShowInFolder and Notify first check that their
 * session-bus service is registered. Without the service, ShowInFolder falls back to opening the
 * file's folder through OpenUrl, and Notify does nothing.
 */
#include "UserInteraction.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

#ifdef TAVRELLE_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#endif

QStringList TDesktopInteraction::ChooseFiles(QWidget* parent, const QString& filter) {
  QFileDialog dialog(parent);
  dialog.setObjectName("dlOpen");
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setNameFilter(filter);
  // Leaves the dialog's file model writable, so the dialog's own file operations stay available.
  dialog.setOption(QFileDialog::ReadOnly, false);
  dialog.setSizeGripEnabled(true);
  // Cancel gives an empty list.
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.selectedFiles();
}

QString TDesktopInteraction::ChooseFolder(QWidget* parent, const QString& caption,
                                          const QString& startFolder) {
  // A start that is not an existing folder is replaced by an empty string, which leaves the
  // dialog's own default.
  const QString start = QFileInfo(startFolder).isDir() ? startFolder : QString();
  const QString folder =
      QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
  if (folder.isEmpty()) return {};
  // Cancel gives an empty string. Otherwise cleanPath drops "." and ".." parts and trailing
  // separators: "/home/a/../b/" becomes "/home/b".
  return QDir::cleanPath(folder);
}

namespace {
// The application title that plain message boxes carry.
const char* const PlainBoxCaption = "Zenth Video Cenverter";

#ifdef TAVRELLE_HAVE_DBUS
bool SessionServiceExists(const QString& service) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  // A query that fails reads as false.
  return bus.interface()->isServiceRegistered(service).value();
}
#endif
}  // namespace

void TDesktopInteraction::ShowPlain(QWidget* parent, const QString& text, const QString& details) {
  QMessageBox box(QMessageBox::NoIcon, PlainBoxCaption, text, QMessageBox::Ok, parent);
  if (!details.isEmpty()) box.setInformativeText(details);
  box.exec();
}

void TDesktopInteraction::ShowInformation(QWidget* parent, const QString& text) {
  QMessageBox::information(parent, "Information", text);
}

bool TDesktopInteraction::AskYesNo(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, "Information", text, QMessageBox::Yes | QMessageBox::No,
                  parent);
  // Anything but Yes, Escape included, counts as no.
  return box.exec() == QMessageBox::Yes;
}

int TDesktopInteraction::RunModal(QDialog& dialog) {
  return dialog.exec();
}

bool TDesktopInteraction::OpenUrl(const QString& target) {
  // Absolute paths become file URLs; any other text is parsed as a URL.
  const QUrl url = QFileInfo(target).isAbsolute() ? QUrl::fromLocalFile(target) : QUrl(target);
  return QDesktopServices::openUrl(url);
}

bool TDesktopInteraction::ShowInFolder(const QString& file) {
#ifdef TAVRELLE_HAVE_DBUS
  // The freedesktop file manager interface selects the file in its folder.
  const QString service = "org.freedesktop.FileManager1";
  if (SessionServiceExists(service)) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, "/org/freedesktop/FileManager1",
                                                       service, "ShowItems");
    // ShowItems takes a list of file URIs and a startup id, left empty here.
    call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
    // send only queues the call, so true does not mean that the file manager showed the file.
    if (QDBusConnection::sessionBus().send(call)) return true;
  }
#endif
  // The fallback opens the containing folder without selecting the file.
  return OpenUrl(QFileInfo(file).absolutePath());
}

void TDesktopInteraction::Notify(const QString& title, const QString& text) {
#ifdef TAVRELLE_HAVE_DBUS
  const QString service = "org.freedesktop.Notifications";
  if (!SessionServiceExists(service)) return;
  QDBusMessage call =
      QDBusMessage::createMethodCall(service, "/org/freedesktop/Notifications", service, "Notify");
  // In the notification specification's order: application name, id 0 for a new notification,
  // icon, summary, body, no actions, no hints, and -1 for the server's default timeout.
  call << QString("Tavrelle") << 0u << QString("tavrelle") << title << text << QStringList()
       << QVariantMap() << -1;
  QDBusConnection::sessionBus().send(call);
#else
  (void)title;
  (void)text;
#endif
}
