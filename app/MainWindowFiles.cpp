// The file list: adding, reloading, removing and clearing rows, with the
// component's tasks kept matched to them.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "MainWindow.h"
#include "ProgressDelegate.h"
#include "SourceDelegate.h"
#include "Src/component/QvAVConverter.h"
#include "Src/engine/LibraryLoader.h"
#include "UserInteraction.h"
#include "app/logic/FailureReason.h"
#include "app/logic/PictureFit.h"
#include "app/logic/Presets.h"
#include "app/logic/Profiles.h"
#include "app/logic/ProgressCell.h"

namespace {
// Setting the flags replaces QTableWidgetItem's defaults, so cells can be selected but not edited
// in place.
QTableWidgetItem* MakeItem(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  return item;
}

// Rounds to the nearest whole second before formatting: 1,499,999 us becomes 1 s and 1,500,000 us
// becomes 2 s.
QString Clock(int64_t us) {
  return QString::fromStdString(ClockText((us + 500000) / 1000000));
}

// Names the usual layouts by channel count; any other count reads as a number, so 4 channels gives
// "4 channels".
QString SoundLayout(int channels) {
  switch (channels) {
    case 1:
      return "mono";
    case 2:
      return "stereo";
    case 6:
      return "5.1";
    case 8:
      return "7.1";
    default:
      return QString("%1 channels").arg(channels);
  }
}

// "1:05, 640x480", "0:12, 3840x2160 HDR10" or "3:20, stereo": what the list
// shows beside the name.
QString SourceFacts(const TAVProbe& probe) {
  const TSourceDescription source = DescribeSource(probe);
  QStringList facts;
  // The length leads only when the probe reports a positive duration; a file with no duration, no
  // sized picture and no channels yields an empty string.
  if (const int64_t duration = probe.FileDurationUs(); duration > 0) facts << Clock(duration);
  // The upright size: a phone clip stored landscape shows as portrait.
  const TShownPicture shown = ShownPicture(source.Video);
  // A size shows only for a moving picture with both dimensions known; otherwise the channel
  // layout stands in when there are channels.
  if (source.HasMovingPicture && shown.Width > 0 && shown.Height > 0) {
    QString picture = QString("%1x%2").arg(shown.Width).arg(shown.Height);
    // Only HDR10 and HLG are named; any other dynamic range adds nothing to the size.
    if (source.Video.DynamicRange == drHdr10 || source.Video.DynamicRange == drHlg)
      picture += QString(" ") + DynamicRangeName(source.Video.DynamicRange);
    facts << picture;
  } else if (source.Audio.Channels > 0)
    facts << SoundLayout(source.Audio.Channels);
  return facts.join(", ");
}

// Turns the engine's message into the reading-side explanation for this path, used as a Failed
// row's tooltip text.
QString ReadFailure(const std::string& message, const QString& path) {
  return QString::fromStdString(ExplainFailure(message, TFailureSide::Reading, path.toStdString()));
}
}  // namespace

// Tries the "lib" folder under the program's folder on every call. Profiles are refilled only on
// the first success, and not while a batch runs. On failure the error is shown and false is
// returned, and each caller in this file then stops.
bool TfrmMain::LoadLibraries() {
  const bool loadedBefore = LibrariesLoaded();
  if (QvAVC_->LoadAVLib((setup_.AppFolder + "lib").toStdString(), true)) {
    // Now the presets' encoders can be checked.
    if (!loadedBefore && !batchRunning_) FillProfiles();
    return true;
  }
  interaction_.ShowPlain(this, "Error: Lib cannot be loaded.",
                         QString::fromStdString(QvAVC_->LastError()));
  return false;
}

// taskRows_ maps a task index to its row; an index outside it gives -1, e.g. task 3 when three
// tasks exist.
int TfrmMain::RowOfTask(int taskIndex) const {
  if (taskIndex < 0 || taskIndex >= static_cast<int>(taskRows_.size())) return -1;
  return taskRows_[taskIndex];
}

