// Converting the list: setting up one output per task, starting, pausing
// and stopping the batch, and following the component's events.
#include <QAction>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStorageInfo>
#include <QTableWidget>
#include <QTimer>

#include "MainWindow.h"
#include "ProgressDelegate.h"
#include "Src/component/QvAVConverter.h"
#include "UserInteraction.h"
#include "app/logic/FailureReason.h"
#include "app/logic/Presets.h"
#include "app/logic/ProgressCell.h"
#include "platform/Files.h"

namespace {
// Closing the window waits this long at most for the stopped tasks to end;
// they throw their work away, so they end well within it.
constexpr int CloseWaitMs = 1500;
// Less free space than this where the output goes: a failed write was a full disk.
constexpr qint64 NearlyFullBytes = 1 << 20;

bool DiskNearlyFull(const QString& output) {
  const QStorageInfo disk(QFileInfo(output).absolutePath());
  return disk.isValid() && disk.bytesAvailable() >= 0 && disk.bytesAvailable() < NearlyFullBytes;
}

// The plain reason first, then the library's text.
QString WriteFailure(const QString& message, const QString& output) {
  const std::string text = message.toStdString();
  std::string explained = ExplainFailure(text, TFailureSide::Writing, output.toStdString());
  if (explained == text && !output.isEmpty() && DiskNearlyFull(output))
    explained = "The disk is full" + (text.empty() ? std::string() : "\n" + text);
  return QString::fromStdString(explained);
}
// Readable on a light and on a dark list.
const QColor PoorQualityColour(0xd2, 0x4b, 0x3c);

// The files that could not be set up, each with its reason; a long list is
// cut short, since every row says the same.
QString FailureList(const QStringList& failures) {
  constexpr int Shown = 8;
  QStringList lines = failures.mid(0, Shown);
  if (failures.size() > Shown) lines << QString("... and %1 more").arg(failures.size() - Shown);
  return lines.join("\n");
}
}  // namespace

void TfrmMain::WireComponentEvents() {
  // The component raises its events on worker threads: every change of a
  // control is handed to the user-interface thread.
  QvAVC_->OnProgress() = [this](int index, int, int, int currentDuration, float, float, int64_t,
                                int totalOutputDuration) {
    QMetaObject::invokeMethod(
        this,
        [this, index, currentDuration, totalOutputDuration] {
          QvAVCProgress(index, currentDuration, totalOutputDuration);
        },
        Qt::QueuedConnection);
  };
  QvAVC_->OnLog() = [this](int index, TLogLevel, const std::string& message) {
    if (index < 0) return;  // a line no task claims
    const QString line = QString::fromStdString(message);
    QMetaObject::invokeMethod(
        this, [this, index, line] { AppendTaskLog(index, line); }, Qt::QueuedConnection);
  };
  QvAVC_->OnTerminate() = [this](int index, bool finished, bool exception,
                                 const std::string& message) {
    // A finished task may have something to say about its output; the task
    // is gone once the batch ends, so it is read here.
    const QString text = QString::fromStdString(message);
    QString warning;
    QString copied;
    bool poor = false;
    if (index >= 0) {
      const TFFmpeg& task = QvAVC_->Tasks(index);
      // The tooltip of a Done row starts with what the output is.
      const std::string facts =
          task.Outcome.Facts ? OutputFactsText(*task.Outcome.Facts) : std::string();
      warning = QString::fromStdString(
          facts + (facts.empty() || task.CompletionWarning.empty() ? "" : "\n") +
          task.CompletionWarning);
      copied = QString::fromStdString(OutputNotesText(task.Outcome));
      poor = task.Outcome.Quality && task.Outcome.Quality->SsimAll < PoorSsim;
    }
    QMetaObject::invokeMethod(
        this,
        [this, index, finished, exception, text, warning, copied, poor] {
          QvAVCTerminate(index, finished, exception, text, warning, copied, poor);
        },
        Qt::QueuedConnection);
  };
}

bool TfrmMain::ConfirmConvertAgain() {
  const QString caption = selFormat_->currentText();
  if (caption != lastConvertedProfile_) return true;
  return interaction_.AskYesNo(
      this, "File(s) from the list was already converted to this format\r\n" + caption + "\r\n" +
                "Do you wish to convert agin?");
}

