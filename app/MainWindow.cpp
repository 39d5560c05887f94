// The main window's construction, settings and the small handlers around
// the list.
#include "MainWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFocusFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "ProgressDelegate.h"
#include "QtMainThread.h"
#include "Skin.h"
#include "SourceDelegate.h"
#include "Src/component/QvAVConverter.h"
#include "Src/engine/LibraryLoader.h"
#include "UserInteraction.h"
#include "app/logic/Presets.h"

namespace {
// The nine device profiles, then the modern ones, then the user's presets,
// each group after a separator; an item's data is its profile key.
// The profiles, then the user's presets when the file can be used as a
// whole (its encoders are checked once the libraries are loaded); the
// file's error otherwise.
std::string AddProfileItems(QComboBox& list) {
  // The presets' encoders are checked with InstalledEncoderExists only once the libraries are
  // loaded; before that a default-constructed TCodecCheck is passed.
  const TPresetFile presets =
      LoadPresetFile(PresetFilePath(), LibrariesLoaded() ? InstalledEncoderExists : TCodecCheck());
  const std::vector<TOutputProfile> profiles = ProfilesWithPresets(presets);
  const size_t builtIn = OutputProfiles().size();
  for (size_t i = 0; i < profiles.size(); ++i) {
    // QComboBox counts a separator as an item. Because no separator goes before the first preset
    // when there are no presets, no separator ends the list. The combo box already holds the
    // placeholder from FillProfiles, so profile i lands after it and after the separators added so
    // far.
    if (i == DeviceProfileCount || i == builtIn) list.insertSeparator(list.count());
    list.addItem(QString::fromStdString(profiles[i].Caption),
                 QString::fromStdString(profiles[i].Key));
  }
  // The error is empty when the presets file could be used.
  return presets.Error;
}
}  // namespace

namespace {
// The window's own memory, apart from the two settings of section "Main".
const char* const WindowSection = "Window";
// These default widths apply when the settings hold none, and they are kept for a first run.
constexpr int StatusColumnWidth = 170;
constexpr int PathColumnWidth = 180;

// The buddy makes the caption's & mnemonic move the focus to that widget.
QLabel* MakeLabel(const QString& name, const QString& caption, QWidget* buddy) {
  auto* label = new QLabel(caption);
  label->setObjectName(name);
  label->setBuddy(buddy);
  return label;
}

// A missing value reads as 0. A stored index outside 0..count-1, such as 7 with a count of 6,
// falls back to 0.
int IndexIn(const QVariant& value, int count) {
  const int index = value.toInt();
  return index >= 0 && index < count ? index : 0;
}
}  // namespace

// config.ini goes next to the program when the folder is writable and the file is either absent or
// writable. Otherwise it goes in the per-user config location, which is created first, since
// QSettings cannot write into a missing folder.
QString SettingsFileFor(const QString& appFolder) {
  const QFileInfo folder(appFolder);
  const QFileInfo beside(QDir(appFolder).filePath("config.ini"));
  if (folder.isDir() && folder.isWritable() && (!beside.exists() || beside.isWritable()))
    return beside.absoluteFilePath();
  const QString config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
  QDir().mkpath(config);
  return QDir(config).filePath("config.ini");
}

// interaction_ binds to ownInteraction_ when the setup brings no interaction. Members are
// initialised in declaration order, so this needs ownInteraction_ declared before interaction_.
TfrmMain::TfrmMain(const TMainWindowSetup& setup, QWidget* parent)
    : QWidget(parent, Qt::Window),
      setup_(setup),
      ownInteraction_(setup.Interaction ? nullptr : new TDesktopInteraction),
      interaction_(setup.Interaction ? *setup.Interaction : *ownInteraction_),
      QvAVC_(std::make_unique<TQvAVConverter>()) {
  // The settings file has to be known before ReadSettings, which runs last.
  if (setup_.SettingsFile.isEmpty()) setup_.SettingsFile = SettingsFileFor(setup_.AppFolder);
  InstallQtMainThreadDispatcher();
  setObjectName("frmMain");
  setWindowIcon(ProgramIcon());
  // The controls must exist before ConnectHandlers connects their signals and before the options
  // dialog is built.
  BuildControls();
  ConnectHandlers();
  // Information lines, kept per task for its log.
  QvAVC_->SetLogLevel(llInfo);
  QvAVC_->SetProgressInterval(100);
  QvAVC_->SetCodecThreadCount(0);  // one conversion uses every core
  WireComponentEvents();
  frmOptions_ = new TfrmOptions(overrides_, interaction_, this);
  // Index 0 is the "Click to select" placeholder.
  selFormat_->setCurrentIndex(0);
  SetTitle("");
  setMinimumSize(631, 433);
  resize(732, 556);
  // The window is centred first, and the geometry that ReadSettings restores replaces this.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  // Runs after the list and the profiles exist, since it restores the column widths and the chosen
  // profile into them.
  ReadSettings();
}

