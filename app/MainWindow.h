#pragma once
// The main window: the file list with the progress of each task, the
// output profile and folder, the options dialog and the batch controls.
// It owns the conversion component; rows and tasks are built in the same
// order and a table keeps them matched even when some files drop out.
// The window system draws the frame; every colour comes from the palette.
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "BatchClock.h"
#include "MediaFiles.h"
#include "OptionsDialog.h"
#include "app/logic/OutputPlan.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFocusFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;
class QTimer;
class QToolButton;
class TAVProbe;
class TQvAVConverter;
class TUserInteraction;

// Where the window finds its files and how it talks to the user.
struct TMainWindowSetup {
  QString AppFolder;                        // the executable's folder, with a trailing delimiter
  QString SettingsFile;                     // empty: SettingsFileFor(AppFolder)
  TUserInteraction* Interaction = nullptr;  // not owned; null: the desktop's dialogs
  QString ExtraOutputOptions;  // engine option lines for every output (none in the program)
};

// "config.ini" beside the executable when that folder can be written, else
// in the user's configuration folder (XDG).
QString SettingsFileFor(const QString& appFolder);

class TfrmMain : public QWidget {
  Q_OBJECT
 public:
  explicit TfrmMain(const TMainWindowSetup& setup, QWidget* parent = nullptr);
  ~TfrmMain() override;

  static QString AppTitle() { return "Tavrelle"; }
  TQvAVConverter& QvAVC() { return *QvAVC_; }
  TfrmOptions& frmOptions() { return *frmOptions_; }
  TOutputOverrideFields& Overrides() { return overrides_; }
  bool StopRequested() const { return stopRequested_; }
  QString LastConvertedProfile() const { return lastConvertedProfile_; }
  // From Start until the component reports the end of the batch.
  bool BatchRunning() const { return batchRunning_; }
  // Stop was pressed and the tasks have not all ended yet.
  bool Stopping() const { return stopping_; }
  // The row of a task, or -1.
  int RowOfTask(int taskIndex) const;
  // The whole path of a row's source, and the output it was converted to.
  QString RowPath(int row) const;
  QString RowOutput(int row) const;
  QStringList RowLog(int row) const;
  // Adds files as the Add button does once the user has chosen them;
  // folders add the media files inside them. Files that cannot be added
  // are named in one message.
  void AddFiles(const QStringList& paths);
  // The line under the controls that sums up the last batch, or the batch
  // running.
  QString Summary() const;
  // The overrides line under the profile ("Overrides: mono, ..."), empty
  // when none is in force.
  QString OverridesShown() const;

 public slots:
  void btnOpenClick();
  void DoLoadFromList();
  void btnRemoveClick();
  void btnClearClick();
  void btnFolderChangeClick();
  void btnBrowseClick();
  void chkSameFolderClick();
  void selFormatChange();
  void btnOptionsClick();
  void btnConvertClick();
  void btnPauseClick();
  void btnHelpClick();
  void Image1Click();
  void OpenOutputClick();
  void ShowInFolderClick();
  void ResetOverridesClick();
  // Converts the failed and canceled rows again, and only them.
  void ConvertAgainClick();
  void ShowLogClick();