void TfrmMain::btnConvertClick() {
  if (batchRunning_) {
    // A second press while the tasks wind down does nothing.
    if (!stopping_) RequestStop();
    return;
  }
  if (!LoadLibraries()) return;
  if (lvFiles_->rowCount() == 0) {
    interaction_.ShowInformation(this, "Please choose a file.");
    QvAVC_->Clear();
    taskRows_.clear();
    stopRequested_ = false;
    btnOpen_->setFocus();
    return;
  }
  if (QvAVC_->TaskCount() == 0 || stopRequested_) {
    if (!ConfirmConvertAgain()) return;
    QvAVC_->Clear();
    stopRequested_ = false;
    DoLoadFromList();
  }
  MarkBatchRows([](int) { return true; });
  ConvertLoadedTasks();
}

void TfrmMain::ConvertAgainClick() {
  if (batchRunning_ || !LoadLibraries()) return;
  std::vector<int> rows;
  for (int row = 0; row < lvFiles_->rowCount(); ++row)
    if (Status(row) == StatusFailed || Status(row) == StatusCanceled) rows.push_back(row);
  if (rows.empty()) return;
  QvAVC_->Clear();
  taskRows_.clear();
  taskStarts_.clear();
  stopRequested_ = false;
  MarkBatchRows(
      [&rows](int row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); });
  for (const int row : rows) AddTaskForRow(row);
  SetTitle(" [Ready]");
  ConvertLoadedTasks();
}

void TfrmMain::MarkBatchRows(const std::function<bool(int row)>& inBatch) {
  for (int row = 0; row < lvFiles_->rowCount(); ++row) {
    QTableWidgetItem* item = lvFiles_->item(row, 0);
    const bool in = inBatch(row);
    item->setData(InBatchRole, in);
    if (in) item->setData(TaskLogRole, QVariant());
  }
}

void TfrmMain::ConvertLoadedTasks() {
  if (selFormat_->currentIndex() <= 0) {
    interaction_.ShowInformation(this, "Please choose an output format.");
    selFormat_->setFocus();
    return;
  }
  if (!PrepareOutputFolder()) return;
  if (!SetUpOutputs()) {
    SetTitle(" [Ready]");
    return;
  }
  if (QvAVC_->TaskCount() == 0) {
    // Nothing would ever report back: stay idle.
    SetTitle(" [Ready]");
    interaction_.ShowPlain(this, "None of the files in the list could be set up for converting.");
    return;
  }
  StartBatch();
}

bool TfrmMain::PrepareOutputFolder() {
  if (chkSameFolder_->isChecked()) return true;
  const QString folder = txtOutput_->text();
  const QFileInfo info(folder);
  if (QDir().mkpath(folder) && QFileInfo(folder).isWritable()) return true;
  interaction_.ShowPlain(this, "The output folder cannot be written.",
                         info.exists() ? folder : folder + ": it cannot be created");
  return false;
}

bool TfrmMain::SetUpOutputs() {
  const TPresetFile presets = LoadPresetFile(PresetFilePath(), InstalledEncoderExists);
  const std::vector<TOutputProfile> profiles = ProfilesWithPresets(presets);
  const int chosen = FindProfile(profiles, selFormat_->currentData().toString().toStdString());
  if (chosen < 0) {
    // A preset that left the file since the list was filled, or a file
    // that cannot be used as it stands: the user is told which and why.
    QvAVC_->Clear();
    taskRows_.clear();
    interaction_.ShowPlain(this, "The format " + selFormat_->currentText() + " cannot be used.",
                           presets.Error.empty()
                               ? "It is no longer in " + QString::fromStdString(presets.Path) + "."
                               : QString::fromStdString(presets.Error));
    return false;
  }
  batchProfile_ = profiles[chosen];
  outputPlan_ = std::make_unique<TOutputPlan>(std::vector<std::string>{},
                                              ProfileExtension(batchProfile_->Caption),
                                              ProfileName(batchProfile_->Caption));
  QStringList failures;
  for (int index = 0; index < QvAVC_->TaskCount();)
    if (SetUpTaskOutput(index, failures)) ++index;
  // One box for the set-up, not one per file: each row says why as well.
  if (!failures.isEmpty()) interaction_.ShowPlain(this, "Error found", FailureList(failures));
  if (QvAVC_->TaskCount() > 0) btnConvert_->setFocus();
  return true;
}