TfrmMain::~TfrmMain() {
  StopAndWait();
  QvAVC_.reset();  // joins what is left of the workers while the window still exists
  // Runs only after the converter is destroyed, so no worker still writes a partial output while
  // it is deleted.
  DeletePartialOutputs();
}

void TfrmMain::BuildControls() {
  auto* banner = new TBanner;
  connect(banner, &TBanner::clicked, this, &TfrmMain::Image1Click);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(banner);
  layout->addWidget(MakeFileArea(), 1);
  MakePopupMenu();
}

QPushButton* TfrmMain::MakeButton(const QString& name, const QString& caption,
                                  const QString& hint) {
  auto* button = new QPushButton(caption);
  button->setObjectName(name);
  button->setToolTip(hint);
  button->setMinimumWidth(96);
  return button;
}

// Event filters go on both the table and its viewport. The table's carry focus and key presses;
// the viewport's carry drags and drops, which QAbstractItemView delivers there.
void TfrmMain::MakeFileList() {
  lvFiles_ = new QTableWidget(0, 3);
  lvFiles_->setObjectName("lvFiles");
  lvFiles_->setHorizontalHeaderLabels({"Source", "Status", "Path"});
  lvFiles_->setShowGrid(true);
  // The grid from the palette, so it shows in a dark one as in a light one.
  lvFiles_->setStyleSheet("QTableView { gridline-color: palette(midlight); }");
  // Rows are never edited in place, and only one row can be selected, which the row actions and
  // RowOutput(SelectedRow()) work on.
  lvFiles_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvFiles_->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvFiles_->setSelectionMode(QAbstractItemView::SingleSelection);
  lvFiles_->setTextElideMode(Qt::ElideMiddle);
  lvFiles_->setTabKeyNavigation(false);
  lvFiles_->verticalHeader()->hide();
  lvFiles_->verticalHeader()->setDefaultSectionSize(22);
  // Source takes the width Status and Path leave, at any size, so its facts
  // show; the user's widths of the other two are remembered.
  QHeaderView* header = lvFiles_->horizontalHeader();
  header->setHighlightSections(false);
  // The 60 matches the floor that ReadWindowSettings puts on the saved widths.
  header->setMinimumSectionSize(60);
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  header->setSectionResizeMode(1, QHeaderView::Interactive);
  header->setSectionResizeMode(2, QHeaderView::Interactive);
  lvFiles_->setColumnWidth(1, StatusColumnWidth);
  lvFiles_->setColumnWidth(2, PathColumnWidth);
  lvFiles_->setWordWrap(false);
  lvFiles_->setItemDelegateForColumn(0, new TSourceDelegate(lvFiles_));
  lvFiles_->setItemDelegateForColumn(1, new TProgressDelegate(lvFiles_));
  lvFiles_->setContextMenuPolicy(Qt::CustomContextMenu);
  lvFiles_->viewport()->setAcceptDrops(true);
  lvFiles_->viewport()->installEventFilter(this);
  // The list shows that it has the focus even while it is empty.
  listFocus_ = new QFocusFrame(lvFiles_);
  listFocus_->hide();
  lvFiles_->installEventFilter(this);
}