// Appends a row of three cells: the name, with its full path, facts and length in ms as data; the
// status Ready; and the folder. Returns the row's index; the task comes separately from
// AddTaskFromOpenProbe.
int TfrmMain::AddRow(const QString& fullPath, const QString& facts, qint64 lengthMs) {
  const QFileInfo file(fullPath);
  const int row = lvFiles_->rowCount();
  lvFiles_->insertRow(row);
  QTableWidgetItem* source = MakeItem(file.fileName());
  source->setData(FullPathRole, fullPath);
  source->setData(SourceFactsRole, facts);
  source->setData(SourceLengthRole, lengthMs);
  source->setToolTip(fullPath);
  lvFiles_->setItem(row, 0, source);
  lvFiles_->setItem(row, 1, MakeItem(StatusReady));
  QTableWidgetItem* folder = MakeItem(QDir(file.absolutePath()).absolutePath() + "/");
  folder->setToolTip(fullPath);
  lvFiles_->setItem(row, 2, folder);
  return row;
}

// The row must exist, since the name cell's item is read directly.
QString TfrmMain::RowPath(int row) const {
  return lvFiles_->item(row, 0)->data(FullPathRole).toString();
}

// Only a Done row has an output: a row that failed, or was set back to Ready after an earlier
// success, yields empty, as does -1 from an empty selection.
QString TfrmMain::RowOutput(int row) const {
  if (row < 0 || row >= lvFiles_->rowCount() || Status(row) != StatusDone) return {};
  return lvFiles_->item(row, 0)->data(OutputPathRole).toString();
}

// The log is held in the name cell as a TTaskLogPtr; a row without one gives an empty list.
QStringList TfrmMain::RowLog(int row) const {
  const auto log = lvFiles_->item(row, 0)->data(TaskLogRole).value<TTaskLogPtr>();
  return log ? log->Lines : QStringList();
}

void TfrmMain::SetStatus(int row, const QString& status, const QString& hint) {
  QTableWidgetItem* item = lvFiles_->item(row, 1);
  if (!item) return;
  item->setText(status);
  item->setToolTip(hint);
  // Dropping the remaining-time estimate keeps an old one from showing beside the new status.
  item->setData(RemainingTimeRole, QVariant());
  // A failure says why in the row itself; the tooltip has the whole text.
  item->setData(StatusNoteRole, status == StatusFailed && !hint.isEmpty()
                                    ? QString::fromStdString(ShortFailureNote(hint.toStdString()))
                                    : QVariant());
}

QString TfrmMain::Status(int row) const {
  return lvFiles_->item(row, 1)->text();
}

int TfrmMain::SelectedRow() const {
  const QList<QTableWidgetItem*> selected = lvFiles_->selectedItems();
  return selected.isEmpty() ? -1 : selected.first()->row();
}

// Rows, the component's tasks and both task lists are emptied together, so no task index points at
// a removed row.
void TfrmMain::ClearRows() {
  lvFiles_->setRowCount(0);
  QvAVC_->Clear();
  taskRows_.clear();
  taskStarts_.clear();
}

// A file that cannot be opened marks its row Failed with the reason and gets no task, so taskRows_
// does not grow.
bool TfrmMain::AddTaskForRow(int row) {
  TAVProbe& probe = QvAVC_->Probe();
  if (!probe.Open(RowPath(row).toStdString())) {
    SetStatus(row, StatusFailed, ReadFailure(probe.LastError, RowPath(row)));
    return false;
  }
  return AddTaskFromOpenProbe(row);
}

// Expects the probe to be open on this row's file, and closes it whatever AddInput returns. A task
// must land at the end: with three tasks, index 3 pairs with this row as taskRows_[3]. On success
// the row is back to Ready and any earlier output path is forgotten.
bool TfrmMain::AddTaskFromOpenProbe(int row) {
  const std::string path = RowPath(row).toStdString();
  TInputOptions options;
  ResetInputOptions(options);
  options.FileName = path;
  const int index = QvAVC_->AddInput(path, &options);
  QvAVC_->Probe().Close();
  // Tasks are appended: any other index would put rows and tasks out of step.
  if (index < 0 || index != static_cast<int>(taskRows_.size())) {
    // A task added at another index is deleted, so the component keeps no task without a row.
    if (index >= 0) QvAVC_->Delete(index);
    SetStatus(row, StatusFailed, ReadFailure(QvAVC_->LastError(), RowPath(row)));
    return false;
  }
  SetStatus(row, StatusReady);
  lvFiles_->item(row, 0)->setData(OutputPathRole, QVariant());
  taskRows_.push_back(row);
  return true;
}