bool TfrmMain::SetUpTaskOutput(int index, QStringList& failures) {
  TFFmpeg& task = QvAVC_->Tasks(index);
  const std::string input = task.Probe.GetFileName();
  const size_t source = outputPlan_->Add(
      OutputSourcePath(input, chkSameFolder_->isChecked(), txtOutput_->text().toStdString()));
  const std::string output = outputPlan_->NameOf(source);
  const TConversionOverrides overrides = ConversionOverridesOf(overrides_);
  std::string error;
  TPlannedOutput plan;
  try {
    plan = BuildOutputPlan(*batchProfile_, overrides,
                           DescribeSource(task.Probe, overrides.AudioLanguage),
                           setup_.ExtraOutputOptions.toStdString());
  } catch (const std::exception& failure) {
    error = failure.what();  // a preset's size or aspect that does not read
  }
  // Conversions side by side share the cores.
  task.Runtime.ThreadCount = CodecThreadsPerConversion(ConversionsAtOnce());
  const int row = RowOfTask(index);
  const std::string partial = error.empty() ? CreatePartialFile(output, error) : std::string();
  plan.FileName = partial;
  if (!partial.empty() && QvAVC_->AddOutput(index, plan)) {
    if (row >= 0) {
      QTableWidgetItem* item = lvFiles_->item(row, 0);
      lvFiles_->item(row, 1)->setData(Qt::ForegroundRole, QVariant());
      item->setData(OutputPathRole, QString::fromStdString(output));
      item->setData(PartialPathRole, QString::fromStdString(partial));
      item->setData(PlanSourceRole, static_cast<qulonglong>(source));
    }
    return true;
  }
  // The task goes; its row stays, marked, and the next task takes the index.
  if (!partial.empty()) {
    DeleteFile(partial);
    error = QvAVC_->LastError();
  }
  const QString reason =
      WriteFailure(QString::fromStdString(error), QString::fromStdString(output));
  SetStatus(row, StatusFailed, reason);
  QvAVC_->Delete(index);
  taskRows_.erase(taskRows_.begin() + index);
  failures << QFileInfo(QString::fromStdString(input)).fileName() + ": " +
                  QString::fromStdString(ShortFailureNote(reason.toStdString()));
  return false;
}

int TfrmMain::ConversionsAtOnce() const {
  return std::clamp(overrides_.ConversionsAtOnce, 1, MostConversionsAtOnce());
}

void TfrmMain::JoinRunningBatch(int firstRow) {
  for (int row = firstRow; row < lvFiles_->rowCount(); ++row)
    lvFiles_->item(row, 0)->setData(InBatchRole, true);
  QStringList failures;
  for (int index = 0; index < QvAVC_->TaskCount();) {
    const int row = RowOfTask(index);
    if (row < firstRow || SetUpTaskOutput(index, failures)) ++index;
  }
  // Joins the batch; never-run tasks start as places come free.
  QvAVC_->Start(ConversionsAtOnce());
  ShowBatchProgress();
}

void TfrmMain::StartBatch() {
  btnPause_->setText("&Pause");
  paused_ = false;
  stopping_ = false;
  taskStarts_.clear();
  batchClock_.Start();
  lblSummary_->clear();
  batchProgress_.clear();
  batchRunning_ = true;
  QvAVC_->Start(ConversionsAtOnce());
  stopRequested_ = false;
  SetTitle(" [Converting...]");
  SetConverting(true);
}

void TfrmMain::RequestStop() {
  stopRequested_ = true;
  stopping_ = true;
  // The window turns idle when the component reports that every task ended.
  btnConvert_->setText("Stopping...");
  btnConvert_->setEnabled(false);
  btnPause_->setEnabled(false);
  btnOpen_->setEnabled(false);
  AddFiles1_->setEnabled(false);
  batchClock_.Resume();
  // What the tasks wrote is thrown away, so nothing is drained.
  QvAVC_->Abandon();
}

// During a batch files can still be added (they join it) and rows that
// have not started removed; what the batch converts to and where is fixed.
void TfrmMain::SetConverting(bool converting) {
  btnPause_->setVisible(converting);
  btnPause_->setEnabled(converting);
  for (QWidget* control :
       {static_cast<QWidget*>(btnClear_), static_cast<QWidget*>(btnFolderChange_),
        static_cast<QWidget*>(btnOptions_), static_cast<QWidget*>(selFormat_),
        static_cast<QWidget*>(txtOutput_), static_cast<QWidget*>(chkSameFolder_)})
    control->setEnabled(!converting);
  ClearAll1_->setEnabled(!converting);
  btnOpen_->setEnabled(true);
  AddFiles1_->setEnabled(true);
  btnConvert_->setText(converting ? "&Stop" : "Con&vert!");
  btnConvert_->setEnabled(true);
  // Back at idle the folder controls follow the same-folder box again.
  if (!converting) chkSameFolderClick();
  converting ? movingBarTimer_->start() : movingBarTimer_->stop();
}