QWidget* TfrmMain::MakeFileArea() {
  auto* area = new QWidget;
  // The list must exist before the grid places it and before the tab order names it.
  MakeFileList();
  btnOpen_ = MakeButton("btnOpen", "&Add...", "Open one or more videos to the list");
  btnRemove_ = MakeButton("btnRemove", "&Remove", "Remove selected video from the list");
  btnClear_ = MakeButton("btnClear", "C&lear", "Remove every file from the list");
  btnPause_ = MakeButton("btnPause", "&Pause", "Suspend the conversion job temporarily");
  btnPause_->hide();
  btnConvert_ = MakeButton("btnConvert", "Con&vert!", "Convert all the videos from the list");
  auto* buttons = new QVBoxLayout;
  for (QPushButton* button : {btnOpen_, btnRemove_, btnClear_}) buttons->addWidget(button);
  buttons->addStretch();
  buttons->addWidget(btnPause_);
  buttons->addWidget(btnConvert_);

  selFormat_ = new QComboBox;
  selFormat_->setObjectName("selFormat");
  // The summary label is created before FillProfiles, which writes the presets error into it.
  lblSummary_ = new QLabel;
  FillProfiles();
  btnOptions_ = MakeButton("btnOptions", "&Options", "");
  txtOutput_ = new QLineEdit;
  txtOutput_->setObjectName("txtOutput");
  // The folder is changed only through Change, or by the double click that eventFilter turns into
  // Change.
  txtOutput_->setReadOnly(true);
  txtOutput_->installEventFilter(this);
  btnFolderChange_ = MakeButton("btnFolderChange", "C&hange", "");
  btnBrowse_ = MakeButton("btnBrowse", "&Browse", "");
  chkSameFolder_ = new QCheckBox("Use the same director&y to the source file");
  chkSameFolder_->setObjectName("chkSameFolder");
  btnHelp_ = new QToolButton;
  btnHelp_->setObjectName("btnHelp");
  btnHelp_->setText("?");
  btnHelp_->setToolTip("Help (F1)");
  lblOverrides_ = new QLabel;
  lblOverrides_->setObjectName("lblOverrides");
  lblOverrides_->setTextFormat(Qt::RichText);
  lblOverrides_->hide();
  // The label's only link is the "reset" one built in ShowOverrides.
  connect(lblOverrides_, &QLabel::linkActivated, this, &TfrmMain::ResetOverridesClick);
  lblSummary_->setObjectName("lblSummary");
  lblSummary_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* grid = new QGridLayout(area);
  grid->setContentsMargins(10, 10, 10, 8);
  grid->addWidget(lvFiles_, 0, 0, 1, 4);
  grid->addLayout(buttons, 0, 4);
  grid->addWidget(MakeLabel("StaticText1", "Output &Format:", selFormat_), 1, 0);
  grid->addWidget(selFormat_, 1, 1, 1, 2);
  grid->addWidget(btnOptions_, 1, 3);
  grid->addWidget(lblOverrides_, 2, 1, 1, 3);
  grid->addWidget(MakeLabel("StaticText2", "Output Fol&der:", txtOutput_), 3, 0);
  grid->addWidget(txtOutput_, 3, 1);
  grid->addWidget(btnFolderChange_, 3, 2);
  grid->addWidget(btnBrowse_, 3, 3);
  grid->addWidget(chkSameFolder_, 4, 1, 1, 3);
  grid->addWidget(btnHelp_, 4, 4, Qt::AlignRight);
  grid->addWidget(lblSummary_, 5, 0, 1, 5);
  // Column 1 takes the extra width and row 0, the list, takes the extra height.
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(0, 1);
  const QList<QWidget*> order = {lvFiles_,   btnOpen_,         btnRemove_, btnClear_,
                                 btnPause_,  btnConvert_,      selFormat_, btnOptions_,
                                 txtOutput_, btnFolderChange_, btnBrowse_, chkSameFolder_,
                                 btnHelp_};
  // Each widget is chained to the next, so Tab moves through them in the order of the list above,
  // whatever the grid positions.
  for (int i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
  return area;
}

QAction* TfrmMain::MakeAction(const QString& name, const QString& caption) {
  auto* action = new QAction(caption, this);
  action->setObjectName(name);
  return action;
}

void TfrmMain::MakePopupMenu() {
  suiPopupMenu1_ = new QMenu(this);
  suiPopupMenu1_->setObjectName("suiPopupMenu1");
  AddFiles1_ = MakeAction("AddFiles1", "Add File(s)");
  R1_ = MakeAction("R1", "Remove");
  // With WidgetShortcut, the key fires only in a widget the action was added to.
  R1_->setShortcut(QKeySequence::Delete);
  R1_->setShortcutContext(Qt::WidgetShortcut);
  ClearAll1_ = MakeAction("ClearAll1", "Clear All");
  OpenOutput1_ = MakeAction("OpenOutput1", "Open Output");
  ShowInFolder1_ = MakeAction("ShowInFolder1", "Show in Folder");
  ShowLog1_ = MakeAction("ShowLog1", "Show Log");
  ConvertAgain1_ = MakeAction("ConvertAgain1", "Convert Again");
  ConvertAgain1_->setToolTip("Convert the failed and canceled files again, and only them");
  suiPopupMenu1_->addAction(AddFiles1_);
  suiPopupMenu1_->addSeparator();
  suiPopupMenu1_->addAction(R1_);
  suiPopupMenu1_->addAction(ClearAll1_);
  suiPopupMenu1_->addSeparator();
  suiPopupMenu1_->addAction(OpenOutput1_);
  suiPopupMenu1_->addAction(ShowInFolder1_);
  suiPopupMenu1_->addAction(ShowLog1_);
  suiPopupMenu1_->addSeparator();
  suiPopupMenu1_->addAction(ConvertAgain1_);
  // The Delete key removes the selected row while the list has the focus.
  lvFiles_->addAction(R1_);
  connect(AddFiles1_, &QAction::triggered, this, &TfrmMain::btnOpenClick);
  connect(R1_, &QAction::triggered, this, &TfrmMain::btnRemoveClick);
  connect(ClearAll1_, &QAction::triggered, this, &TfrmMain::btnClearClick);
  connect(OpenOutput1_, &QAction::triggered, this, &TfrmMain::OpenOutputClick);
  connect(ShowInFolder1_, &QAction::triggered, this, &TfrmMain::ShowInFolderClick);
  connect(ShowLog1_, &QAction::triggered, this, &TfrmMain::ShowLogClick);
  connect(ConvertAgain1_, &QAction::triggered, this, &TfrmMain::ConvertAgainClick);
  // The row actions are updated just before the menu shows, so they match the row under it.
  connect(suiPopupMenu1_, &QMenu::aboutToShow, this, &TfrmMain::UpdateRowActions);
  connect(lvFiles_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
    // The request position is in viewport coordinates, so it is mapped from the viewport, not the
    // table.
    suiPopupMenu1_->popup(lvFiles_->viewport()->mapToGlobal(position));
  });
  connect(lvFiles_, &QTableWidget::cellDoubleClicked, this, [this](int row) {
    // A double click opens something only on a row that has an output.
    if (!RowOutput(row).isEmpty()) OpenOutputClick();
  });
}