// Folders added to the list leave out the output folder and the outputs
// of every format: a folder converted before does not bring its results
// back as sources.
TFolderFilter TfrmMain::FolderFilter() const {
  TFolderFilter filter;
  // The output folder is only left out when outputs go to a chosen folder rather than beside their
  // sources; the preset file is read again on every call.
  if (!chkSameFolder_->isChecked()) filter.OutputFolder = txtOutput_->text().toStdString();
  for (const TOutputProfile& profile :
       ProfilesWithPresets(LoadPresetFile(PresetFilePath(), nullptr)))
    filter.Outputs.push_back({ProfileName(profile.Caption), ProfileExtension(profile.Caption)});
  return filter;
}

void TfrmMain::btnOpenClick() {
  if (stopping_ || !LoadLibraries()) return;
  const QStringList files = interaction_.ChooseFiles(this, OpenDialogFilter());
  if (files.isEmpty()) return;
  AddFiles(files);
}

void TfrmMain::AddFiles(const QStringList& paths) {
  // Folders are expanded first. A path already listed, or added earlier in this call, is refused,
  // and all refused files are reported in one message after the loop.
  if (stopping_ || !LoadLibraries()) return;
  int leftOutputs = 0;
  const QStringList files = ExpandMediaPaths(paths, FolderFilter(), leftOutputs);
  // Taken before any clearing; while a batch runs rows are never cleared, so it is the first row
  // this call adds.
  const int firstNewRow = lvFiles_->rowCount();
  // After a finished or stopped batch a new selection starts a new list;
  // during a batch the files join it.
  if (!batchRunning_ && (QvAVC_->TaskCount() == 0 || stopRequested_)) {
    ClearRows();
    // The stop request is spent once its list has been cleared.
    stopRequested_ = false;
  }
  TAVProbe& probe = QvAVC_->Probe();
  QStringList refused;
  QStringList details;
  QStringList listed;
  for (int row = 0; row < lvFiles_->rowCount(); ++row) listed << RowPath(row);
  for (int i = 0; i < files.size(); ++i) {
    const QString& path = files[i];
    if (listed.contains(path)) {
      refused << QDir::toNativeSeparators(path) + ": already in the list";
      continue;
    }
    if (!probe.Open(path.toStdString())) {
      // Falls back to the raw error when no plain reason is known; the raw error also goes into
      // the message's details.
      const std::string reason =
          PlainFailureReason(probe.LastError, TFailureSide::Reading, path.toStdString());
      refused << QDir::toNativeSeparators(path) + ": " +
                     QString::fromStdString(reason.empty() ? probe.LastError : reason);
      details << QString::fromStdString(probe.LastError);
      continue;
    }
    // The count is 1-based over the expanded files, refused ones included.
    if (!batchRunning_) SetTitle(QString(" [Loading File %1...]").arg(i + 1));
    // Microseconds become milliseconds, and a negative duration is taken as 0: 65,400,000 us gives
    // 65,400 ms.
    const qint64 lengthMs = std::max<int64_t>(probe.FileDurationUs(), 0) / 1000;
    // Even when the task cannot be added the row stays, marked Failed, and its path counts as
    // listed.
    AddTaskFromOpenProbe(AddRow(path, SourceFacts(probe), lengthMs));
    listed << path;
  }
  // Rows from firstNewRow on are handed to the running batch; outside a batch the title only says
  // whether the list has rows.
  if (batchRunning_)
    JoinRunningBatch(std::min(firstNewRow, lvFiles_->rowCount()));
  else
    SetTitle(lvFiles_->rowCount() > 0 ? " [Ready]" : "");
  if (leftOutputs > 0)
    lblSummary_->setText(
        QString("%1 file(s) in the folders were left out: outputs of Tavrelle's formats.")
            .arg(leftOutputs));
  if (!refused.isEmpty())
    interaction_.ShowPlain(this, "These files cannot be added:\n" + refused.join('\n'),
                           details.join('\n'));
  selFormat_->setFocus();
}

// Rebuilds the row-to-task mapping for every row in order. A row that fails is marked Failed and
// gets no entry, so later tasks still map to their own rows.
void TfrmMain::DoLoadFromList() {
  if (!LoadLibraries()) return;
  taskRows_.clear();
  taskStarts_.clear();
  for (int row = 0; row < lvFiles_->rowCount(); ++row) {
    SetTitle(QString(" [Loading File %1...]").arg(row + 1));
    AddTaskForRow(row);
  }
  SetTitle(" [Ready]");
}