void TfrmMain::QvAVCProgress(int index, int currentDuration, int totalOutputDuration) {
  const int row = RowOfTask(index);
  if (row < 0 || !batchRunning_) return;
  const qint64 now = batchClock_.ActiveMs();
  const qint64 started = taskStarts_.try_emplace(index, now).first->second;
  SetStatus(row, QString::fromStdString(ProgressCellText(currentDuration, totalOutputDuration)));
  const std::string remaining =
      RemainingTimeText(now - started, currentDuration, totalOutputDuration);
  lvFiles_->item(row, 1)->setData(RemainingTimeRole, QString::fromStdString(remaining));
  lvFiles_->item(row, 1)->setData(ConvertedMsRole, currentDuration);
  ShowBatchProgress();
}

void TfrmMain::ShowBatchProgress() {
  if (!batchRunning_ || stopping_) return;
  TBatchProgress batch;
  bool lengthsKnown = true;
  for (int row = 0; row < lvFiles_->rowCount(); ++row) {
    if (!lvFiles_->item(row, 0)->data(InBatchRole).toBool()) continue;
    const qint64 length = lvFiles_->item(row, 0)->data(SourceLengthRole).toLongLong();
    lengthsKnown = lengthsKnown && length > 0;
    ++batch.Total;
    batch.TotalMs += length;
    const QString status = Status(row);
    int percent = 0;
    if (status == StatusDone || status == StatusFailed || status == StatusCanceled) {
      ++batch.Ended;
      batch.DoneMs += length;
    } else if (ParseProgressCell(status.toStdString(), percent)) {
      ++batch.Running;
      batch.DoneMs += std::min(length, lvFiles_->item(row, 1)->data(ConvertedMsRole).toLongLong());
    }
  }
  if (!lengthsKnown) batch.TotalMs = 0;
  batch.ElapsedMs = batchClock_.ActiveMs();
  batchProgress_ = QString::fromStdString(BatchProgressText(batch));
  lblSummary_->setText(paused_ ? "Paused at " + batchProgress_ : "Converting " + batchProgress_);
  RefreshTitle();
}

void TfrmMain::AppendTaskLog(int index, const QString& line) {
  // Enough for any task's story; a runaway stream of warnings is cut.
  constexpr int MostLogLines = 5000;
  const int row = RowOfTask(index);
  if (row < 0) return;
  QTableWidgetItem* item = lvFiles_->item(row, 0);
  auto log = item->data(TaskLogRole).value<TTaskLogPtr>();
  if (!log) {
    log = std::make_shared<TTaskLog>();
    item->setData(TaskLogRole, QVariant::fromValue(log));
  }
  QStringList& lines = log->Lines;
  if (lines.size() >= MostLogLines) return;
  lines << (lines.size() + 1 == MostLogLines ? "(further lines left out)" : line);
}

void TfrmMain::MarkTaskEnded(int row, bool finished, bool exception, const QString& message,
                             const QString& warning, const QString& copied) {
  if (row < 0) return;
  QString published = warning;
  QString failure;
  if (finished && !exception && !PublishTaskOutput(row, published, failure)) {
    SetStatus(row, StatusFailed, failure);
  } else if (finished && !exception) {
    SetStatus(row, StatusDone,
              copied.isEmpty() ? published : (published + "\n" + copied).trimmed());
    lvFiles_->item(row, 1)->setData(StatusNoteRole, copied);
  } else if (exception || !stopRequested_) {
    const QString text = message.isEmpty() ? "The conversion did not finish" : message;
    SetStatus(row, StatusFailed,
              WriteFailure(text, lvFiles_->item(row, 0)->data(OutputPathRole).toString()));
  }
  // What a failed or stopped task wrote goes at once (a full disk is freed).
  DeletePartialOutput(row);
}

bool TfrmMain::PublishTaskOutput(int row, QString& warning, QString& failure) {
  QTableWidgetItem* item = lvFiles_->item(row, 0);
  const std::string partial = item->data(PartialPathRole).toString().toStdString();
  if (partial.empty() || !outputPlan_) return true;
  const std::string planned = item->data(OutputPathRole).toString().toStdString();
  const TPublished published =
      PublishOutput(partial, *outputPlan_, item->data(PlanSourceRole).toULongLong());
  if (!published.Done) {
    failure = QString::fromStdString("The output could not take the name " + planned + " (" +
                                     published.Error + "); it stays as " + partial);
    item->setData(PartialPathRole, QVariant());
    return false;
  }
  item->setData(PartialPathRole, QVariant());
  item->setData(OutputPathRole, QString::fromStdString(published.Name));
  if (published.Name != planned)
    warning =
        (warning + "\n" +
         QString::fromStdString(planned + " was taken meanwhile; the output is " + published.Name))
            .trimmed();
  return true;
}