void TfrmMain::ConnectHandlers() {
  connect(btnOpen_, &QPushButton::clicked, this, &TfrmMain::btnOpenClick);
  connect(btnRemove_, &QPushButton::clicked, this, &TfrmMain::btnRemoveClick);
  connect(btnClear_, &QPushButton::clicked, this, &TfrmMain::btnClearClick);
  connect(btnPause_, &QPushButton::clicked, this, &TfrmMain::btnPauseClick);
  connect(btnConvert_, &QPushButton::clicked, this, &TfrmMain::btnConvertClick);
  connect(btnOptions_, &QPushButton::clicked, this, &TfrmMain::btnOptionsClick);
  connect(btnFolderChange_, &QPushButton::clicked, this, &TfrmMain::btnFolderChangeClick);
  connect(btnBrowse_, &QPushButton::clicked, this, &TfrmMain::btnBrowseClick);
  connect(chkSameFolder_, &QCheckBox::toggled, this, &TfrmMain::chkSameFolderClick);
  connect(selFormat_, &QComboBox::currentIndexChanged, this, &TfrmMain::selFormatChange);
  connect(btnHelp_, &QToolButton::clicked, this, &TfrmMain::btnHelpClick);
  // F1 works anywhere in the window, since the shortcut belongs to the window.
  auto* help = new QShortcut(QKeySequence::HelpContents, this);
  help->setObjectName("HelpShortcut");
  connect(help, &QShortcut::activated, this, &TfrmMain::btnHelpClick);
  connect(lvFiles_, &QTableWidget::itemSelectionChanged, this, &TfrmMain::UpdateRowActions);
  // Keeps the moving bars of sources of unknown length moving.
  movingBarTimer_ = new QTimer(this);
  movingBarTimer_->setInterval(80);
  // Each tick repaints the whole viewport, so the delegates redraw every bar.
  connect(movingBarTimer_, &QTimer::timeout, lvFiles_->viewport(), qOverload<>(&QWidget::update));
}

