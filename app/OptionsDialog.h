#pragma once
// The "Output Options" dialog: overrides of the chosen profile's audio
// channels, sample rate and bit rate, and of the video aspect ratio, frame
// rate, bit rate and frame size; on a page of its own, how many files the
// batch converts at once. It edits the main window's confirmed
// values: each showing reloads them, only OK (after validation) stores.
#include <QDialog>
#include <QString>

#include "app/logic/Profiles.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class TUserInteraction;

// The confirmed overrides, as the dialog stores them. Index 0 and a set
// "Default" flag keep the profile's value.
// 1 to the number of processor cores.
int MostConversionsAtOnce();
// The codec threads of each of that many conversions: 0 (every core) for
// one, a share of the cores for more.
int CodecThreadsPerConversion(int conversions);

struct TOutputOverrideFields {
  int AudioChannelIndex = 0;
  int SampleRateIndex = 0;
  int AspectRatioIndex = 0;
  int FrameRateIndex = 0;
  QString VideoBitRateText;
  QString AudioBitRateText;
  QString ResolutionWidth;
  QString ResolutionHeight;
  bool VideoBitRateDefault = true;
  bool AudioBitRateDefault = true;
  bool ResolutionDefault = true;
  // Not an override: how many files convert at once, 1 to the cores.
  int ConversionsAtOnce = 1;
  // Not overrides either: each video output is measured against its source;
  // the sound is normalised to this loudness (LUFS; 0 leaves it as it is).
  bool MeasureQuality = false;
  int LoudnessLufs = 0;
  bool operator==(const TOutputOverrideFields&) const = default;
};

// The overrides for the output records. Reads only the stored, validated
// texts; a text that still fails to convert keeps the profile's value.
TConversionOverrides ConversionOverridesOf(const TOutputOverrideFields& fields);

class TfrmOptions : public QDialog {
  Q_OBJECT
 public:
  TfrmOptions(TOutputOverrideFields& fields, TUserInteraction& interaction,
              QWidget* parent = nullptr);

  // The radio group's selected item, or -1.
  static int ItemIndex(const QButtonGroup* group);

 public slots:
  void FormShow();
  void btnOKClick();
  void chkVideoBitRateSameClick();
  void chkAudioBitRateSameClick();
  void chkResolutionSameClick();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  static QGroupBox* MakeRadioGroup(const QString& name, const QString& caption,
                                   const QStringList& items, int columns, QButtonGroup*& group);
  static QGroupBox* MakeBitRateGroup(const QString& name, const QString& caption, QLineEdit*& edit,
                                     QCheckBox*& sameBox, const QString& editName,
                                     const QString& boxName);
  QGroupBox* MakeResolutionGroup();
  QWidget* MakeGeneralPage();
  QWidget* MakeBatchPage();
  static void SetItemIndex(QButtonGroup* group, int index);
  // False after showing the message and moving the focus.
  bool Validate();
  bool Refuse(const QString& message, QWidget* focus);
  void Store();

  TOutputOverrideFields& fields_;
  TUserInteraction& interaction_;
  QButtonGroup* rdgAudioChannel_ = nullptr;
  QButtonGroup* rdgAudioSampleRate_ = nullptr;
  QButtonGroup* rdgVideoAspectRatio_ = nullptr;
  QButtonGroup* rdgVideoFrameRate_ = nullptr;
  QGroupBox* audioChannelBox_ = nullptr;
  QLineEdit* txtVideoBitRate_ = nullptr;
  QCheckBox* chkVideoBitRateSame_ = nullptr;
  QLineEdit* txtAudioBitRate_ = nullptr;
  QCheckBox* chkAudioBitRateSame_ = nullptr;
  QCheckBox* chkResolutionSame_ = nullptr;
  QLabel* lblResolutionWidth_ = nullptr;
  QComboBox* txtResolutionWidth_ = nullptr;
  QLabel* lblResolutionWidthPixels_ = nullptr;
  QLabel* lblResolutionHeight_ = nullptr;
  QComboBox* txtResolutionHeight_ = nullptr;
  QLabel* lblResolutionHeightPixels_ = nullptr;
  QSpinBox* spnConversions_ = nullptr;
  QCheckBox* chkMeasureQuality_ = nullptr;
  QCheckBox* chkLoudness_ = nullptr;
  QComboBox* cboLoudness_ = nullptr;
};