// Rows whose task ended without a complete output, or never started, leave
// nothing behind.
void TfrmMain::DeletePartialOutputs() {
  for (int row = 0; row < lvFiles_->rowCount(); ++row) DeletePartialOutput(row);
}

void TfrmMain::DeletePartialOutput(int row) {
  QTableWidgetItem* item = lvFiles_->item(row, 0);
  const QString partial = item ? item->data(PartialPathRole).toString() : QString();
  if (partial.isEmpty()) return;
  DeleteFile(partial.toStdString());
  item->setData(PartialPathRole, QVariant());
}

void TfrmMain::QvAVCTerminate(int index, bool finished, bool exception, const QString& message,
                              const QString& warning, const QString& copied, bool poor) {
  if (!batchRunning_) return;
  if (index != -1) {
    const int row = RowOfTask(index);
    MarkTaskEnded(row, finished, exception, message, warning, copied);
    // A poor measured quality stands out in the row.
    if (row >= 0 && poor && Status(row) == StatusDone)
      lvFiles_->item(row, 1)->setData(Qt::ForegroundRole, PoorQualityColour);
    ShowBatchProgress();
    return;
  }
  // Every task has ended: only now does the window return to idle, so a
  // late press cannot land on a button that changed its meaning.
  if (stopRequested_) {
    SetTitle(" [Job Canceled]");
    MarkRemainingCanceled();
  }
  EndBatch();
}

void TfrmMain::MarkRemainingCanceled() {
  for (int row = 0; row < lvFiles_->rowCount(); ++row) {
    const QString status = Status(row);
    if (lvFiles_->item(row, 0)->data(InBatchRole).toBool() && status != StatusDone &&
        status != StatusFailed)
      SetStatus(row, StatusCanceled);
  }
}

void TfrmMain::EndBatch() {
  DeletePartialOutputs();
  int converted = 0;
  int failed = 0;
  int canceled = 0;
  for (int row = 0; row < lvFiles_->rowCount(); ++row) {
    if (!lvFiles_->item(row, 0)->data(InBatchRole).toBool()) continue;
    const QString status = Status(row);
    converted += status == StatusDone;
    failed += status == StatusFailed;
    canceled += status == StatusCanceled;
  }
  if (!stopRequested_) {
    SetTitle(converted == 0 && failed > 0 ? " [Failed]" : " [Done]");
    // Runs from the event loop, after the event: the component may free
    // the tasks once their workers are gone.
    QvAVC_->Clear();
    taskRows_.clear();
    if (converted > 0) lastConvertedProfile_ = selFormat_->currentText();
  }
  taskStarts_.clear();
  batchRunning_ = false;
  stopping_ = false;
  paused_ = false;
  batchProgress_.clear();
  RefreshTitle();
  SetConverting(false);
  selFormatChange();
  ReportBatchEnd(converted, failed, canceled);
  emit batchEnded();
}

QString TfrmMain::Summary() const {
  return lblSummary_->text();
}

void TfrmMain::ReportBatchEnd(int converted, int failed, int canceled) {
  const QString summary = QString("%1: %2 converted, %3 failed, %4 canceled.")
                              .arg(stopRequested_ ? "Stopped" : "Finished")
                              .arg(converted)
                              .arg(failed)
                              .arg(canceled);
  lblSummary_->setText(summary);
  if (!isActiveWindow()) interaction_.Notify(windowTitle(), summary);
}

void TfrmMain::btnPauseClick() {
  if (!batchRunning_ || stopping_) return;
  if (!paused_) {
    QvAVC_->Pause();
    batchClock_.Pause();
    paused_ = true;
    btnPause_->setText("Resu&me");
    SetTitle(" [Paused]");
    ShowBatchProgress();
  } else {
    QvAVC_->Resume();
    batchClock_.Resume();
    paused_ = false;
    btnPause_->setText("&Pause");
    SetTitle(" [Converting...]");
    ShowBatchProgress();
  }
}

void TfrmMain::StopAndWait() {
  if (!batchRunning_) return;
  if (!stopping_) RequestStop();
  lblSummary_->setText("Stopping the conversion before closing...");
  QEventLoop loop;
  connect(this, &TfrmMain::batchEnded, &loop, &QEventLoop::quit);
  QTimer::singleShot(CloseWaitMs, &loop, &QEventLoop::quit);
  if (batchRunning_) loop.exec();
  // Still running: the component stops what is left when it is freed.
  batchRunning_ = false;
}