void TfrmMain::ReadSettings() {
  QSettings settings(setup_.SettingsFile, QSettings::IniFormat);
  settings.beginGroup("Main");
  txtOutput_->setText(
      settings.value("strOutput", QString::fromStdString(DefaultOutputFolder())).toString());
  chkSameFolder_->setChecked(settings.value("booSameFolder", false).toBool());
  // setChecked emits toggled only when the state changes, so the enablement is set here also for a
  // saved value equal to the current one.
  chkSameFolderClick();
  settings.endGroup();
  ReadWindowSettings();
}

void TfrmMain::ReadWindowSettings() {
  QSettings settings(setup_.SettingsFile, QSettings::IniFormat);
  settings.beginGroup(WindowSection);
  if (settings.contains("bytGeometry"))
    restoreGeometry(settings.value("bytGeometry").toByteArray());
  lvFiles_->setColumnWidth(
      1, std::max(60, settings.value("intStatusWidth", StatusColumnWidth).toInt()));
  lvFiles_->setColumnWidth(2,
                           std::max(60, settings.value("intPathWidth", PathColumnWidth).toInt()));
  // An empty caption would find a separator of the list.
  const QString caption = settings.value("strProfile").toString();
  const int profile = caption.isEmpty() ? -1 : selFormat_->findText(caption);
  // The test is > 0, so the placeholder at 0 and a caption that is not found (-1) both leave the
  // current choice.
  if (profile > 0) selFormat_->setCurrentIndex(profile);
  TOutputOverrideFields& o = overrides_;
  o.AudioChannelIndex = IndexIn(settings.value("intAudioChannel"), 3);
  o.SampleRateIndex = IndexIn(settings.value("intSampleRate"), 6);
  o.AspectRatioIndex = IndexIn(settings.value("intAspectRatio"), 5);
  o.FrameRateIndex = IndexIn(settings.value("intFrameRate"), 5);
  o.VideoBitRateText = settings.value("strVideoBitRate").toString();
  o.AudioBitRateText = settings.value("strAudioBitRate").toString();
  o.ResolutionWidth = settings.value("strResolutionWidth").toString();
  o.ResolutionHeight = settings.value("strResolutionHeight").toString();
  o.VideoBitRateDefault = settings.value("booVideoBitRateDefault", true).toBool();
  o.AudioBitRateDefault = settings.value("booAudioBitRateDefault", true).toBool();
  o.ResolutionDefault = settings.value("booResolutionDefault", true).toBool();
  // The saved count is clamped to 1..MostConversionsAtOnce(), so an edited file cannot ask for 0
  // or too many conversions.
  o.ConversionsAtOnce =
      std::clamp(settings.value("intConversions", 1).toInt(), 1, MostConversionsAtOnce());
  o.MeasureQuality = settings.value("booMeasureQuality", false).toBool();
  const int loudness = settings.value("intLoudness", 0).toInt();
  const std::vector<int>& loudnessChoices = LoudnessChoices();
  // Only a value in LoudnessChoices() is kept; any other stored value becomes 0.
  o.LoudnessLufs =
      std::find(loudnessChoices.begin(), loudnessChoices.end(), loudness) != loudnessChoices.end()
          ? loudness
          : 0;
  ShowOverrides();
}

