// The desktop program: one main window on the Qt event loop.
//   tavrelle [FILE|FOLDER...]   adds them to the list as Add would
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "MainWindow.h"
#include "MediaFiles.h"
#include "QtMainThread.h"
#include "Screenshot.h"
#include "Skin.h"
#include "SmokeRun.h"
#include "platform/Environment.h"

namespace {
// Also the text of the manual page.
const char* const Usage =
    "usage: tavrelle [--palette=dark] [FILE|FOLDER...]\n"
    "  Opens the converter window; the files, and the media files in the folders,\n"
    "  join its list.\n"
    "  --palette=dark  the dark palette (as TAVRELLE_PALETTE=dark does)\n"
    "  --help          this text\n"
    "  --version       the program's version\n";

// --help and --version answer without a display.
bool AnsweredAtOnce(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(Usage, stdout);
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("tavrelle %s\n", TAVRELLE_VERSION);
      return true;
    }
  }
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  if (AnsweredAtOnce(argc, argv)) return 0;
  QApplication application(argc, argv);
  // The AV1 encoder writes its settings banner straight to standard error,
  // past the log a task keeps; only its errors are wanted there.
  if (!qEnvironmentVariableIsSet("SVT_LOG")) qputenv("SVT_LOG", "1");
  // The media libraries expect the "C" number format; QApplication has just
  // set the process locale from the environment.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName("tavrelle");
  QApplication::setDesktopFileName("tavrelle");
  QApplication::setWindowIcon(ProgramIcon());
  InstallQtMainThreadDispatcher();
  const TCommandLine line = ParseCommandLine(QApplication::arguments());
  if (line.DarkPalette) QApplication::setPalette(DarkPalette());

  TMainWindowSetup setup;
  // With its closing separator: file names are appended to it.
  setup.AppFolder =
      QString::fromStdString((std::filesystem::path(ExecutableFolder()) / "").string());
  TfrmMain window(setup);
  std::unique_ptr<TScreenshotRun> screenshot = TScreenshotRun::FromCommandLine(window, line);
  std::unique_ptr<TSmokeRun> smoke = TSmokeRun::FromCommandLine(window, line);
  if ((screenshot || smoke) && !line.OutputFolder.isEmpty()) {
    window.findChild<QCheckBox*>("chkSameFolder")->setChecked(false);
    window.findChild<QLineEdit*>("txtOutput")->setText(line.OutputFolder);
  }
  window.show();
  if (screenshot)
    screenshot->Begin();
  else if (smoke)
    smoke->Begin();
  else if (!line.Files.isEmpty())
    window.AddFiles(line.Files);
  return QApplication::exec();
}
