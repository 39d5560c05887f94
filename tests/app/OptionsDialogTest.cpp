// The output options dialog and the progress cell of the list.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>

#include "AppTestSupport.h"
#include "BatchClock.h"
#include "OptionsDialog.h"
#include "ProgressDelegate.h"
#include "Skin.h"
#include "Src/engine/FFmpeg.h"
#include "app/logic/ProgressCell.h"

namespace {
// 2x2 blocks of a picture drawn at twice the pixel ratio whose pixels differ:
// none when a picture of single pixels was blown up.
int FinePixelBlocks(const QImage& picture) {
  // Steps over the picture two pixels at a time in each direction, so a trailing odd row or column
  // is never looked at, and compares each block's top-left pixel with its other three.
  int blocks = 0;
  for (int y = 0; y + 1 < picture.height(); y += 2)
    for (int x = 0; x + 1 < picture.width(); x += 2) {
      const QColor first = picture.pixelColor(x, y);
      // The break below stops at the first differing neighbour, so a block counts once however
      // many of its pixels differ.
      for (const QPoint& other : {QPoint(x + 1, y), QPoint(x, y + 1), QPoint(x + 1, y + 1)}) {
        const QColor c = picture.pixelColor(other);
        // Differences are summed over the three channels and must exceed 48: a neighbour 20
        // brighter in each channel gives 60 and counts, one 15 brighter gives 45 and does not.
        if (qAbs(c.red() - first.red()) + qAbs(c.green() - first.green()) +
                qAbs(c.blue() - first.blue()) >
            48) {
          ++blocks;
          break;
        }
      }
    }
  return blocks;
}
}  // namespace

// Q_OBJECT here needs the moc output included at the end of the file, because the class is
// declared in this source file and not in a header.
class OptionsDialogTest : public QObject {
  Q_OBJECT
 private:
  // Members are built in declaration order, so Fields and User exist before Dialog is constructed
  // from them. Showing the dialog at once lets the tests check visibility, enabled state and
  // focus.
  struct TDialog {
    TDialog() : Dialog(Fields, User) { Dialog.show(); }
    template <typename T>
    T* Control(const QString& name) const {
      return Dialog.findChild<T*>(name);
    }
    // Hiding and showing again runs the dialog's show handling once more, which reloads the
    // controls from Fields; the tests use it to see what a later opening would display.
    void Reopen() {
      Dialog.hide();
      Dialog.show();
    }
    TOutputOverrideFields Fields;
    TScriptedInteraction User;
    TfrmOptions Dialog;
  };

 private slots:
  // On a first opening every radio group picks its first entry and every "same" box is ticked, so
  // the fields behind those boxes are disabled and empty.
  void firstOpeningShowsTheDefaults() {
    TDialog test;
    for (const char* group :
         {"rdgAudioChannel", "rdgAudioSampleRate", "rdgVideoAspectRatio", "rdgVideoFrameRate"})
      QCOMPARE(test.Dialog.ItemIndex(test.Control<QButtonGroup>(group)), 0);
    for (const char* box : {"chkVideoBitRateSame", "chkAudioBitRateSame", "chkResolutionSame"})
      QVERIFY2(test.Control<QCheckBox>(box)->isChecked(), box);
    for (const char* field : {"txtVideoBitRate", "txtAudioBitRate"}) {
      QVERIFY2(!test.Control<QLineEdit>(field)->isEnabled(), field);
      QVERIFY(test.Control<QLineEdit>(field)->text().isEmpty());
    }
    for (const char* control :
         {"lblResolutionWidth", "txtResolutionWidth", "lblResolutionWidthPixels",
          "lblResolutionHeight", "txtResolutionHeight", "lblResolutionHeightPixels"})
      QVERIFY2(!test.Control<QWidget>(control)->isEnabled(), control);
    QCOMPARE(test.Dialog.windowTitle(), QString("Output Options"));
    // At least the classic size; more where the desktop's font needs it.
    QVERIFY(test.Dialog.width() >= 563 && test.Dialog.height() >= 469);
    // Unticking the resolution box is what enables the width and height controls.
    test.Control<QCheckBox>("chkResolutionSame")->setChecked(false);
    QVERIFY(test.Control<QComboBox>("txtResolutionHeight")->isEnabled());
  }