void TfrmMain::WriteSettings() {
  QSettings settings(setup_.SettingsFile, QSettings::IniFormat);
  settings.beginGroup("Main");
  settings.setValue("strOutput", txtOutput_->text());
  settings.setValue("booSameFolder", chkSameFolder_->isChecked());
  settings.endGroup();
  settings.beginGroup(WindowSection);
  settings.setValue("bytGeometry", saveGeometry());
  settings.setValue("intStatusWidth", lvFiles_->columnWidth(1));
  settings.setValue("intPathWidth", lvFiles_->columnWidth(2));
  // With the placeholder chosen, an empty caption is written, which ReadWindowSettings reads as no
  // profile.
  settings.setValue("strProfile", selFormat_->currentIndex() > 0 ? selFormat_->currentText() : "");
  const TOutputOverrideFields& o = overrides_;
  settings.setValue("intAudioChannel", o.AudioChannelIndex);
  settings.setValue("intSampleRate", o.SampleRateIndex);
  settings.setValue("intAspectRatio", o.AspectRatioIndex);
  settings.setValue("intFrameRate", o.FrameRateIndex);
  settings.setValue("strVideoBitRate", o.VideoBitRateText);
  settings.setValue("strAudioBitRate", o.AudioBitRateText);
  settings.setValue("strResolutionWidth", o.ResolutionWidth);
  settings.setValue("strResolutionHeight", o.ResolutionHeight);
  settings.setValue("booVideoBitRateDefault", o.VideoBitRateDefault);
  settings.setValue("booAudioBitRateDefault", o.AudioBitRateDefault);
  settings.setValue("booResolutionDefault", o.ResolutionDefault);
  settings.setValue("intConversions", o.ConversionsAtOnce);
  settings.setValue("booMeasureQuality", o.MeasureQuality);
  settings.setValue("intLoudness", o.LoudnessLufs);
  settings.endGroup();
  // sync writes the file now instead of when the QSettings object is destroyed.
  settings.sync();
}

void TfrmMain::SetTitle(const QString& suffix) {
  titleState_ = suffix;
  RefreshTitle();
}

// The state, and while a batch runs where it stands: "Tavrelle
// [Converting...] 3 of 12, 2:15 left".
void TfrmMain::RefreshTitle() {
  // The progress text is left out while stopping, even if batchProgress_ still holds the last
  // value.
  const bool progress = batchRunning_ && !stopping_ && !batchProgress_.isEmpty();
  setWindowTitle(AppTitle() + titleState_ + (progress ? " " + batchProgress_ : QString()));
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  // The question is asked only while a batch runs and is not already stopping; a "No" keeps the
  // window open.
  if (batchRunning_ && !stopping_ &&
      !interaction_.AskYesNo(this, "A conversion is running. Stop it and quit?")) {
    event->ignore();
    return;
  }
  // Stopping comes before saving, so the settings written are those of an idle window.
  StopAndWait();
  WriteSettings();
  QWidget::closeEvent(event);
}

void TfrmMain::btnFolderChangeClick() {
  const QString folder =
      interaction_.ChooseFolder(this, "Select an Output Folder:", txtOutput_->text());
  // An empty result means the dialog was cancelled, and the folder is left unchanged.
  if (folder.isEmpty()) return;
  QString text = QDir::toNativeSeparators(folder);
  while (text.size() > 1 && text.endsWith('/')) text.chop(1);
  txtOutput_->setText(text);
}

bool TfrmMain::OpenOrSay(const QString& target) {
  if (interaction_.OpenUrl(target)) return true;
  interaction_.ShowPlain(this, "No program is set up to open " + target + ".");
  return false;
}

void TfrmMain::btnBrowseClick() {
  const QString folder = txtOutput_->text();
  // A missing folder is explained instead of passed to OpenUrl.
  if (!QFileInfo(folder).isDir()) {
    interaction_.ShowPlain(this, "The output folder " + folder + " does not exist yet.",
                           "It is made when the first file is converted into it.");
    return;
  }
  OpenOrSay(folder);
}

void TfrmMain::chkSameFolderClick() {
  const bool ownFolder = !chkSameFolder_->isChecked();
  const bool idle = !batchRunning_;
  // The folder can be edited only when the sources' own folders are not used and no batch runs.
  // Browse depends only on the first of these, so it stays usable during a batch.
  txtOutput_->setEnabled(ownFolder && idle);
  btnFolderChange_->setEnabled(txtOutput_->isEnabled());
  btnBrowse_->setEnabled(ownFolder);
}

// A presets file that cannot be used lists none of its presets and says
// why under the controls.
void TfrmMain::FillProfiles() {
  // The choice is remembered by its profile key, not its index, since the refill can shift the
  // indices.
  const QString chosen = selFormat_->currentData().toString();
  // The signals are blocked so that clearing and refilling does not call selFormatChange.
  const QSignalBlocker quiet(selFormat_);
  selFormat_->clear();
  selFormat_->addItem("Click to select");
  const std::string error = AddProfileItems(*selFormat_);
  const int again = chosen.isEmpty() ? -1 : selFormat_->findData(chosen);
  // If the key is gone, or the placeholder was chosen, the placeholder at 0 is shown.
  selFormat_->setCurrentIndex(again > 0 ? again : 0);
  if (!error.empty())
    lblSummary_->setText("Your presets are left out: " + QString::fromStdString(error));
}

