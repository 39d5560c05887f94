// The main window: start-up and settings, the file list with its tasks,
// whole batches, stopping, pausing and failures.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTableWidget>
#include <QUrl>

#include "AppTestSupport.h"
#include "MediaFiles.h"
#include "Skin.h"
#include "SourceDelegate.h"
#include "Src/component/QvAVConverter.h"
#include "tests/media/MediaGen.h"

namespace {
// This is the limit of a whole batch, in milliseconds. QTRY polls, so a batch that finishes early
// does not wait out the two minutes.
constexpr int BatchTimeoutMs = 120000;
// The captions select profiles by their visible text. The part before the pattern also ends up in
// output names: "song.wav" converted with this profile becomes "song (MP3 MPEG Layer-3).mp3".
const char* const Mp3Caption = "MP3 MPEG Layer-3 (*.mp3)";
const char* const WmaCaption = "Windows Media Audio (*.wma)";

// Reads one column of every row of the file list: column 0 holds the file name, 1 the status and 2
// the folder. Each cell of the column is expected to hold an item.
QStringList RowTexts(const TWindowUnderTest& test, int column) {
  auto* list = test.Control<QTableWidget>("lvFiles");
  QStringList texts;
  for (int row = 0; row < list->rowCount(); ++row) texts << list->item(row, column)->text();
  return texts;
}

// Gives the source path of each task the converter holds, in task order. Comparing it with
// RowFiles checks that rows and tasks stay paired one to one, in the same order.
QStringList TaskFiles(TfrmMain& window) {
  QStringList files;
  for (int i = 0; i < window.QvAVC().TaskCount(); ++i)
    files << QString::fromStdString(window.QvAVC().Tasks(i).Probe.GetFileName());
  return files;
}

// Rebuilds each row's full path from column 2 and column 0. No separator is added, so the folder
// text must end in one.
QStringList RowFiles(const TWindowUnderTest& test) {
  QStringList files;
  const QStringList folders = RowTexts(test, 2);
  const QStringList names = RowTexts(test, 0);
  for (int row = 0; row < names.size(); ++row) files << folders[row] + names[row];
  return files;
}

// The most frequent colour of a picture, taken as its background, and how
// far the farthest pixel is from it in lightness.
struct TLook {
  QColor Background;
  int BackgroundLightness = 0;
  // The largest lightness difference between any colour present and the background, from 0 to 255.
  int Contrast = 0;
};

// Each pixel is counted with its alpha forced to opaque, so one colour at several alphas counts
// once. The colour with the most pixels is the background, and a tie keeps whichever the hash
// yields first. Example: 80 white and 20 black pixels give a background lightness of 255 and a
// contrast of 255. An empty picture gives black and 0, 0.
TLook LookOf(const QImage& picture) {
  QHash<QRgb, int> counts;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) ++counts[picture.pixel(x, y) | 0xff000000];
  QRgb background = 0;
  int most = -1;
  for (auto it = counts.begin(); it != counts.end(); ++it)
    if (it.value() > most) {
      most = it.value();
      background = it.key();
    }
  TLook look;
  look.Background = QColor(background);
  look.BackgroundLightness = look.Background.lightness();
  for (auto it = counts.begin(); it != counts.end(); ++it)
    look.Contrast =
        std::max(look.Contrast, std::abs(QColor(it.key()).lightness() - look.BackgroundLightness));
  return look;
}

// Selects a profile by its caption. findText gives -1 for an unknown caption, and
// setCurrentIndex(-1) leaves nothing selected instead of failing here, so a wrong caption only
// shows up later in the test.
void SelectProfile(TWindowUnderTest& test, const QString& caption) {
  auto* list = test.Control<QComboBox>("selFormat");
  list->setCurrentIndex(list->findText(caption));
}
}  // namespace

// Qt Test runs each private slot as one test, in declaration order, after initTestCase. Every test
// builds its own window in a temporary folder, so no settings or outputs carry over between tests.
class MainWindowTest : public QObject {
  Q_OBJECT
 private:
  // The clip folder is created once in initTestCase and shared by every test. Clips are generated
  // into it on demand.
  std::unique_ptr<TMediaFolder> media_;

  // Generates a clip of the given kind and length, by default one second, and returns its path.
  QString Clip(const QString& name, TMediaKind kind, double seconds = 1.0) {
    TMediaOptions options;
    options.DurationSec = seconds;
    return QString::fromStdString(media_->Clip(name.toStdString(), kind, options));
  }

  // Points the output at this test's own "out" folder just before pressing Convert!. Calling it
  // again in the same test re-points it to the same place.
  void Convert(TWindowUnderTest& test) {
    test.Control<QLineEdit>("txtOutput")->setText(test.OutputFolder());
    test.Window->btnConvertClick();
  }

  // QTRY runs the event loop while it polls, so the converter's end-of-task notices can reach the
  // window. The test fails if the batch is still running after BatchTimeoutMs.
  void WaitForTheBatch(TWindowUnderTest& test) {
    QTRY_VERIFY_WITH_TIMEOUT(!test.Window->BatchRunning(), BatchTimeoutMs);
  }

 private slots:
  // The media libraries must be loaded before any window or clip is made. The failure text comes
  // from LoadAllError.
  void initTestCase() {
    QVERIFY2(LoadTestLibraries(), qPrintable(QString::fromStdString(LoadAllError())));
    media_ = std::make_unique<TMediaFolder>("app-window");
  }