  // Each row unticks one box, writes one field, and names the message and the widget that should
  // then have focus.
  void invalidValuesKeepTheDialogOpen_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("focus");
    QTest::newRow("empty width") << "chkResolutionSame"
                                 << "txtResolutionWidth"
                                 << ""
                                 << "The width and height of the video must be integers"
                                 << "chkResolutionSame";
    QTest::newRow("video letters") << "chkVideoBitRateSame"
                                   << "txtVideoBitRate"
                                   << "fast"
                                   << "The video bit rate must be an integer value"
                                   << "txtVideoBitRate";
    QTest::newRow("audio empty") << "chkAudioBitRateSame"
                                 << "txtAudioBitRate"
                                 << ""
                                 << "The audio bit rate must be an integer value"
                                 << "txtAudioBitRate";
  }

  void invalidValuesKeepTheDialogOpen() {
    QFETCH(QString, box);
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(QString, message);
    QFETCH(QString, focus);
    TDialog test;
    test.Control<QCheckBox>(box)->setChecked(false);
    // The resolution width is a QComboBox, so this lookup finds no QLineEdit for the first row and
    // the width is left with its empty edit text.
    if (auto* edit = test.Control<QLineEdit>(field)) edit->setText(text);
    // A valid height keeps the row's own field as the only invalid value.
    test.Control<QComboBox>("txtResolutionHeight")->setEditText("240");
    test.Dialog.btnOKClick();
    // The scripted interaction records each message with its kind in front, so exactly one "info:
    // " line means one refusal and nothing else.
    QCOMPARE(test.User.Messages, QStringList({"info: " + message}));
    QCOMPARE(test.Dialog.focusWidget()->objectName(), focus);
    QVERIFY(test.Dialog.isVisible());
    // Comparing with a default-constructed value shows that a refused OK stores nothing.
    QVERIFY(test.Fields == TOutputOverrideFields());
  }

  void okStoresAndCancelKeepsTheStoredValues() {
    TDialog test;
    test.Control<QCheckBox>("chkVideoBitRateSame")->setChecked(false);
    test.Control<QLineEdit>("txtVideoBitRate")->setText("800");
    // In the sample-rate group, button 3 is the entry that later maps to 22050 Hz.
    test.Control<QButtonGroup>("rdgAudioSampleRate")->button(3)->setChecked(true);
    // Letters in a field whose box is set again pass; the text is kept.
    test.Control<QCheckBox>("chkAudioBitRateSame")->setChecked(false);
    // Once its box is ticked again, the text is not checked at OK, so "abc" is accepted and stored
    // as it stands.
    test.Control<QLineEdit>("txtAudioBitRate")->setText("abc");
    test.Control<QCheckBox>("chkAudioBitRateSame")->setChecked(true);
    test.Dialog.btnOKClick();
    QVERIFY(test.User.Messages.isEmpty());
    QCOMPARE(test.Dialog.result(), int(QDialog::Accepted));
    QCOMPARE(test.Fields.VideoBitRateText, QString("800"));
    QVERIFY(!test.Fields.VideoBitRateDefault);
    QCOMPARE(test.Fields.SampleRateIndex, 3);
    QCOMPARE(test.Fields.AudioBitRateText, QString("abc"));
    QVERIFY(test.Fields.AudioBitRateDefault);

    // Typed, then cancelled: the conversion still reads the stored 800.
    test.Reopen();
    QCOMPARE(test.Control<QLineEdit>("txtVideoBitRate")->text(), QString("800"));
    QVERIFY(test.Control<QLineEdit>("txtVideoBitRate")->isEnabled());
    test.Control<QLineEdit>("txtVideoBitRate")->setText("9x9");
    // Rejecting leaves the stored text as it was, so "9x9" is never written to Fields.
    test.Dialog.reject();
    QCOMPARE(test.Fields.VideoBitRateText, QString("800"));
    const TConversionOverrides overrides = ConversionOverridesOf(test.Fields);
    QCOMPARE(overrides.VideoBitrateKbps, 800);
    QCOMPARE(overrides.AudioSampleRate, 22050);
    // Because AudioBitRateDefault is set, the stored "abc" has no effect and the audio bit rate
    // override reads -1.
    QCOMPARE(overrides.AudioBitrateKbps, -1);
    test.Reopen();
    QCOMPARE(test.Control<QLineEdit>("txtVideoBitRate")->text(), QString("800"));
  }

  // The loudness choice: off, or one of the two targets, kept when the
  // dialog opens again; the list is usable only while the box is ticked.
  void loudnessIsOffOrOneOfTheTargets() {
    // The loudness choice is stored as a LUFS number, and 0 stands for off.
    TDialog test;
    auto* box = test.Control<QCheckBox>("chkLoudness");
    auto* targets = test.Control<QComboBox>("cboLoudness");
    QVERIFY(!box->isChecked());
    QVERIFY(!targets->isEnabled());
    box->setChecked(true);
    QVERIFY(targets->isEnabled());
    // The target is picked by its label, so the test does not depend on where it sits in the list.
    targets->setCurrentIndex(targets->findText("-23 LUFS"));
    test.Dialog.btnOKClick();
    QCOMPARE(test.Fields.LoudnessLufs, -23);
    test.Reopen();
    QVERIFY(box->isChecked());
    QCOMPARE(targets->currentText(), QString("-23 LUFS"));
    box->setChecked(false);
    test.Dialog.btnOKClick();
    // Unticking the box stores 0 even though a target is still selected in the list.
    QCOMPARE(test.Fields.LoudnessLufs, 0);
  }

  // The stored indices map to these values: channel index 1 gives one channel, aspect index 2
  // gives "16:9", and frame-rate index 4 gives "30".
  void overridesFollowTheStoredChoices() {
    TOutputOverrideFields fields;
    fields.AudioChannelIndex = 1;
    fields.AspectRatioIndex = 2;
    fields.FrameRateIndex = 4;
    fields.ResolutionDefault = false;
    fields.ResolutionWidth = "320";
    fields.ResolutionHeight = "240";
    fields.AudioBitRateDefault = false;
    // Eight nines in kbit/s would be about 10^11 bit/s, well above INT_MAX (2147483647), so the
    // conversion must clamp the value.
    fields.AudioBitRateText = "99999999";
    const TConversionOverrides overrides = ConversionOverridesOf(fields);
    QCOMPARE(overrides.AudioChannels, 1);
    QCOMPARE(overrides.VideoAspect, std::string("16:9"));
    QCOMPARE(overrides.FrameRate, std::string("30"));
    QCOMPARE(overrides.FrameWidth, 320);
    QCOMPARE(overrides.FrameHeight, 240);
    // Never more than fits in bits per second.
    QVERIFY(int64_t(overrides.AudioBitrateKbps) * 1000 <= INT_MAX);
  }

  // What the main window shows under the profile: only the overrides in
  // force, in short words.
  void overridesTextNamesWhatIsInForce() {
    TOutputOverrideFields fields;
    // Default fields give no overrides at all, and so an empty text.
    QCOMPARE(OverridesText(ConversionOverridesOf(fields)), std::string());
    fields.AudioChannelIndex = 1;
    fields.SampleRateIndex = 3;
    // Parts appear in a fixed order, joined by ", ": channels, sample rate, frame rate, video bit
    // rate, and then size.
    QCOMPARE(OverridesText(ConversionOverridesOf(fields)), std::string("mono, 22050 Hz"));
    // Sample-rate index 5 means 48000 Hz, and frame-rate index 3 means 25 fps.
    fields.SampleRateIndex = 5;
    fields.FrameRateIndex = 3;
    fields.ResolutionDefault = false;
    fields.ResolutionWidth = "640";
    fields.ResolutionHeight = "480";
    fields.VideoBitRateDefault = false;
    fields.VideoBitRateText = "900";
    QCOMPARE(OverridesText(ConversionOverridesOf(fields)),
             std::string("mono, 48000 Hz, 25 fps, picture 900 kbit/s, 640x480"));
  }

  // Each row gives ended and running counts in a batch of 12, elapsed ms, and done and total ms.
  // The expected count is ended plus running, at least 1 and never past 12. Trace for "third":
  // 30000 of 120000 done in 60000 ms is a quarter, so the other three quarters take 180 s, shown
  // as 3:00.
  void batchProgressText_data() {
    QTest::addColumn<int>("ended");
    QTest::addColumn<int>("running");
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");
    QTest::newRow("first, nothing measured")
        << 0 << 0 << qint64(0) << qint64(0) << qint64(0) << "1 of 12";
    QTest::newRow("third, a quarter done")
        << 2 << 1 << qint64(60000) << qint64(30000) << qint64(120000) << "3 of 12, 3:00 left";
    QTest::newRow("two at once") << 4 << 2 << qint64(1000) << qint64(0) << qint64(100) << "6 of 12";
    QTest::newRow("never past the end")
        << 12 << 1 << qint64(1000) << qint64(100) << qint64(100) << "12 of 12, 0:00 left";
  }

  void batchProgressText() {
    QFETCH(int, ended);
    QFETCH(int, running);
    QFETCH(qint64, elapsed);
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(QString, text);
    // The fields are given in order: ended, running, count, elapsed, done and total.
    const TBatchProgress batch{ended, running, 12, elapsed, done, total};
    QCOMPARE(QString::fromStdString(BatchProgressText(batch)), text);
  }

  void outputFactsText() {
    // Takes bytes, duration in ms, and video and audio kbit/s. The first line reads as follows:
    // 12,345,678 bytes is 12.3 MB in decimal units, and 65,000 ms is 1:05.
    QCOMPARE(OutputFactsText({12'345'678, 65'000, 2400, 160}),
             std::string("12.3 MB, 1:05, video 2400 kbit/s, audio 160 kbit/s"));
    // 3,725,000 ms is 1 h 2 min 5 s, so hours appear as 1:02:05. A video rate of 0 drops the video
    // part.
    QCOMPARE(OutputFactsText({850'000, 3'725'000, 0, 128}),
             std::string("850 kB, 1:02:05, audio 128 kbit/s"));
  }

  // Every group is tall enough for its controls and holds them whole, at
  // the scale the test runs with (also registered with QT_SCALE_FACTOR=2).
  void everyGroupHoldsItsControls() {
    TDialog test;
    QVERIFY(QTest::qWaitForWindowExposed(&test.Dialog));
    QVERIFY(test.Dialog.width() >= 563 && test.Dialog.height() >= 469);
    const QList<QGroupBox*> groups = test.Dialog.findChildren<QGroupBox*>();
    // Seven group boxes are expected; another one would need this count changed.
    QCOMPARE(groups.size(), 7);
    QWidget* page = test.Control<QWidget>("TabSheet1");
    for (QGroupBox* group : groups) {
      const QString name = group->objectName();
      QVERIFY2(group->height() >= group->minimumSizeHint().height(), qPrintable(name));
      // Each group's rectangle is mapped into the coordinates of TabSheet1 and must lie wholly
      // inside that page.
      QVERIFY2(page->rect().contains(QRect(group->mapTo(page, QPoint(0, 0)), group->size())),
               qPrintable(name));
      for (QWidget* control : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Hidden controls are skipped, since their geometry is not bound to fit the layout.
        if (control->isHidden()) continue;
        const QString what = name + "/" + control->objectName();
        QVERIFY2(control->height() >= control->minimumSizeHint().height(), qPrintable(what));
        // Control geometry is in the group's coordinates, and contentsRect leaves out the frame
        // and title margins, so a control may not overlap the border.
        QVERIFY2(group->contentsRect().contains(control->geometry()), qPrintable(what));
      }
    }
    for (const char* name : {"btnOK", "btnCancel"}) {
      auto* button = test.Control<QWidget>(name);
      QVERIFY2(test.Dialog.rect().contains(button->geometry()), name);
    }
  }

  // Each row names the box to untick, the width and video rate texts, the expected message and the
  // widget that should get focus. Here focus goes to the offending field itself.
  void valuesBelowOneAreRefused_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("width");
    QTest::addColumn<QString>("videoRate");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("focus");
    QTest::newRow("negative width") << "chkResolutionSame"
                                    << "-320"
                                    << ""
                                    << "The width and height of the video must be greater than 0"
                                    << "txtResolutionWidth";
    QTest::newRow("zero width") << "chkResolutionSame"
                                << "0"
                                << ""
                                << "The width and height of the video must be greater than 0"
                                << "txtResolutionWidth";
    QTest::newRow("negative video rate") << "chkVideoBitRateSame"
                                         << ""
                                         << "-800"
                                         << "The video bit rate must be greater than 0"
                                         << "txtVideoBitRate";
  }

  void valuesBelowOneAreRefused() {
    QFETCH(QString, box);
    QFETCH(QString, width);
    QFETCH(QString, videoRate);
    QFETCH(QString, message);
    QFETCH(QString, focus);
    TDialog test;
    test.Control<QCheckBox>(box)->setChecked(false);
    // The text set for the field whose box stays ticked is ignored at OK, so each row fails only
    // on its own value.
    test.Control<QComboBox>("txtResolutionWidth")->setEditText(width);
    test.Control<QComboBox>("txtResolutionHeight")->setEditText("240");
    test.Control<QLineEdit>("txtVideoBitRate")->setText(videoRate);
    test.Dialog.btnOKClick();
    QCOMPARE(test.User.Messages, QStringList({"info: " + message}));
    QCOMPARE(test.Dialog.focusWidget()->objectName(), focus);
    QVERIFY(test.Fields == TOutputOverrideFields());
  }

  // The banner and the bars are painted for the screen's pixels: at twice
  // the pixel ratio their edges and letters use the finer pixels instead of
  // doubling a coarse picture.
  void bannerAndBarsAreSharpAtTwiceTheScale() {
    TBanner banner;
    // The banner keeps its preferred height. The image is twice its size with a pixel ratio of 2,
    // so painting lands on device pixels.
    banner.resize(732, banner.sizeHint().height());
    QImage bannerPicture(banner.size() * 2, QImage::Format_RGB32);
    bannerPicture.setDevicePixelRatio(2);
    banner.render(&bannerPicture);
    // A picture scaled up from single pixels would give 0 blocks, so more than 200 shows fine
    // detail.
    QVERIFY2(FinePixelBlocks(bannerPicture) > 200,
             qPrintable(QString::number(FinePixelBlocks(bannerPicture))));

    QStandardItemModel model(1, 1);
    // The same "{|" and percent cell text that ProgressCellText produces, here for 33 %.
    model.setData(model.index(0, 0), "{|33");
    TProgressDelegate delegate;
    QImage bar(QSize(200, 22) * 2, QImage::Format_RGB32);
    bar.setDevicePixelRatio(2);
    // The red fill makes any area the delegate leaves unpainted easy to spot.
    bar.fill(Qt::red);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 200, 22);
    QPainter painter(&bar);
    delegate.paint(&painter, option, model.index(0, 0));
    painter.end();
    QVERIFY2(FinePixelBlocks(bar) > 20, qPrintable(QString::number(FinePixelBlocks(bar))));
  }

  // The time a paused batch stands still does not count.
  void pausedTimeIsNotCounted() {
    TBatchClock clock;
    QCOMPARE(clock.ActiveMs(), 0);
    clock.Start();
    QTest::qWait(60);
    clock.Pause();
    const qint64 atPause = clock.ActiveMs();
    // The 60 ms wait allows 10 ms of timer slack.
    QVERIFY(atPause >= 50);
    QTest::qWait(200);
    // While paused, 200 ms may add at most 5 ms.
    QVERIFY2(clock.ActiveMs() - atPause <= 5, qPrintable(QString::number(clock.ActiveMs())));
    // A second Pause must not change how much time has been counted.
    clock.Pause();  // twice is once
    clock.Resume();
    QTest::qWait(60);
    const qint64 resumed = clock.ActiveMs();
    // The upper bound shows the paused 200 ms was left out; if it were counted, the total would be
    // at least 260 ms above atPause.
    QVERIFY(resumed >= atPause + 50 && resumed < atPause + 200);
  }

  // Percent is current over total, capped at 100. A total of -1 or 0 gives the bare "{|". In "past
  // six hours", 25,000,000 × 100 is 2.5 × 10^9, above INT_MAX, so getting 50 needs the product in
  // 64 bits.
  void progressCellText_data() {
    QTest::addColumn<qint64>("current");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");
    QTest::newRow("quarter") << qint64(30000) << qint64(120000) << "{|25";
    QTest::newRow("unknown length") << qint64(5000) << qint64(-1) << "{|";
    QTest::newRow("zero length") << qint64(5000) << qint64(0) << "{|";
    QTest::newRow("past six hours") << qint64(25000000) << qint64(50000000) << "{|50";
    QTest::newRow("beyond the end") << qint64(130) << qint64(100) << "{|100";
  }

  void progressCellText() {
    QFETCH(qint64, current);
    QFETCH(qint64, total);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(ProgressCellText(current, total)), text);
    int percent = 0;
    // The cell text must parse back into the same percent that ProgressPercent gives, and that
    // holds for the bare "{|" too.
    QVERIFY(ParseProgressCell(text.toStdString(), percent));
    QCOMPARE(percent, ProgressPercent(current, total));
    QVERIFY(!ParseProgressCell("Done", percent));
    // With 25000 of 100000 done in 10000 ms, the remaining 75000 take 30 s at that rate.
    QCOMPARE(QString::fromStdString(RemainingTimeText(10000, 25000, 100000)), QString("0:30 left"));
    // With nothing done yet there is no rate to go on, so there is no estimate.
    QVERIFY(RemainingTimeText(10000, 0, 100000).empty());
  }

  void delegateDrawsTheBar() {
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), "{|50");
    TProgressDelegate delegate;
    QImage picture(200, 22, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QStyleOptionViewItem option;
    option.rect = picture.rect();
    QPainter painter(&picture);
    delegate.paint(&painter, option, model.index(0, 0));
    painter.end();
    // At 50 % of 200 px, x=10 lies in the filled half and x=180 in the empty half. y=4 is inside
    // the 22-pixel row.
    const QColor filled = picture.pixelColor(10, 4);
    const QColor empty = picture.pixelColor(180, 4);
    QVERIFY2(filled.blue() > filled.red() + 40, qPrintable(filled.name()));  // sky blue
    QCOMPARE(empty, QColor(Qt::white));
  }
};

// Builds the application object the widgets need and runs each private slot as a test; the _data
// slots supply the rows.
QTEST_MAIN(OptionsDialogTest)
#include "OptionsDialogTest.moc"