void TfrmMain::selFormatChange() {
  btnOptions_->setEnabled(!batchRunning_);
}

void TfrmMain::btnOptionsClick() {
  if (batchRunning_) return;
  interaction_.RunModal(*frmOptions_);
  ShowOverrides();
}

// The overrides in force stay in sight under the profile, with a reset.
void TfrmMain::ShowOverrides() {
  // An empty text hides the label. The text is HTML-escaped because the label shows rich text.
  const std::string text = OverridesText(ConversionOverridesOf(overrides_));
  lblOverrides_->setVisible(!text.empty());
  lblOverrides_->setText("Overrides: " + QString::fromStdString(text).toHtmlEscaped() +
                         " &nbsp;<a href=\"reset\">Reset</a>");
  lblOverrides_->setToolTip("The profile's own values give way to these; Reset brings them back.");
}

QString TfrmMain::OverridesShown() const {
  // The result is the label's rich text, link included, or empty while the label is hidden.
  return lblOverrides_->isHidden() ? QString() : lblOverrides_->text();
}

void TfrmMain::ResetOverridesClick() {
  if (batchRunning_) return;
  // Everything goes back to the defaults of TOutputOverrideFields except the three batch settings
  // copied back below.
  TOutputOverrideFields reset;
  reset.ConversionsAtOnce = overrides_.ConversionsAtOnce;
  reset.MeasureQuality = overrides_.MeasureQuality;
  reset.LoudnessLufs = overrides_.LoudnessLufs;
  overrides_ = reset;
  ShowOverrides();
}

void TfrmMain::btnHelpClick() {
  // AppFolder is joined without a separator, so it has to end with one.
  const QString help = setup_.AppFolder + "help.html";
  if (!QFileInfo::exists(help)) {
    interaction_.ShowPlain(this, "The help file " + help + " is missing.");
    return;
  }
  OpenOrSay(help);
}

// The banner tells what the program is: the help page's first section.
void TfrmMain::Image1Click() {
  btnHelpClick();
}

// In the palette's highlight colour, as the line edits show their focus.
void TfrmMain::ShowListFocus(bool focused) {
  // The colour is read from the palette on every focus change, so a changed palette is followed.
  QPalette colours = listFocus_->palette();
  colours.setColor(QPalette::WindowText, palette().color(QPalette::Highlight));
  listFocus_->setPalette(colours);
  // A null widget hides the frame again.
  listFocus_->setWidget(focused ? lvFiles_ : nullptr);
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == txtOutput_ && event->type() == QEvent::MouseButtonDblClick) {
    if (txtOutput_->isEnabled()) btnFolderChangeClick();
    // The double click is consumed even while the field is disabled.
    return true;
  }
  if (watched == lvFiles_ &&
      (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
    ShowListFocus(event->type() == QEvent::FocusIn);
  // Enter on a converted row opens its output, as a double click does.
  if (watched == lvFiles_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Enter is consumed only on a row with an output; otherwise the table handles it as usual.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !RowOutput(SelectedRow()).isEmpty()) {
      OpenOutputClick();
      return true;
    }
  }
  if (watched == lvFiles_->viewport() && DragOntoList(event)) return true;
  return QWidget::eventFilter(watched, event);
}

bool TfrmMain::DragOntoList(QEvent* event) {
  if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
    auto* drag = static_cast<QDropEvent*>(event);
    // While stopping, drags are refused, so nothing is added then.
    if (drag->mimeData()->hasUrls() && !stopping_)
      drag->acceptProposedAction();
    else
      drag->ignore();
    return true;
  }
  if (event->type() == QEvent::Drop) {
    auto* drop = static_cast<QDropEvent*>(event);
    QStringList files;
    for (const QUrl& url : drop->mimeData()->urls())
      if (url.isLocalFile()) files << url.toLocalFile();
    if (!stopping_ && !files.isEmpty()) {
      drop->acceptProposedAction();
      AddFiles(files);
    } else {
      drop->ignore();
    }
    // True for drag and drop events, so the viewport's own handling of them is skipped.
    return true;
  }
  return false;
}