  // The settings file named by TWindowUnderTest does not exist yet, so every value here is a
  // default.
  void startsWithDefaultsWithoutSettingsFile() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    QCOMPARE(window.windowTitle(), QString("Tavrelle"));
    QCOMPARE(test.Control<QLineEdit>("txtOutput")->text(),
             QString::fromStdString(DefaultOutputFolder()));
    QVERIFY(!test.Control<QCheckBox>("chkSameFolder")->isChecked());
    QVERIFY(test.Control<QLineEdit>("txtOutput")->isEnabled());
    QCOMPARE(test.Control<QComboBox>("selFormat")->currentText(), QString("Click to select"));
    // "Click to select", the nine, a separator, the seven modern profiles.
    auto* formats = test.Control<QComboBox>("selFormat");
    // 18 items: the "Click to select" prompt at 0, the nine classic profiles at 1 to 9, the
    // separator at 10 (with empty text), and seven modern profiles from 11 on. Only the modern
    // ones carry a key as item data.
    QCOMPARE(formats->count(), 18);
    QCOMPARE(formats->itemText(9), QString("MP3 MPEG Layer-3 (*.mp3)"));
    QCOMPARE(formats->itemText(10), QString());
    QCOMPARE(formats->itemText(11), QString("MP4 H.264 (*.mp4)"));
    QCOMPARE(formats->itemData(11).toString(), QString("mp4-h264"));
    QVERIFY(test.Control<QPushButton>("btnPause")->isHidden());
    // This is the default size when no size was saved.
    QCOMPARE(window.size(), QSize(732, 556));
    // The controls carry their names, captions and hints.
    const struct {
      const char* Name;
      const char* Caption;
      const char* Hint;
    } buttons[] = {
        {"btnOpen", "Add...", "Open one or more videos to the list"},
        {"btnRemove", "Remove", "Remove selected video from the list"},
        {"btnClear", "Clear", "Remove every file from the list"},
        {"btnPause", "Pause", "Suspend the conversion job temporarily"},
        {"btnConvert", "Convert!", "Convert all the videos from the list"},
        {"btnOptions", "Options", ""},
        {"btnFolderChange", "Change", ""},
        {"btnBrowse", "Browse", ""},
    };
    // QVERIFY2 stops the test on a missing control before it can be dereferenced.
    for (const auto& button : buttons) {
      auto* control = test.Control<QPushButton>(button.Name);
      QVERIFY2(control, button.Name);
      QCOMPARE(Caption(control), QString(button.Caption));
      QCOMPARE(control->toolTip(), QString(button.Hint));
    }
    // Smaller than 631 x 433 is refused; exactly that is allowed.
    window.resize(600, 400);
    QCOMPARE(window.size(), QSize(631, 433));
    window.resize(631, 433);
    QCOMPARE(window.size(), QSize(631, 433));
  }

  // Values written beforehand must be read at start-up; values changed later must be written back
  // when the window closes.
  void startsFromSettingsFileAndWritesItOnClose() {
    QTemporaryDir folder;
    const QString file = folder.filePath("config.ini");
    {
      // The inner scope destroys this QSettings, which writes the file before the window reads it.
      QSettings settings(file, QSettings::IniFormat);
      settings.setValue("Main/strOutput", "/srv/converted");
      settings.setValue("Main/booSameFolder", true);
    }
    // This window is used only for its scripted user; the window under test below is built with a
    // settings file of its own.
    TWindowUnderTest test;
    TMainWindowSetup setup;
    setup.AppFolder = TestAppFolder();
    setup.SettingsFile = file;
    setup.Interaction = &test.User;
    TfrmMain window(setup);
    auto* output = window.findChild<QLineEdit*>("txtOutput");
    QCOMPARE(output->text(), QString("/srv/converted"));
    // A saved booSameFolder of true disables the output field and both folder buttons from the
    // start.
    QVERIFY(!output->isEnabled());
    QVERIFY(!window.findChild<QPushButton*>("btnFolderChange")->isEnabled());
    QVERIFY(!window.findChild<QPushButton*>("btnBrowse")->isEnabled());
    window.findChild<QCheckBox*>("chkSameFolder")->setChecked(false);
    QVERIFY(output->isEnabled());
    // The browser answers with a trailing slash, which the field drops, as the next check shows.
    test.User.Folder = "/srv/elsewhere/";
    window.btnFolderChangeClick();
    QCOMPARE(output->text(), QString("/srv/elsewhere"));
    // The window is shown and then closed, and the settings are checked only after the close.
    window.show();
    window.close();
    QSettings written(file, QSettings::IniFormat);
    QCOMPARE(written.value("Main/strOutput").toString(), QString("/srv/elsewhere"));
    QCOMPARE(written.value("Main/booSameFolder").toBool(), false);
  }

  // An app folder that exists keeps config.ini in it. A missing one sends the file under
  // XDG_CONFIG_HOME. The variable is unset straight away so later tests read their own settings.
  void settingsFallBackToTheUserFolder() {
    QTemporaryDir folder;
    QCOMPARE(SettingsFileFor(folder.path() + "/"), folder.filePath("config.ini"));
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    const QString file = SettingsFileFor(folder.filePath("missing") + "/");
    qunsetenv("XDG_CONFIG_HOME");
    QVERIFY2(file.startsWith(home.path() + "/") && file.endsWith("/config.ini"), qPrintable(file));
  }

  void addsOnlyFilesThatOpenAndKeepsRowsWithTasks() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    const QString first = Clip("first.avi", TMediaKind::Avi);
    // Random bytes under a media name, which must be refused when the window opens the file.
    const QString noise = QString::fromStdString(media_->Random("noise.mp4", 4096, 7));
    const QString third = Clip("third.wav", TMediaKind::Wav);
    test.User.Files = {first, noise, third};
    window.btnOpenClick();
    // The refused file leaves no row, and the others keep the order in which they were chosen.
    QCOMPARE(RowTexts(test, 0), QStringList({"first.avi", "third.wav"}));
    QCOMPARE(RowTexts(test, 1), QStringList({"Ready", "Ready"}));
    QCOMPARE(TaskFiles(window), RowFiles(test));
    QCOMPARE(window.windowTitle(), QString("Tavrelle [Ready]"));
    // The file left out is named, with its reason, in one message.
    QCOMPARE(test.User.Messages,
             QStringList({"plain: These files cannot be added:\n" + noise + ": Not a media file"}));
    test.User.Messages.clear();

    // A list that still has tasks is appended to, also by dropping files.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(Clip("dropped.mp3", TMediaKind::Mp3))});
    auto* list = test.Control<QTableWidget>("lvFiles");
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &drop);
    QCOMPARE(RowTexts(test, 0), QStringList({"first.avi", "third.wav", "dropped.mp3"}));
    QCOMPARE(TaskFiles(window), RowFiles(test));

    // Remove without a selection says so and changes nothing.
    window.btnRemoveClick();
    QCOMPARE(test.User.Messages, QStringList({"info: Please select a file from the list."}));
    QCOMPARE(list->rowCount(), 3);
    // Remove of row 0 takes task 0 with it.
    list->selectRow(0);
    window.btnRemoveClick();
    QCOMPARE(RowTexts(test, 0), QStringList({"third.wav", "dropped.mp3"}));
    QCOMPARE(TaskFiles(window), RowFiles(test));
    // Clear empties rows and tasks alike, and the title loses its bracketed state.
    window.btnClearClick();
    QCOMPARE(list->rowCount(), 0);
    QCOMPARE(window.QvAVC().TaskCount(), 0);
    QCOMPARE(window.windowTitle(), QString("Tavrelle"));
  }

  void convertsABatchAndAsksBeforeConvertingAgain() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    test.User.Files = {Clip("song.wav", TMediaKind::Wav), Clip("film.avi", TMediaKind::Avi)};
    window.btnOpenClick();
    // No profile chosen yet.
    Convert(test);
    // takeLast removes the message, so the isEmpty check after the batch sees only what came
    // later.
    QCOMPARE(test.User.Messages.takeLast(), QString("info: Please choose an output format."));
    QVERIFY(!window.BatchRunning());

    SelectProfile(test, Mp3Caption);
    Convert(test);
    // Convert! returns once the batch has started; the work goes on while the event loop runs.
    QVERIFY(window.BatchRunning());
    QCOMPARE(window.windowTitle(), QString("Tavrelle [Converting...]"));
    QCOMPARE(Caption(test.Control<QPushButton>("btnConvert")), QString("Stop"));
    QVERIFY(!test.Control<QPushButton>("btnPause")->isHidden());
    // These controls would change what the running batch converts to or where, so they stay
    // disabled until it ends.
    for (const char* name :
         {"btnClear", "btnFolderChange", "btnOptions", "selFormat", "txtOutput", "chkSameFolder"})
      QVERIFY2(!test.Control<QWidget>(name)->isEnabled(), name);
    WaitForTheBatch(test);
    QCOMPARE(RowTexts(test, 1), QStringList({"Done", "Done"}));
    QCOMPARE(window.windowTitle(), QString("Tavrelle [Done]"));
    // A batch that ends normally clears its tasks. After a stop they are kept instead, as
    // pauseResumeAndStopThenConvertRebuilds shows.
    QCOMPARE(window.QvAVC().TaskCount(), 0);
    QCOMPARE(window.LastConvertedProfile(), QString(Mp3Caption));
    QCOMPARE(Caption(test.Control<QPushButton>("btnConvert")), QString("Convert!"));
    QVERIFY(test.Control<QPushButton>("btnPause")->isHidden());
    QVERIFY(test.Control<QPushButton>("btnOpen")->isEnabled());
    // The end is summed up in the window and, as the window is not active,
    // on the desktop.
    QCOMPARE(window.Summary(), QString("Finished: 2 converted, 0 failed, 0 canceled."));
    // The window was never shown, so it is not active and the end also goes to a desktop
    // notification.
    QCOMPARE(test.User.Notices,
             QStringList({"Tavrelle [Done]: Finished: 2 converted, 0 failed, 0 canceled."}));
    QVERIFY(QFile::exists(test.OutputFolder() + "/song (MP3 MPEG Layer-3).mp3"));
    QVERIFY(QFile::exists(test.OutputFolder() + "/film (MP3 MPEG Layer-3).mp3"));
    QVERIFY(test.User.Messages.isEmpty());

    // The same profile again: No leaves everything as it is.
    test.User.Answer = false;
    Convert(test);
    QCOMPARE(test.User.Messages,
             QStringList({QString("ask: File(s) from the list was already converted to this "
                                  "format\r\n%1\r\nDo you wish to convert agin?")
                              .arg(Mp3Caption)}));
    QVERIFY(!window.BatchRunning());
    QCOMPARE(window.QvAVC().TaskCount(), 0);
    QCOMPARE(window.windowTitle(), QString("Tavrelle [Done]"));

    // Another profile rebuilds the tasks; a source gone from disk is marked
    // and the others still get their own rows' progress.
    QVERIFY(QFile::remove(RowFiles(test)[0]));
    SelectProfile(test, WmaCaption);
    Convert(test);
    QCOMPARE(window.QvAVC().TaskCount(), 1);
    QCOMPARE(window.RowOfTask(0), 1);
    WaitForTheBatch(test);
    QCOMPARE(RowTexts(test, 1), QStringList({"Failed", "Done"}));
    auto* list = test.Control<QTableWidget>("lvFiles");
    // A failed row's tooltip starts with the plain reason, followed by a newline.
    QVERIFY2(list->item(0, 1)->toolTip().startsWith("The file does not exist\n"),
             qPrintable(list->item(0, 1)->toolTip()));
    QVERIFY(QFile::exists(test.OutputFolder() + "/film (Windows Media Audio).wma"));
  }

  // Items after the separator are found by their key, not their position.
  void convertsWithAModernProfile() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    test.User.Files = {Clip("tune.wav", TMediaKind::Wav)};
    window.btnOpenClick();
    SelectProfile(test, "Opus Audio (*.opus)");
    Convert(test);
    QVERIFY(window.BatchRunning());
    WaitForTheBatch(test);
    QCOMPARE(RowTexts(test, 1), QStringList({"Done"}));
    QVERIFY(QFile::exists(test.OutputFolder() + "/tune (Opus Audio).opus"));
  }

  // With the quality measured, a video's Done row says how close it came;
  // a sound file's says nothing of it.
  void measuredQualityIsShownInTheRow() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    window.Overrides().MeasureQuality = true;
    test.User.Files = {Clip("film.avi", TMediaKind::Avi), Clip("tune.wav", TMediaKind::Wav)};
    window.btnOpenClick();
    SelectProfile(test, "MP4 H.264 (*.mp4)");
    Convert(test);
    WaitForTheBatch(test);
    QCOMPARE(RowTexts(test, 1), QStringList({"Done", "Done"}));
    auto* list = test.Control<QTableWidget>("lvFiles");
    const QString note = list->item(0, 1)->data(StatusNoteRole).toString();
    QVERIFY2(note.startsWith("SSIM 0.9") && note.endsWith(" dB"), qPrintable(note));
    QVERIFY(!list->item(0, 1)->data(Qt::ForegroundRole).isValid());
    QVERIFY(!list->item(1, 1)->data(StatusNoteRole).toString().contains("SSIM"));
    // The tooltip starts with what each output is.
    const QRegularExpression facts(
        "^[0-9.]+ (kB|MB), 0:0[0-9](, video [0-9]+ kbit/s)?, audio [0-9]+ kbit/s");
    QVERIFY2(facts.match(list->item(0, 1)->toolTip()).hasMatch(),
             qPrintable(list->item(0, 1)->toolTip()));
    QVERIFY(list->item(0, 1)->toolTip().contains(", video "));
    QVERIFY2(facts.match(list->item(1, 1)->toolTip()).hasMatch(),
             qPrintable(list->item(1, 1)->toolTip()));
  }

  // With a loudness target set, the Done note gives the measured loudness and the target, e.g.
  // "loudness -17.2 -> -23.0 LUFS".
  void normalisedLoudnessIsShownInTheRow() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    window.Overrides().LoudnessLufs = -23;
    test.User.Files = {Clip("tune.wav", TMediaKind::Wav)};
    window.btnOpenClick();
    SelectProfile(test, "MP4 H.264 (*.mp4)");
    Convert(test);
    WaitForTheBatch(test);
    QCOMPARE(RowTexts(test, 1), QStringList({"Done"}));
    const QString note =
        test.Control<QTableWidget>("lvFiles")->item(0, 1)->data(StatusNoteRole).toString();
    QVERIFY2(note.startsWith("loudness -") && note.endsWith(" -> -23.0 LUFS"), qPrintable(note));
  }

  // A source cut off in mid-file converts, and its row says it is short.
  void aShortSourceIsDoneWithAWarning() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    const std::string whole = Clip("whole.mkv", TMediaKind::MatroskaPlain, 4.0).toStdString();
    const int64_t size = static_cast<int64_t>(QFileInfo(QString::fromStdString(whole)).size());
    // Keeps the first two fifths of the four-second file: 100000 bytes would be cut to 40000.
    test.User.Files = {QString::fromStdString(media_->Truncated("cut.mkv", whole, size * 2 / 5))};
    window.btnOpenClick();
    SelectProfile(test, "Windows Media Video (*.wmv)");
    Convert(test);
    WaitForTheBatch(test);
    QCOMPARE(RowTexts(test, 1), QStringList({"Done"}));
    const QString hint = test.Control<QTableWidget>("lvFiles")->item(0, 1)->toolTip();
    // After what the output is, the warning.
    QVERIFY2(hint.section('\n', 1, 1).startsWith("The source ends after"), qPrintable(hint));
  }

  // Every task writes a hidden partial file of its own; an output takes its
  // name only when complete. A stopped batch leaves no file, cut off or
  // empty, and the next one takes the plain names again.
  void outputsTakeTheirNamesOnlyWhenComplete() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    test.User.Files = {Clip("first.avi", TMediaKind::Avi, 10),
                       Clip("second.avi", TMediaKind::Avi, 2)};
    window.btnOpenClick();
    SelectProfile(test, WmaCaption);
    const QDir out(test.OutputFolder());
    // Hidden files are listed too, so partial files, whose names start with a dot, are seen. The
    // names come sorted.
    const auto files = [&] { return out.entryList(QDir::Files | QDir::Hidden, QDir::Name); };
    Convert(test);
    // Right after the start, every file in the folder must be a hidden partial file.
    window.btnPauseClick();
    for (const QString& file : files())
      QVERIFY2(file.startsWith(".") && file.contains(".part-"), qPrintable(file));
    window.btnConvertClick();  // Stop, while paused
    WaitForTheBatch(test);
    QCOMPARE(window.windowTitle(), QString("Tavrelle [Job Canceled]"));
    // A task may have finished before the pause: its output alone stands.
    const QStringList names = {"first (Windows Media Audio).wma",
                               "second (Windows Media Audio).wma"};
    QStringList finished;
    for (int row = 0; row < 2; ++row)
      if (RowTexts(test, 1)[row] == "Done") finished << names[row];
    // After the stop, no partial file remains and only outputs of Done rows stand.
    QCOMPARE(files(), finished);

    Convert(test);
    WaitForTheBatch(test);
    QCOMPARE(RowTexts(test, 1), QStringList({"Done", "Done"}));
    const QStringList written = files();
    // The second run writes both plain names, and outputs kept from the stopped batch stay beside
    // them.
    QCOMPARE(written.size(), 2 + finished.size());
    for (const QString& name : names) QVERIFY2(written.contains(name), qPrintable(name));
  }

  // A presets file that cannot be used as it stands: picking one of its
  // presets says so, with the file's reason, and nothing starts.
  // A presets file with one bad entry lists none of its presets and says
  // why; one that goes bad after a preset was picked names it at Convert!.
  void aPresetFileThatCannotBeUsedIsNamed() {
    // A temporary XDG_CONFIG_HOME makes the window read presets.json from the subfolder created
    // here.
    QTemporaryDir home;
    QVERIFY(QDir(home.path()).mkpath("tavrelle"));
    const auto writePresets = [&](const char* json) {
      QFile file(home.filePath("tavrelle/presets.json"));
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(json);
    };
    const char* const good =
        R"json([{"Key": "good", "Caption": "Good (*.mp3)", "AudioCodec": "libmp3lame"}])json";
    const char* const withBad =
        R"json([{"Key": "good", "Caption": "Good (*.mp3)", "AudioCodec": "libmp3lame"},
                {"Key": "bad", "Caption": "Bad (*.mp3)", "AudioCodec": "nosuchcodec"}])json";
    // One preset with an unknown codec makes the whole file unusable. Neither preset is listed,
    // and the summary names both the file and the codec.
    writePresets(withBad);
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    {
      TWindowUnderTest listed;
      auto* formats = listed.Control<QComboBox>("selFormat");
      QCOMPARE(formats->findText("Good (*.mp3)"), -1);
      QCOMPARE(formats->findText("Bad (*.mp3)"), -1);
      QVERIFY2(listed.Window->Summary().contains("presets.json") &&
                   listed.Window->Summary().contains("nosuchcodec"),
               qPrintable(listed.Window->Summary()));
    }
    writePresets(good);
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    test.User.Files = {Clip("song.wav", TMediaKind::Wav)};
    window.btnOpenClick();
    SelectProfile(test, "Good (*.mp3)");
    // The file turns bad after the preset was picked, so Convert! must read it again and refuse.
    writePresets(withBad);
    Convert(test);
    // Unset only after Convert!, because the presets file is read at that point.
    qunsetenv("XDG_CONFIG_HOME");
    QVERIFY(!window.BatchRunning());
    QCOMPARE(test.User.Messages, QStringList({"plain: The format Good (*.mp3) cannot be used."}));
    QVERIFY2(test.User.Details.last().contains("presets.json") &&
                 test.User.Details.last().contains("nosuchcodec"),
             qPrintable(test.User.Details.last()));
    // Nothing started, so the title still shows the list as ready.
    QCOMPARE(window.windowTitle(), QString("Tavrelle [Ready]"));
  }

  void pauseResumeAndStopThenConvertRebuilds() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    test.User.Files = {Clip("one.avi", TMediaKind::Avi, 2), Clip("two.avi", TMediaKind::Avi, 2),
                       Clip("three.avi", TMediaKind::Avi, 2)};
    window.btnOpenClick();
    SelectProfile(test, WmaCaption);
    Convert(test);
    auto* pause = test.Control<QPushButton>("btnPause");
    const struct {
      const char* Caption;
      const char* Title;
    } steps[] = {{"Resume", "Tavrelle [Paused] 1 of 3"},
                 {"Pause", "Tavrelle [Converting...] 1 of 3"},
                 {"Resume", "Tavrelle [Paused] 1 of 3"}};
    for (const auto& step : steps) {
      window.btnPauseClick();
      QCOMPARE(Caption(pause), QString(step.Caption));
      // The title says where the batch stands (the time left once known).
      QVERIFY2(window.windowTitle().startsWith(step.Title), qPrintable(window.windowTitle()));
    }
    // Convert! acts as Stop while a batch runs, paused or not.
    window.btnConvertClick();  // Stop, while paused
    QVERIFY(window.StopRequested());
    WaitForTheBatch(test);
    QCOMPARE(window.windowTitle(), QString("Tavrelle [Job Canceled]"));
    QVERIFY(pause->isHidden());
    QCOMPARE(Caption(test.Control<QPushButton>("btnConvert")), QString("Convert!"));
    const QStringList statuses = RowTexts(test, 1);
    // The last row must be Canceled. Earlier rows may have finished before the pause, so they may
    // be Done or Canceled.
    QCOMPARE(statuses.last(), QString("Canceled"));
    for (const QString& status : statuses)
      QVERIFY2(status == "Done" || status == "Canceled", qPrintable(status));
    // A stopped batch keeps its tasks. The profile is not recorded as converted, so the next
    // Convert! does not ask.
    QCOMPARE(window.QvAVC().TaskCount(), 3);
    QVERIFY(window.LastConvertedProfile().isEmpty());

    // The next Convert rebuilds every task and runs the whole list.
    Convert(test);
    QVERIFY(!window.StopRequested());
    QCOMPARE(Caption(pause), QString("Pause"));
    QCOMPARE(window.QvAVC().TaskCount(), 3);
    for (int task = 0; task < 3; ++task) QCOMPARE(window.RowOfTask(task), task);
    WaitForTheBatch(test);
    QCOMPARE(RowTexts(test, 1), QStringList({"Done", "Done", "Done"}));
    QCOMPARE(window.windowTitle(), QString("Tavrelle [Done]"));
  }

  // The three states a batch can be in when the window is closed.
  void closingDuringABatchAsksThenStopsItAndWaits_data() {
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("stopped");
    QTest::newRow("converting") << false << false;
    QTest::newRow("paused") << true << false;
    QTest::newRow("already stopping") << false << true;
  }

  void closingDuringABatchAsksThenStopsItAndWaits() {
    QFETCH(bool, paused);
    QFETCH(bool, stopped);
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    test.User.Files = {Clip("long.avi", TMediaKind::Avi, 2), Clip("later.avi", TMediaKind::Avi, 2)};
    window.btnOpenClick();
    SelectProfile(test, WmaCaption);
    window.show();
    Convert(test);
    if (paused) window.btnPauseClick();
    if (stopped) window.btnConvertClick();
    const QString question = "ask: A conversion is running. Stop it and quit?";
    if (!stopped) {
      // No: the batch goes on and the window stays.
      test.User.Answer = false;
      window.close();
      QCOMPARE(test.User.Messages.count(question), 1);
      QVERIFY(window.BatchRunning());
      QVERIFY(window.isVisible());
      test.User.Answer = true;
    }
    QElapsedTimer closing;
    closing.start();
    // A Yes stops the batch and waits for it before the window hides. A stopping batch is closed
    // on without a question.
    window.close();
    // A batch already stopping is not asked about.
    QCOMPARE(test.User.Messages.count(question), stopped ? 0 : 2);
    QVERIFY(!window.BatchRunning());
    QCOMPARE(window.windowTitle(), QString("Tavrelle [Job Canceled]"));
    // Within a few seconds, not a wait of a minute or two.
    QVERIFY2(closing.elapsed() < 10000, qPrintable(QString::number(closing.elapsed())));
    QVERIFY(window.isHidden());
    QVERIFY(window.Summary().startsWith("Stopped: "));
    // Nothing of the stopped or waiting tasks stays in the output folder.
    QCOMPARE(QDir(test.OutputFolder()).entryList(QDir::Files), QStringList());
  }

  void failedTasksAreShownAsFailed() {
    // Two-pass statistics that cannot be written: the transcode fails.
    TWindowUnderTest test("pass=2\npasslogfile=/nonexistent/stats\n");
    TfrmMain& window = *test.Window;
    test.User.Files = {Clip("clip.avi", TMediaKind::Avi)};
    window.btnOpenClick();
    SelectProfile(test, "Xbox360 MCE 640*480 (*.avi)");
    // With the same-folder box checked, the folder field and its buttons are disabled, and they
    // must stay so once the batch ends.
    test.Control<QCheckBox>("chkSameFolder")->setChecked(true);
    Convert(test);
    WaitForTheBatch(test);
    QCOMPARE(RowTexts(test, 1), QStringList({"Failed"}));
    // Back at idle the folder controls still follow the same-folder box.
    QVERIFY(!test.Control<QLineEdit>("txtOutput")->isEnabled());
    QVERIFY(!test.Control<QPushButton>("btnFolderChange")->isEnabled());
    QVERIFY(!test.Control<QTableWidget>("lvFiles")->item(0, 1)->toolTip().isEmpty());
    // Nothing was converted: the title does not claim "[Done]".
    QCOMPARE(window.windowTitle(), QString("Tavrelle [Failed]"));
    QCOMPARE(window.Summary(), QString("Finished: 0 converted, 1 failed, 0 canceled."));
    QVERIFY(window.LastConvertedProfile().isEmpty());
  }

  void failedRowsGiveAPlainReasonFirst() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    test.User.Files = {Clip("one.avi", TMediaKind::Avi, 2), Clip("two.avi", TMediaKind::Avi, 2)};
    window.btnOpenClick();
    SelectProfile(test, WmaCaption);
    Convert(test);
    // Pausing keeps the real tasks from reporting while the test feeds failures in.
    window.btnPauseClick();  // no progress from the real tasks meanwhile
    // The component reports a task that failed as it would from its worker.
    const struct {
      int Task;
      const char* Message;
      const char* Tooltip;
    } failures[] = {
        {0, "av_interleaved_write_frame(): No space left on device",
         "The disk is full\nav_interleaved_write_frame(): No space left on device"},
        {1, "The wmav2 encoder takes at most 2 channels; 6 were asked for",
         "The encoder does not take 6 channels\n"
         "The wmav2 encoder takes at most 2 channels; 6 were asked for"},
    };
    for (const auto& failure : failures)
      window.QvAVC().OnTerminate()(failure.Task, false, true, failure.Message);
    auto* list = test.Control<QTableWidget>("lvFiles");
    // QTRY_COMPARE is used because the row update may come through the event loop.
    QTRY_COMPARE(RowTexts(test, 1), QStringList({"Failed", "Failed"}));
    for (const auto& failure : failures) {
      QCOMPARE(list->item(failure.Task, 1)->toolTip(), QString(failure.Tooltip));
      // The row itself says why, in the plain words.
      QCOMPARE(list->item(failure.Task, 1)->data(StatusNoteRole).toString(),
               QString(failure.Tooltip).section('\n', 0, 0));
    }
    // Stops the paused batch and waits, so the window is idle when it is destroyed.
    window.btnConvertClick();
    WaitForTheBatch(test);
  }

  void outputsThatCannotBeMadeLeaveTheWindowIdle() {
    // An unknown output container makes each task fail at setup. The window reports this in two
    // messages, marks both rows Failed and keeps no tasks.
    TWindowUnderTest test("f=no_such_container\n");
    TfrmMain& window = *test.Window;
    test.User.Files = {Clip("a.wav", TMediaKind::Wav), Clip("b.wav", TMediaKind::Wav)};
    window.btnOpenClick();
    SelectProfile(test, Mp3Caption);
    Convert(test);
    QCOMPARE(test.User.Messages,
             QStringList({"plain: Error found",
                          "plain: None of the files in the list could be set up for converting."}));
    QVERIFY(!window.BatchRunning());
    QCOMPARE(Caption(test.Control<QPushButton>("btnConvert")), QString("Convert!"));
    QCOMPARE(RowTexts(test, 1), QStringList({"Failed", "Failed"}));
    QCOMPARE(window.QvAVC().TaskCount(), 0);

    // An output folder that cannot be made: said once, nothing starts.
    TWindowUnderTest blocked;
    blocked.User.Files = {Clip("a.wav", TMediaKind::Wav)};
    blocked.Window->btnOpenClick();
    SelectProfile(blocked, Mp3Caption);
    // A plain file named "file" makes "file/sub" impossible to create as a folder.
    QFile file(blocked.Folder.filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    blocked.Control<QLineEdit>("txtOutput")->setText(blocked.Folder.filePath("file/sub"));
    blocked.Window->btnConvertClick();
    QCOMPARE(blocked.User.Messages, QStringList({"plain: The output folder cannot be written."}));
    QVERIFY(!blocked.Window->BatchRunning());
  }

  // During a batch what it converts to and where is fixed; files still
  // join it at its end, and rows that have not started leave it.
  void aRunningBatchIsAQueue() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    test.User.Files = {Clip("one.avi", TMediaKind::Avi, 2), Clip("two.avi", TMediaKind::Avi, 2),
                       Clip("three.avi", TMediaKind::Avi, 2)};
    window.btnOpenClick();
    SelectProfile(test, WmaCaption);
    Convert(test);
    QVERIFY(window.BatchRunning());
    // Pausing keeps the queue as it is while the test acts on it.
    window.btnPauseClick();  // the queue stays as it is while the test acts
    const char* const fixed[] = {"btnClear",  "btnFolderChange", "btnOptions",
                                 "selFormat", "txtOutput",       "chkSameFolder"};
    for (const char* name : fixed) QVERIFY2(!test.Control<QWidget>(name)->isEnabled(), name);
    QVERIFY(!test.Control<QAction>("ClearAll1")->isEnabled());
    for (const char* name :
         {"btnOpen", "btnRemove", "btnConvert", "btnPause", "btnBrowse", "btnHelp"})
      QVERIFY2(test.Control<QWidget>(name)->isEnabled(), name);
    QVERIFY(test.Control<QAction>("AddFiles1")->isEnabled());
    // A task ending mid-batch does not bring Options back.
    window.selFormatChange();
    QVERIFY(!test.Control<QWidget>("btnOptions")->isEnabled());
    bool optionsShown = false;
    // Records whether any dialog is run. Neither Options nor Clear may do anything mid-batch.
    test.User.Modal = [&](QDialog&) {
      optionsShown = true;
      return int(QDialog::Rejected);
    };
    window.btnOptionsClick();
    window.btnClearClick();
    QVERIFY(!optionsShown);
    // A dropped file joins the batch at its end.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(Clip("late.wav", TMediaKind::Wav))});
    auto* list = test.Control<QTableWidget>("lvFiles");
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &drop);
    QCOMPARE(RowTexts(test, 0), QStringList({"one.avi", "two.avi", "three.avi", "late.wav"}));
    // The dropped file raises the batch's count to four.
    QVERIFY(window.Summary().contains(" of 4"));
    // A row that has not started leaves the batch, and its file with it.
    list->selectRow(2);
    // A queued row's partial file exists before the row starts, and Remove must delete it.
    const QString partial = list->item(2, 0)->data(PartialPathRole).toString();
    QVERIFY(QFile::exists(partial));
    window.btnRemoveClick();
    QVERIFY(!QFile::exists(partial));
    QCOMPARE(RowTexts(test, 0), QStringList({"one.avi", "two.avi", "late.wav"}));
    QCOMPARE(window.QvAVC().TaskCount(), 3);
    // Resumes the batch; the three remaining files must all convert.
    window.btnPauseClick();
    WaitForTheBatch(test);
    QCOMPARE(RowTexts(test, 1), QStringList({"Done", "Done", "Done"}));
    QCOMPARE(window.Summary(), QString("Finished: 3 converted, 0 failed, 0 canceled."));
    for (const char* name : {"one (Windows Media Audio).wma", "two (Windows Media Audio).wma",
                             "late (Windows Media Audio).wma"})
      QVERIFY2(QFile::exists(test.OutputFolder() + "/" + name), name);
    QCOMPARE(window.windowTitle(), QString("Tavrelle [Done]"));
    // Once the batch is over, the controls it had locked are enabled again.
    for (const char* name : fixed) QVERIFY2(test.Control<QWidget>(name)->isEnabled(), name);
  }

  // Convert Again takes the failed and canceled rows, and only them; the
  // Done rows keep their outputs and stay out of the count.
  void convertAgainRetriesOnlyWhatDidNotFinish() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    test.User.Files = {Clip("first.avi", TMediaKind::Avi, 2),
                       Clip("second.avi", TMediaKind::Avi, 2)};
    window.btnOpenClick();
    SelectProfile(test, WmaCaption);
    Convert(test);
    window.btnPauseClick();
    // The first fails as a full disk would; the second is stopped.
    window.QvAVC().OnTerminate()(0, false, true, "No space left on device");
    QTRY_COMPARE(RowTexts(test, 1).first(), QString("Failed"));
    window.btnConvertClick();
    WaitForTheBatch(test);
    QCOMPARE(RowTexts(test, 1), QStringList({"Failed", "Canceled"}));
    window.ConvertAgainClick();
    WaitForTheBatch(test);
    QCOMPARE(RowTexts(test, 1), QStringList({"Done", "Done"}));
    // Only the two retried rows were converted, leaving one output each.
    QCOMPARE(QDir(test.OutputFolder()).entryList(QDir::Files).size(), 2);
    // Nothing left to retry: the Done rows are not converted again.
    QVERIFY(!test.Control<QAction>("ConvertAgain1")->isEnabled() ||
            (window.ConvertAgainClick(), !window.BatchRunning()));
    QCOMPARE(QDir(test.OutputFolder()).entryList(QDir::Files).size(), 2);
    // Each task's log is kept for its row.
    auto* list = test.Control<QTableWidget>("lvFiles");
    list->selectRow(1);
    QString shown;
    // Reads the text of the log dialog that Show Log runs.
    test.User.Modal = [&](QDialog& dialog) {
      shown = dialog.findChild<QPlainTextEdit*>("txtLog")->toPlainText();
      return int(QDialog::Rejected);
    };
    window.ShowLogClick();
    QVERIFY2(shown.contains("second (Windows Media Audio)"), qPrintable(shown));
  }

  void aSecondStopDoesNotStartTheBatchAgain() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    test.User.Files = {Clip("one.avi", TMediaKind::Avi, 2), Clip("two.avi", TMediaKind::Avi, 2),
                       Clip("three.avi", TMediaKind::Avi, 2)};
    window.btnOpenClick();
    SelectProfile(test, WmaCaption);
    window.show();
    Convert(test);
    auto* convert = test.Control<QPushButton>("btnConvert");
    auto* pause = test.Control<QPushButton>("btnPause");
    // A click while the batch runs means Stop. The window then stays in a stopping state, with
    // both buttons disabled, until every task has ended.
    QTest::mouseClick(convert, Qt::LeftButton);
    QVERIFY(window.Stopping());
    QCOMPARE(Caption(convert), QString("Stopping..."));
    QVERIFY(!convert->isEnabled());
    QVERIFY(!pause->isEnabled());
    // The window stays in this state until every task has ended.
    QStringList statusesAtTheEnd;
    // Captures the statuses at the moment the batch ends, before anything could change them.
    connect(&window, &TfrmMain::batchEnded, this, [&] { statusesAtTheEnd = RowTexts(test, 1); });
    // Further presses while stopping, by mouse or by handler call, must neither stop twice nor
    // restart the batch.
    QTest::mouseClick(convert, Qt::LeftButton);
    window.btnConvertClick();
    window.btnPauseClick();
    QVERIFY(window.Stopping());
    WaitForTheBatch(test);
    QVERIFY(!window.Stopping());
    QCOMPARE(window.windowTitle(), QString("Tavrelle [Job Canceled]"));
    QCOMPARE(Caption(convert), QString("Convert!"));
    QVERIFY(convert->isEnabled());
    QVERIFY(pause->isHidden());
    for (const QString& status : statusesAtTheEnd)
      QVERIFY2(status == "Done" || status == "Canceled", qPrintable(status));
    QVERIFY(window.Summary().startsWith("Stopped: "));
    // Nothing started again behind the user's back.
    QTest::qWait(300);
    QVERIFY(!window.BatchRunning());
    QCOMPARE(RowTexts(test, 1), statusesAtTheEnd);
  }

  void doneRowsOpenTheirOutput() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    const QString source = Clip("song.wav", TMediaKind::Wav);
    test.User.Files = {source};
    window.btnOpenClick();
    SelectProfile(test, Mp3Caption);
    Convert(test);
    auto* list = test.Control<QTableWidget>("lvFiles");
    auto* open = test.Control<QAction>("OpenOutput1");
    auto* show = test.Control<QAction>("ShowInFolder1");
    list->selectRow(0);
    // A row has no output until its task is Done, so Open Output stays disabled.
    QVERIFY(!open->isEnabled());
    QVERIFY(window.RowOutput(0).isEmpty());
    WaitForTheBatch(test);
    const QString output = test.OutputFolder() + "/song (MP3 MPEG Layer-3).mp3";
    QCOMPARE(window.RowOutput(0), output);
    // Selecting the row again updates the enabled state of the actions for the finished row.
    list->clearSelection();
    list->selectRow(0);
    QVERIFY(open->isEnabled());
    QVERIFY(show->isEnabled());
    open->trigger();
    show->trigger();
    QCOMPARE(test.User.Opened, QStringList({output}));
    QCOMPARE(test.User.Shown, QStringList({output}));
    window.show();
    const QRect cell = list->visualItemRect(list->item(0, 0));
    // The single click selects the row; the double click opens its output once more.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QCOMPARE(test.User.Opened, QStringList({output, output}));
    // Enter opens it as well.
    QTest::keyClick(list, Qt::Key_Return);
    QCOMPARE(test.User.Opened, QStringList({output, output, output}));
    // The menu of an empty list offers nothing to remove or clear.
    window.btnClearClick();
    auto* menu = window.findChild<QMenu*>("suiPopupMenu1");
    // Emitting aboutToShow makes the menu update its actions without showing it.
    emit menu->aboutToShow();
    for (const char* name : {"R1", "ClearAll1", "OpenOutput1", "ShowLog1", "ConvertAgain1"})
      QVERIFY2(!test.Control<QAction>(name)->isEnabled(), name);
  }

  void listShowsWholePathsAndWhatTheFilesAre() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    // Two files of the same name in different folders.
    const QString film = Clip("film.avi", TMediaKind::Avi);
    QTemporaryDir other;
    const QString twin = other.filePath("film.avi");
    QVERIFY(QFile::copy(film, twin));
    const QString song = Clip("two-seconds.wav", TMediaKind::Wav, 2);
    // The HDR clip needs the libx265 encoder, so it is made only when that encoder is present.
    const bool hdr = HasEncoder("libx265");
    const QString graded = hdr ? Clip("graded.mp4", TMediaKind::Hdr10) : QString();
    test.User.Files = {film, twin, song};
    if (hdr) test.User.Files << graded;
    window.btnOpenClick();
    auto* list = test.Control<QTableWidget>("lvFiles");
    // Middle eliding keeps both ends of a long path visible.
    QCOMPARE(list->textElideMode(), Qt::ElideMiddle);
    for (int row = 0; row < 3; ++row) {
      // Both the name and folder cells show the full path as their tooltip, so the two film.avi
      // rows can be told apart.
      QCOMPARE(list->item(row, 0)->toolTip(), test.User.Files[row]);
      QCOMPARE(list->item(row, 2)->toolTip(), test.User.Files[row]);
      QCOMPARE(window.RowPath(row), test.User.Files[row]);
    }
    QCOMPARE(list->item(0, 0)->data(SourceFactsRole).toString(), QString("0:01, 160x120"));
    QCOMPARE(list->item(2, 0)->data(SourceFactsRole).toString(), QString("0:02, stereo"));
    if (hdr)
      QCOMPARE(list->item(3, 0)->data(SourceFactsRole).toString(), QString("0:01, 160x120 HDR10"));
    // The Path column is wide enough to tell the folders apart, at the
    // default size and at the smallest.
    window.show();
    // At both sizes the Path column must be at least 140 pixels wide and end within the viewport,
    // with one pixel of slack.
    for (const QSize size : {QSize(732, 556), QSize(631, 433)}) {
      window.resize(size);
      QApplication::processEvents();
      const int right = list->columnViewportPosition(2) + list->columnWidth(2);
      QVERIFY2(list->columnWidth(2) >= 140, qPrintable(QString::number(list->columnWidth(2))));
      QVERIFY2(right <= list->viewport()->width() + 1, qPrintable(QString::number(right)));
    }
  }

  void commandLineFilesAndFoldersAreAdded() {
    // The first argument is the program and is skipped. Options start with "--", and every other
    // argument is kept as a file, in order.
    TCommandLine line = ParseCommandLine({"tavrelle", "a.avi", "--palette=dark", "folder"});
    QCOMPARE(line.Files, QStringList({"a.avi", "folder"}));
    QVERIFY(line.DarkPalette);
    QVERIFY(line.Screenshot.isEmpty());
    line = ParseCommandLine({"tavrelle", "--screenshot=shot.png", "--profile=3", "b.wav"});
    QCOMPARE(line.Screenshot, QString("shot.png"));
    QCOMPARE(line.Profile, 3);
    QCOMPARE(line.Files, QStringList({"b.wav"}));

    // A folder gives the media files in it and its subfolders, by path.
    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkpath("sub"));
    QVERIFY(QFile::copy(Clip("x.wav", TMediaKind::Wav), folder.filePath("b.wav")));
    QVERIFY(QFile::copy(Clip("y.mp3", TMediaKind::Mp3), folder.filePath("sub/a.MP3")));
    // The command line's media types, WebM and Opus among them.
    TMediaOptions opus;
    opus.SampleRate = 48000;
    QVERIFY(QFile::copy(QString::fromStdString(media_->Clip("z.opus", TMediaKind::Opus, opus)),
                        folder.filePath("sub/c.opus")));
    QVERIFY(QFile::copy(Clip("w.mkv", TMediaKind::MatroskaPlain), folder.filePath("sub/d.webm")));
    QFile notes(folder.filePath("notes.txt"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("not a clip");
    notes.close();
    const QString single = Clip("single.avi", TMediaKind::Avi);
    TWindowUnderTest test;
    // The folder is expanded in path order, and extensions match regardless of case, so a.MP3 is
    // taken. The text file named on its own is refused with a message.
    test.Window->AddFiles({folder.path(), single, notes.fileName()});
    QCOMPARE(RowTexts(test, 0), QStringList({"b.wav", "a.MP3", "c.opus", "d.webm", "single.avi"}));
    // The first group of the open-dialog filter must include these patterns.
    for (const char* pattern : {"*.webm", "*.opus", "*.m4v", "*.mts", "*.m2ts", "*.ogv"})
      QVERIFY2(OpenDialogFilter().section(";;", 0, 0).contains(pattern), pattern);
    QCOMPARE(TaskFiles(*test.Window), RowFiles(test));
    // A folder converted before does not bring its outputs back as sources.
    QVERIFY(QFile::copy(Clip("x.wav", TMediaKind::Wav),
                        folder.filePath("b (Windows Media Audio).wma")));
    QVERIFY(QFile::copy(Clip("x.wav", TMediaKind::Wav), folder.filePath("b (MP4 H.264 [2]).mp4")));
    TWindowUnderTest again;
    again.Window->AddFiles({folder.path()});
    QCOMPARE(RowTexts(again, 0), QStringList({"b.wav", "a.MP3", "c.opus", "d.webm"}));
    QVERIFY2(again.Window->Summary().startsWith("2 file(s) in the folders were left out"),
             qPrintable(again.Window->Summary()));
    // A file already in the list is not added again.
    again.Window->AddFiles({folder.filePath("b.wav")});
    QCOMPARE(RowTexts(again, 0).size(), 4);
    QVERIFY(!again.User.Messages.isEmpty());
    QVERIFY2(again.User.Messages.last().contains("b.wav: already in the list"),
             qPrintable(again.User.Messages.last()));
    // Named explicitly, a file that is not media is refused out loud.
    QCOMPARE(test.User.Messages.size(), 1);
    QVERIFY2(test.User.Messages[0].contains(notes.fileName() + ": Not a media file"),
             qPrintable(test.User.Messages[0]));
  }

  void remembersItsSizeProfileAndOverrides() {
    QTemporaryDir folder;
    TScriptedInteraction user;
    TMainWindowSetup setup;
    setup.AppFolder = TestAppFolder();
    setup.SettingsFile = folder.filePath("config.ini");
    setup.Interaction = &user;
    TOutputOverrideFields chosen;
    // In the line checked below, SampleRateIndex 3 shows as 22050 Hz and FrameRateIndex 2 as 15
    // fps.
    chosen.SampleRateIndex = 3;
    chosen.FrameRateIndex = 2;
    chosen.VideoBitRateDefault = false;
    chosen.VideoBitRateText = "900";
    chosen.ResolutionDefault = false;
    chosen.ResolutionWidth = "320";
    chosen.ResolutionHeight = "240";
    {
      TfrmMain window(setup);
      window.show();
      window.resize(800, 600);
      auto* formats = window.findChild<QComboBox*>("selFormat");
      formats->setCurrentIndex(formats->findText(WmaCaption));
      window.Overrides() = chosen;
      auto* list = window.findChild<QTableWidget*>("lvFiles");
      list->setColumnWidth(1, 123);
      list->setColumnWidth(2, 234);
      window.close();
    }
    QSettings written(setup.SettingsFile, QSettings::IniFormat);
    // The two settings keep their place; the rest has a section of its own.
    QVERIFY(written.contains("Main/strOutput"));
    QVERIFY(written.contains("Main/booSameFolder"));
    QCOMPARE(written.value("Window/strProfile").toString(), QString(WmaCaption));
    TfrmMain again(setup);
    QCOMPARE(again.size(), QSize(800, 600));
    QCOMPARE(again.findChild<QComboBox*>("selFormat")->currentText(), QString(WmaCaption));
    QVERIFY(again.Overrides() == chosen);
    auto* list = again.findChild<QTableWidget*>("lvFiles");
    QCOMPARE(list->columnWidth(1), 123);
    QCOMPARE(list->columnWidth(2), 234);
    // What is in force shows under the profile, and one click resets it.
    QVERIFY2(again.OverridesShown().startsWith(
                 "Overrides: 22050 Hz, 15 fps, picture 900 kbit/s, 320x240"),
             qPrintable(again.OverridesShown()));
    again.ResetOverridesClick();
    QVERIFY(again.OverridesShown().isEmpty());
    QVERIFY(again.Overrides() == TOutputOverrideFields());
  }

  void keyboardReachesEveryControl() {
    TWindowUnderTest test;
    TfrmMain& window = *test.Window;
    test.User.Files = {Clip("a.wav", TMediaKind::Wav), Clip("b.wav", TMediaKind::Wav)};
    window.btnOpenClick();
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // F1 opens help.html from the app folder through the desktop.
    QTest::keyClick(&window, Qt::Key_F1);
    QCOMPARE(test.User.Opened, QStringList({TestAppFolder() + "help.html"}));
    auto* list = test.Control<QTableWidget>("lvFiles");
    list->setFocus();
    list->selectRow(0);
    // Delete removes the selected row and its task.
    QTest::keyClick(list, Qt::Key_Delete);
    QCOMPARE(RowTexts(test, 0), QStringList({"b.wav"}));
    QCOMPARE(TaskFiles(window), RowFiles(test));
    // Every button and label has a mnemonic of its own.
    QSet<QChar> keys;
    for (const char* name : {"btnOpen", "btnRemove", "btnClear", "btnPause", "btnConvert",
                             "btnOptions", "btnFolderChange", "btnBrowse", "chkSameFolder"}) {
      const QString text = test.Control<QAbstractButton>(name)->text();
      const int marker = text.indexOf('&');
      QVERIFY2(marker >= 0, name);
      // Each mnemonic is compared in lower case, so "&A" and "&a" count as the same key.
      QVERIFY2(!keys.contains(text[marker + 1].toLower()), qPrintable(text));
      keys.insert(text[marker + 1].toLower());
    }
    for (const char* name : {"StaticText1", "StaticText2"}) {
      auto* label = test.Control<QLabel>(name);
      // A label's mnemonic only moves the focus if the label has a buddy control.
      QVERIFY2(label->text().contains('&') && label->buddy(), name);
    }
    for (const char* name : {"lvFiles", "selFormat", "btnHelp"})
      QVERIFY2(test.Control<QWidget>(name)->focusPolicy() & Qt::TabFocus, name);
    // Tabbing onto the list and the profile list shows where the focus is.
    window.btnClearClick();
    const struct {
      const char* Before;
      const char* Name;
    } steps[] = {{"btnHelp", "lvFiles"}, {"btnConvert", "selFormat"}};
    for (const auto& step : steps) {
      auto* control = test.Control<QWidget>(step.Name);
      test.Control<QWidget>(step.Before)->setFocus();
      QTRY_VERIFY(!control->hasFocus());
      // With a margin: a focus frame may be drawn around the control.
      const QRect area = control->geometry().adjusted(-4, -4, 4, 4);
      const QImage without = control->parentWidget()->grab(area).toImage();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QTRY_VERIFY2(control->hasFocus(), step.Name);
      QVERIFY2(control->parentWidget()->grab(area).toImage() != without, step.Name);
    }
  }

  void lookFollowsThePalette_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }

  // Every text stands out from its own background, in a light and a dark
  // palette, and the chosen item of a drop-down list is drawn.
  void lookFollowsThePalette() {
    QFETCH(bool, dark);
    // The palette is changed for the whole application, so the original is kept here and put back
    // at the end.
    const QPalette original = QApplication::palette();
    QApplication::setPalette(dark ? DarkPalette() : original);
    {
      TWindowUnderTest test;
      TfrmMain& window = *test.Window;
      test.User.Files = {Clip("film.avi", TMediaKind::Avi)};
      window.btnOpenClick();
      test.Control<QLineEdit>("txtOutput")->setText("/srv/converted/videos");
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      auto* list = test.Control<QTableWidget>("lvFiles");
      const struct {
        const char* Name;
        QWidget* Widget;
      } parts[] = {
          {"list", list->viewport()},
          {"header", list->horizontalHeader()},
          {"label", test.Control<QWidget>("StaticText1")},
          {"folder", test.Control<QWidget>("txtOutput")},
          {"profiles", test.Control<QWidget>("selFormat")},
          {"check box", test.Control<QWidget>("chkSameFolder")},
          {"button", test.Control<QWidget>("btnOpen")},
      };
      for (const auto& part : parts) {
        const QImage picture = part.Widget->grab().toImage();
        const TLook look = LookOf(picture);
        // The background must be light (lightness above 150) or dark (below 110) as the palette
        // says, and some text must differ from it by more than 100.
        QVERIFY2(dark ? look.BackgroundLightness < 110 : look.BackgroundLightness > 150, part.Name);
        QVERIFY2(look.Contrast > 100, part.Name);
      }
      // The highlighted item of the drop-down list.
      auto* formats = test.Control<QComboBox>("selFormat");
      formats->showPopup();
      QAbstractItemView* view = formats->view();
      // Item 3 is made current in the open popup, so it is drawn highlighted.
      const QModelIndex item = view->model()->index(3, 0);
      view->setCurrentIndex(item);
      QApplication::processEvents();
      const QRect area = view->visualRect(item);
      const QImage picture = view->viewport()->grab(area).toImage();
      const QColor highlight = view->palette().color(QPalette::Highlight);
      const TLook look = LookOf(picture);
      // The most frequent colour in the item must lie within 30 lightness of the palette's
      // highlight.
      QVERIFY2(qAbs(look.Background.lightness() - highlight.lightness()) < 30,
               qPrintable(look.Background.name()));
      QVERIFY(look.Contrast > 100);
      formats->hidePopup();
      // The options dialog.
      TfrmOptions& options = window.frmOptions();
      options.show();
      QVERIFY(QTest::qWaitForWindowExposed(&options));
      const TLook dialog = LookOf(options.grab().toImage());
      QVERIFY(dark ? dialog.BackgroundLightness < 110 : dialog.BackgroundLightness > 150);
      QVERIFY(dialog.Contrast > 100);
      options.hide();
    }
    QApplication::setPalette(original);
  }

  void smallHandlersAskTheDesktop() {
    TWindowUnderTest test;
    const QString folder = test.Folder.path();
    test.Control<QLineEdit>("txtOutput")->setText(folder);
    // Browse opens the output folder, and Help and the image both open help.html.
    test.Window->btnBrowseClick();
    test.Window->btnHelpClick();
    test.Window->Image1Click();
    const QString help = TestAppFolder() + "help.html";
    QCOMPARE(test.User.Opened, QStringList({folder, help, help}));
    QVERIFY(test.User.Messages.isEmpty());
    // The folder browser starts at the current folder.
    test.User.Folder = folder + "/sub";
    // The folder browser is asked to start at the folder currently in the field.
    test.Window->btnFolderChangeClick();
    QCOMPARE(test.User.FolderStart, folder);
    QDialog* shown = nullptr;
    test.User.Modal = [&](QDialog& dialog) {
      shown = &dialog;
      return int(QDialog::Rejected);
    };
    // Options runs the window's own options dialog through the scripted modal call.
    test.Window->btnOptionsClick();
    QCOMPARE(shown, &test.Window->frmOptions());

    // Nothing fails in silence: no handler, a folder not made yet.
    test.User.Handled = false;
    test.Window->btnHelpClick();
    test.Control<QLineEdit>("txtOutput")->setText(folder + "/not-yet");
    test.Window->btnBrowseClick();
    QCOMPARE(test.User.Messages,
             QStringList({"plain: No program is set up to open " + help + ".",
                          "plain: The output folder " + folder + "/not-yet does not exist yet."}));
  }
};

// The class is defined in this .cpp file and uses Q_OBJECT, so the moc output is included after
// it. QTEST_MAIN builds the application object and runs every test slot.
QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