 signals:
  void batchEnded();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Construction
  void BuildControls();
  QWidget* MakeFileArea();
  void MakeFileList();
  void ShowListFocus(bool focused);
  // Takes files dragged onto the list; false for other events.
  bool DragOntoList(QEvent* event);
  static QPushButton* MakeButton(const QString& name, const QString& caption, const QString& hint);
  QAction* MakeAction(const QString& name, const QString& caption);
  void MakePopupMenu();
  void ConnectHandlers();
  void WireComponentEvents();
  // Settings
  void ReadSettings();
  void ShowOverrides();
  void FillProfiles();
  void ReadWindowSettings();
  void WriteSettings();
  // Rows
  int AddRow(const QString& fullPath, const QString& facts, qint64 lengthMs);
  void SetStatus(int row, const QString& status, const QString& hint = {});
  QString Status(int row) const;
  int SelectedRow() const;
  void ClearRows();
  bool LoadLibraries();
  // Opens the file with the probe and adds its task; false after marking the row.
  bool AddTaskForRow(int row);
  // Adds the task of the file the component's probe has open, and closes it.
  bool AddTaskFromOpenProbe(int row);
  void RemoveTaskOfRow(int row);
  void UpdateRowActions();
  bool OpenOrSay(const QString& target);
  // Batch
  bool ConfirmConvertAgain();
  // Rows in the batch about to start get InBatchRole and an empty log.
  void MarkBatchRows(const std::function<bool(int row)>& inBatch);
  // The tasks loaded: checks, sets up their outputs and starts.
  void ConvertLoadedTasks();
  // Files added while a batch runs join it at its end.
  void JoinRunningBatch(int firstRow);
  // The task's output in the batch's plan; false, with the row marked and
  // the task deleted (the next takes its index), when it cannot be made.
  bool SetUpTaskOutput(int index, QStringList& failures);
  int ConversionsAtOnce() const;
  void AppendTaskLog(int index, const QString& line);
  // "3 of 12, 2:15 left" in the title and the summary line.
  void ShowBatchProgress();
  void RefreshTitle();
  bool PrepareOutputFolder();
  // False when the chosen format cannot be used at all (said to the user).
  bool SetUpOutputs();
  void StartBatch();
  void RequestStop();
  void SetConverting(bool converting);
  void SetTitle(const QString& suffix);
  void QvAVCProgress(int index, int currentDuration, int totalOutputDuration);
  // warning: what a finished task says about its output, for the row's
  // tooltip; copied: the tracks it copied as they were, shown in the row.
  // poor: the output's measured quality is below PoorSsim.
  void QvAVCTerminate(int index, bool finished, bool exception, const QString& message,
                      const QString& warning = QString(), const QString& copied = QString(),
                      bool poor = false);
  void MarkTaskEnded(int row, bool finished, bool exception, const QString& message,
                     const QString& warning, const QString& copied);
  void MarkRemainingCanceled();
  // A finished task's partial file takes its name; false, with the reason,
  // when it cannot (the file stays under its partial name).
  bool PublishTaskOutput(int row, QString& warning, QString& failure);
  // The partial files of tasks that did not finish.
  void DeletePartialOutputs();
  void DeletePartialOutput(int row);
  TFolderFilter FolderFilter() const;
  void EndBatch();
  void ReportBatchEnd(int converted, int failed, int canceled);
  // Asks a running batch to stop and waits a few seconds at most for it.
  void StopAndWait();

  TMainWindowSetup setup_;
  std::unique_ptr<TUserInteraction> ownInteraction_;
  TUserInteraction& interaction_;
  std::unique_ptr<TQvAVConverter> QvAVC_;
  // The batch's output names, decided when it starts; every task writes a
  // partial file of its own, which takes its name once complete.
  std::unique_ptr<TOutputPlan> outputPlan_;
  // The profile the batch converts to, fixed when it starts.
  std::optional<TOutputProfile> batchProfile_;
  QString titleState_;     // " [Converting...]", ...
  QString batchProgress_;  // "3 of 12, 2:15 left" while a batch runs
  TOutputOverrideFields overrides_;
  TfrmOptions* frmOptions_ = nullptr;
  bool stopRequested_ = false;
  bool batchRunning_ = false;
  bool stopping_ = false;
  bool paused_ = false;
  QString lastConvertedProfile_;
  // The row of each task, by task index.
  std::vector<int> taskRows_;
  // The batch's running time without its pauses, and when each task
  // reported first on that clock, for its remaining time.
  TBatchClock batchClock_;
  std::map<int, qint64> taskStarts_;

  QTableWidget* lvFiles_ = nullptr;
  QFocusFrame* listFocus_ = nullptr;
  QPushButton* btnOpen_ = nullptr;
  QPushButton* btnRemove_ = nullptr;
  QPushButton* btnClear_ = nullptr;
  QPushButton* btnPause_ = nullptr;
  QPushButton* btnConvert_ = nullptr;
  QComboBox* selFormat_ = nullptr;
  QPushButton* btnOptions_ = nullptr;
  QLineEdit* txtOutput_ = nullptr;
  QPushButton* btnFolderChange_ = nullptr;
  QPushButton* btnBrowse_ = nullptr;
  QCheckBox* chkSameFolder_ = nullptr;
  QToolButton* btnHelp_ = nullptr;
  QLabel* lblOverrides_ = nullptr;
  QLabel* lblSummary_ = nullptr;
  QMenu* suiPopupMenu1_ = nullptr;
  QAction* AddFiles1_ = nullptr;
  QAction* R1_ = nullptr;
  QAction* ClearAll1_ = nullptr;
  QAction* OpenOutput1_ = nullptr;
  QAction* ShowInFolder1_ = nullptr;
  QAction* ConvertAgain1_ = nullptr;
  QAction* ShowLog1_ = nullptr;
  QTimer* movingBarTimer_ = nullptr;
};
