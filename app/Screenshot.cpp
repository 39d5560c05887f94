/*
 * Drives the main window to a picture. Begin adds the files, selects the profile by its index in
 * "selFormat", starts the batch and polls every 50 ms. Check calls Take once a row is done while
 * another is well under way, once polling has run out, or once the batch is no longer running.
 * Take saves the window as a PNG and closes it, stopping a running batch first.
 */
#include "Screenshot.h"

#include <QComboBox>
#include <QPixmap>
#include <QTableWidget>
#include <QTimer>
#include <cstdio>

#include "MainWindow.h"
#include "MediaFiles.h"
#include "app/logic/ProgressCell.h"

namespace {
constexpr int PollMs = 50;
// 2400 polls of 50 ms each make 120 seconds.
constexpr int GiveUpPolls = 2400;  // two minutes
}  // namespace

std::unique_ptr<TScreenshotRun> TScreenshotRun::FromCommandLine(TfrmMain& window,
                                                                const TCommandLine& line) {
  if (line.Screenshot.isEmpty()) return nullptr;
  return std::make_unique<TScreenshotRun>(window, line.Screenshot, line.Profile, line.Files);
}

TScreenshotRun::TScreenshotRun(TfrmMain& window, QString picture, int profile, QStringList files)
    : window_(window),
      picture_(std::move(picture)),
      profile_(profile),
      files_(std::move(files)),
      poll_(new QTimer(this)) {
  poll_->setInterval(PollMs);
  connect(poll_, &QTimer::timeout, this, &TScreenshotRun::Check);
}

void TScreenshotRun::Begin() {
  window_.AddFiles(files_);
  window_.findChild<QComboBox*>("selFormat")->setCurrentIndex(profile_);
  window_.btnConvertClick();
  poll_->start();
}

// One row done and another well under way: the picture shows both.
bool TScreenshotRun::MidBatch() const {
  const auto* list = window_.findChild<QTableWidget*>("lvFiles");
  // With fewer than two rows, nothing can be done alongside another row, so one running row is
  // enough.
  bool done = list->rowCount() < 2;
  bool running = false;
  for (int row = 0; row < list->rowCount(); ++row) {
    const std::string status = list->item(row, 1)->text().toStdString();
    int percent = 0;
    done = done || status == "Done";
    // A negative percent (unknown length) never counts as running.
    running = running || (ParseProgressCell(status, percent) && percent >= 40);
  }
  return done && running;
}

void TScreenshotRun::Check() {
  // The poll counter only grows while MidBatch is false, because of the short-circuit.
  if (MidBatch() || ++polls_ >= GiveUpPolls || !window_.BatchRunning()) Take();
}

void TScreenshotRun::Take() {
  poll_->stop();
  if (!window_.grab().save(picture_, "PNG"))
    std::fprintf(stderr, "tavrelle: cannot save %s\n", qPrintable(picture_));
  // Closing mid-batch would ask first: the batch is stopped, then closed.
  if (!window_.BatchRunning()) {
    window_.close();
    return;
  }
  // A queued connection makes close run after the batchEnded handlers have returned. The second
  // btnConvertClick is the one that stops the batch.
  connect(&window_, &TfrmMain::batchEnded, &window_, &QWidget::close, Qt::QueuedConnection);
  window_.btnConvertClick();
}
