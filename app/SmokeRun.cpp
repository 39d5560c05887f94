/*
 * Drives the main window for a smoke test, chosen by the mode string. Begin adds the files and
 * prints the output folder and each row's name. For modes other than "stop" and "close" it then
 * closes at once. For those two modes it selects the profile by key, starts the batch and polls
 * every 20 ms. Check waits until the first file shows progress or 4 s have passed. Stop then
 * presses Convert again and times the wait until batchEnded; Close closes the window, and
 * AnswerYes clicks Yes on the question.
 */
#include "SmokeRun.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QMessageBox>
#include <QTableWidget>
#include <QTimer>
#include <cstdio>

#include "MainWindow.h"
#include "MediaFiles.h"
#include "app/logic/ProgressCell.h"

namespace {
constexpr int PollMs = 20;
// The first file is under way once it has shown some progress, or after
// this long whatever it shows.
constexpr qint64 UnderWayMs = 4000;
constexpr qint64 GiveUpMs = 120000;

// The flush lets each line reach a reading pipe at once.
void Say(const QString& line) {
  std::printf("%s\n", qPrintable(line));
  std::fflush(stdout);
}
}  // namespace

std::unique_ptr<TSmokeRun> TSmokeRun::FromCommandLine(TfrmMain& window, const TCommandLine& line) {
  if (line.Smoke.isEmpty()) return nullptr;
  return std::make_unique<TSmokeRun>(window, line);
}

TSmokeRun::TSmokeRun(TfrmMain& window, const TCommandLine& line)
    : window_(window),
      mode_(line.Smoke),
      profile_(line.ProfileKey),
      files_(line.Files),
      poll_(new QTimer(this)) {
  poll_->setInterval(PollMs);
  connect(poll_, &QTimer::timeout, this, &TSmokeRun::Check);
  connect(&window_, &TfrmMain::batchEnded, this, [this] {
    // stopping_ is only started by Stop, so a close run prints no stop-ms line.
    if (stopping_.isValid()) Say(QString("stop-ms: %1").arg(stopping_.elapsed()));
    Say("title: " + window_.windowTitle());
    if (mode_ == "stop") QTimer::singleShot(0, &window_, &QWidget::close);
  });
}

void TSmokeRun::Begin() {
  window_.AddFiles(files_);
  Say("output-folder: " + window_.findChild<QLineEdit*>("txtOutput")->text());
  const auto* list = window_.findChild<QTableWidget*>("lvFiles");
  for (int row = 0; row < list->rowCount(); ++row) Say("row: " + list->item(row, 0)->text());
  if (mode_ != "stop" && mode_ != "close") {
    // From the event loop: it has not started yet.
    QTimer::singleShot(0, &window_, &QWidget::close);
    return;
  }
  auto* formats = window_.findChild<QComboBox*>("selFormat");
  // The combo is searched by its item data, the profile key; a key not in the list gives -1, and
  // no format is selected.
  formats->setCurrentIndex(formats->findData(profile_));
  window_.btnConvertClick();
  converting_.start();
  poll_->start();
}

bool TSmokeRun::FirstFileUnderWay() const {
  const auto* list = window_.findChild<QTableWidget*>("lvFiles");
  int percent = 0;
  return list->rowCount() > 0 &&
         ParseProgressCell(list->item(0, 1)->text().toStdString(), percent) && percent >= 1;
}

void TSmokeRun::Check() {
  // A batch that is no longer running, or has run past two minutes, is reported and the run ends.
  if (!window_.BatchRunning() || converting_.elapsed() > GiveUpMs) {
    poll_->stop();
    Say("the batch ended before it could be stopped");
    window_.close();
    return;
  }
  // With no progress shown, polling waits: at 2500 ms it returns, at 4001 ms it goes on.
  if (!FirstFileUnderWay() && converting_.elapsed() < UnderWayMs) return;
  poll_->stop();
  mode_ == "stop" ? Stop() : Close();
}

void TSmokeRun::Stop() {
  stopping_.start();
  window_.btnConvertClick();
}

void TSmokeRun::Close() {
  // The answer is armed before close() so that it can fire while the question is open.
  QTimer::singleShot(PollMs, this, &TSmokeRun::AnswerYes);
  Say(QString("close-at: %1").arg(QDateTime::currentMSecsSinceEpoch()));
  window_.close();
}

// The question the window asks before it stops the batch.
void TSmokeRun::AnswerYes() const {
  // Retries every 20 ms, without limit, until a QMessageBox is the active modal widget.
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (!box) {
    QTimer::singleShot(PollMs, this, &TSmokeRun::AnswerYes);
    return;
  }
  Say("asked: " + box->text());
  box->button(QMessageBox::Yes)->click();
}