// Deletes the row's task, if it has one, then moves every later row number down by one for the row
// about to go. With taskRows_ {0, 2, 3} and row 2, task 1 is deleted and the list becomes {0, 2}.
void TfrmMain::RemoveTaskOfRow(int row) {
  for (int task = 0; task < static_cast<int>(taskRows_.size()); ++task) {
    if (taskRows_[task] != row) continue;
    if (task < QvAVC_->TaskCount()) QvAVC_->Delete(task);
    taskRows_.erase(taskRows_.begin() + task);
    break;
  }
  for (int& taskRow : taskRows_)
    if (taskRow > row) --taskRow;
}

void TfrmMain::btnRemoveClick() {
  if (stopping_) return;
  const int row = SelectedRow();
  if (row < 0) {
    interaction_.ShowInformation(this, "Please select a file from the list.");
    return;
  }
  // During a batch only a row that has not started leaves it.
  if (batchRunning_ && lvFiles_->item(row, 0)->data(InBatchRole).toBool() &&
      Status(row) != StatusReady && Status(row) != StatusDone && Status(row) != StatusFailed &&
      Status(row) != StatusCanceled) {
    interaction_.ShowInformation(this,
                                 "A file being converted cannot be removed; Stop ends the batch.");
    return;
  }
  // The task goes first, then the partial output, then the row, because both earlier steps still
  // use the old row number.
  RemoveTaskOfRow(row);
  DeletePartialOutput(row);
  lvFiles_->removeRow(row);
  if (batchRunning_)
    ShowBatchProgress();
  else if (lvFiles_->rowCount() == 0)
    SetTitle("");
}

void TfrmMain::btnClearClick() {
  // Clearing is refused while a batch runs; it also drops the summary and the title.
  if (batchRunning_) return;
  ClearRows();
  lblSummary_->clear();
  SetTitle("");
}

void TfrmMain::UpdateRowActions() {
  const int row = SelectedRow();
  // An empty selection gives -1, which RowOutput answers with an empty string.
  const bool done = !RowOutput(row).isEmpty();
  OpenOutput1_->setEnabled(done);
  ShowInFolder1_->setEnabled(done);
  // Nothing to remove or clear in an empty list.
  R1_->setEnabled(row >= 0 && !stopping_);
  ClearAll1_->setEnabled(lvFiles_->rowCount() > 0 && !batchRunning_);
  // RowLog is only reached for a selected row, so -1 never gets to its item lookup.
  ShowLog1_->setEnabled(row >= 0 && !RowLog(row).isEmpty());
  bool retry = false;
  for (int other = 0; other < lvFiles_->rowCount() && !retry; ++other)
    retry = Status(other) == StatusFailed || Status(other) == StatusCanceled;
  ConvertAgain1_->setEnabled(retry && !batchRunning_);
}

// The text widget and the buttons become children of the stack dialog through its layout, and go
// with it when the method returns.
void TfrmMain::ShowLogClick() {
  const int row = SelectedRow();
  if (row < 0) return;
  const QStringList lines = RowLog(row);
  QDialog dialog(this);
  dialog.setObjectName("frmLog");
  dialog.setWindowTitle("Log of " + lvFiles_->item(row, 0)->text());
  auto* text = new QPlainTextEdit(lines.join('\n'));
  text->setObjectName("txtLog");
  text->setReadOnly(true);
  text->setLineWrapMode(QPlainTextEdit::NoWrap);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(text);
  layout->addWidget(buttons);
  dialog.resize(720, 420);
  interaction_.RunModal(dialog);
}

void TfrmMain::OpenOutputClick() {
  const QString output = RowOutput(SelectedRow());
  if (output.isEmpty()) return;
  // The output may have been moved or deleted since the conversion, so its existence is checked
  // before opening.
  if (!QFileInfo::exists(output)) {
    interaction_.ShowPlain(this, "The output " + output + " is no longer there.");
    return;
  }
  OpenOrSay(output);
}

void TfrmMain::ShowInFolderClick() {
  const QString output = RowOutput(SelectedRow());
  if (output.isEmpty()) return;
  // ShowInFolder returns false when nothing can show the file, and the user is then told.
  if (!interaction_.ShowInFolder(output))
    interaction_.ShowPlain(this, "No program is set up to show " + output + ".");
}
