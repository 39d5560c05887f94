/*
 * Builds the Output Options dialog over a TOutputOverrideFields held by reference, and turns those
 * fields into conversion overrides. Each show copies the fields into the controls. OK validates,
 * stores every control back and accepts, while Cancel leaves the fields as they were. Radio groups
 * report their checked id, where id 0 is the "Default" button in every group built here, and
 * ChoiceOf maps the other ids onto the choice lists. The two thread helpers share the machine's
 * cores out between conversions running side by side.
 */
#include "OptionsDialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>
#include <climits>

#include "UserInteraction.h"
#include "platform/Convert.h"

namespace {
// Text that does not parse counts as 0 and so is not positive.
bool IsPositive(const QString& text) {
  return StrToIntDef(text.toStdString(), 0) > 0;
}

// Any std::exception from StrToInt marks the text as not an integer.
bool IsInteger(const QString& text) {
  try {
    StrToInt(text.toStdString());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Bit rates go on in bits per second: larger values could not be stored.
int KbpsOf(const QString& text) {
  const int kbps = StrToIntDef(text.toStdString(), -1);
  return std::min(kbps, INT_MAX / 1000);
}

// Id 0 is the "Default" button, so id i picks choices[i - 1]; 0, -1 (nothing checked) or an id
// past the list gives none.
template <typename T>
T ChoiceOf(const std::vector<T>& choices, int index, T none) {
  if (index < 1 || index > static_cast<int>(choices.size())) return none;
  return choices[index - 1];
}
}  // namespace

// At least one, whatever Qt reports.
int MostConversionsAtOnce() {
  return std::max(1, QThread::idealThreadCount());
}

// A single conversion gets 0. Otherwise the cores are shared out, rounding down and never below 1:
// 8 cores and 3 conversions give 2 each, and 8 conversions on 4 cores give 1.
int CodecThreadsPerConversion(int conversions) {
  return conversions <= 1 ? 0 : std::max(1, MostConversionsAtOnce() / conversions);
}

TConversionOverrides ConversionOverridesOf(const TOutputOverrideFields& fields) {
  TConversionOverrides overrides;
  // Ids 1 and 2 are the Mono and Stereo buttons and equal the channel counts; Default (0) leaves
  // the channels unset.
  if (fields.AudioChannelIndex == 1 || fields.AudioChannelIndex == 2)
    overrides.AudioChannels = fields.AudioChannelIndex;
  overrides.AudioSampleRate = ChoiceOf(SampleRateChoices(), fields.SampleRateIndex, -1);
  overrides.VideoAspect = ChoiceOf(AspectRatioChoices(), fields.AspectRatioIndex, std::string());
  overrides.FrameRate = ChoiceOf(FrameRateChoices(), fields.FrameRateIndex, std::string());
  // A bit rate applies only with its Default Value box cleared; text that does not parse reaches
  // the overrides as -1.
  if (!fields.VideoBitRateDefault) overrides.VideoBitrateKbps = KbpsOf(fields.VideoBitRateText);
  if (!fields.AudioBitRateDefault) overrides.AudioBitrateKbps = KbpsOf(fields.AudioBitRateText);
  // A size is taken only when both numbers parse; otherwise it stays unset even with Default Value
  // cleared.
  if (!fields.ResolutionDefault && IsInteger(fields.ResolutionWidth) &&
      IsInteger(fields.ResolutionHeight)) {
    overrides.FrameWidth = StrToInt(fields.ResolutionWidth.toStdString());
    overrides.FrameHeight = StrToInt(fields.ResolutionHeight.toStdString());
  }
  overrides.MeasureQuality = fields.MeasureQuality;
  // 0 LUFS stands for loudness normalisation off.
  if (fields.LoudnessLufs != 0) overrides.Loudness = fields.LoudnessLufs;
  return overrides;
}

// fields_ is a reference: the fields must outlive the dialog, and only Store, reached through
// btnOKClick, writes to them.
TfrmOptions::TfrmOptions(TOutputOverrideFields& fields, TUserInteraction& interaction,
                         QWidget* parent)
    : QDialog(parent), fields_(fields), interaction_(interaction) {
  setObjectName("frmOptions");
  setWindowTitle("Output Options");
  // A fixed-size dialog: nothing to maximise or minimise. The desktop's
  // font stands.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setModal(true);

  auto* pages = new QTabWidget(this);
  pages->setObjectName("PageControl1");
  pages->addTab(MakeGeneralPage(), "General");
  pages->addTab(MakeBatchPage(), "Batch");

  auto* btnOK = new QPushButton("&OK", this);
  btnOK->setObjectName("btnOK");
  btnOK->setDefault(true);
  auto* btnCancel = new QPushButton("&Cancel", this);
  btnCancel->setObjectName("btnCancel");
  connect(btnOK, &QPushButton::clicked, this, &TfrmOptions::btnOKClick);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->addWidget(pages);
  layout->addLayout(buttons);
  // Fixed, at least the classic size, and never smaller than the groups need
  // with the fonts and scale at hand.
  setFixedSize(layout->totalSizeHint().expandedTo(QSize(563, 469)));
}

QWidget* TfrmOptions::MakeGeneralPage() {
  auto* page = new QWidget;
  page->setObjectName("TabSheet1");
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->setSpacing(4);
  // The group box is kept so that FormShow can enable it; MakeRadioGroup sets rdgAudioChannel_
  // through its reference parameter.
  audioChannelBox_ = MakeRadioGroup("rdgAudioChannel", " Audio Channel ",
                                    {"Default", "Mono", "Stereo"}, 3, rdgAudioChannel_);
  layout->addWidget(audioChannelBox_);
  layout->addWidget(MakeRadioGroup(
      "rdgAudioSampleRate", " Audio Sample Rate ",
      {"Default", "8000Hz", "11025Hz", "22050Hz", "44100Hz", "48000Hz"}, 6, rdgAudioSampleRate_));
  layout->addWidget(MakeRadioGroup("rdgVideoAspectRatio", " Video Aspect Ratio ",
                                   {"Default", "4:3", "16:9", "37:20", "47:20"}, 6,
                                   rdgVideoAspectRatio_));
  layout->addWidget(MakeRadioGroup("rdgVideoFrameRate", " Video Frame Rate (Frames Per Second) ",
                                   {"Default", "10", "15", "25", "30"}, 6, rdgVideoFrameRate_));
  auto* bitRates = new QHBoxLayout;
  bitRates->addWidget(MakeBitRateGroup("grpVideoBitRate", " Video Bit Rate ", txtVideoBitRate_,
                                       chkVideoBitRateSame_, "txtVideoBitRate",
                                       "chkVideoBitRateSame"));
  bitRates->addWidget(MakeBitRateGroup("grpAudioBitRate", " Audio Bit Rate ", txtAudioBitRate_,
                                       chkAudioBitRateSame_, "txtAudioBitRate",
                                       "chkAudioBitRateSame"));
  layout->addLayout(bitRates);
  layout->addWidget(MakeResolutionGroup());
  layout->addStretch();
  // These are connected only after the groups are built, since MakeBitRateGroup and
  // MakeResolutionGroup create the boxes.
  connect(chkVideoBitRateSame_, &QCheckBox::toggled, this, &TfrmOptions::chkVideoBitRateSameClick);
  connect(chkAudioBitRateSame_, &QCheckBox::toggled, this, &TfrmOptions::chkAudioBitRateSameClick);
  connect(chkResolutionSame_, &QCheckBox::toggled, this, &TfrmOptions::chkResolutionSameClick);
  return page;
}

QWidget* TfrmOptions::MakeBatchPage() {
  auto* page = new QWidget;
  page->setObjectName("TabSheet2");
  spnConversions_ = new QSpinBox;
  spnConversions_->setObjectName("spnConversions");
  // The largest allowed value is MostConversionsAtOnce, so at most one conversion per core.
  spnConversions_->setRange(1, MostConversionsAtOnce());
  auto* label = new QLabel("Conversions at &once:");
  label->setBuddy(spnConversions_);
  auto* note = new QLabel(
      "Files converted side by side share the processor cores: each conversion gets its share "
      "of them. One at a time gives each file every core.");
  note->setWordWrap(true);
  auto* row = new QHBoxLayout;
  row->addWidget(label);
  row->addWidget(spnConversions_);
  row->addStretch();
  chkMeasureQuality_ = new QCheckBox("Measure the &quality of each video output (SSIM, PSNR)");
  chkMeasureQuality_->setObjectName("chkMeasureQuality");
  chkMeasureQuality_->setToolTip(
      "After each video file is converted, compare it with its source: a Done row shows how "
      "close it came and marks a poor one. It takes about a third of the conversion's time again.");
  chkLoudness_ = new QCheckBox("Normalise &loudness to");
  chkLoudness_->setObjectName("chkLoudness");
  chkLoudness_->setToolTip(
      "Measure the sound of each file first, then bring it to the same loudness: -16 LUFS suits "
      "listening on phones and computers, -23 LUFS is the broadcast level (EBU R128).");
  cboLoudness_ = new QComboBox;
  cboLoudness_->setObjectName("cboLoudness");
  // Each item keeps its LUFS value as data, and Store and FormShow use that value rather than the
  // text.
  for (const int lufs : LoudnessChoices())
    cboLoudness_->addItem(QString("%1 LUFS").arg(lufs), lufs);
  // The list can only be used while the box is checked.
  connect(chkLoudness_, &QCheckBox::toggled, cboLoudness_, &QWidget::setEnabled);
  auto* loudnessRow = new QHBoxLayout;
  loudnessRow->addWidget(chkLoudness_);
  loudnessRow->addWidget(cboLoudness_);
  loudnessRow->addStretch();
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->addLayout(row);
  layout->addWidget(note);
  layout->addSpacing(8);
  layout->addWidget(chkMeasureQuality_);
  layout->addLayout(loudnessRow);
  layout->addStretch();
  return page;
}

// Button ids are the item positions, and buttons fill the grid row by row: item i goes to row i /
// columns, column i % columns, so item 4 with 3 columns lands at (1, 1). The first item starts
// checked, and the caller's pointer is set to the new group.
QGroupBox* TfrmOptions::MakeRadioGroup(const QString& name, const QString& caption,
                                       const QStringList& items, int columns,
                                       QButtonGroup*& group) {
  auto* box = new QGroupBox(caption);
  box->setObjectName(name);
  group = new QButtonGroup(box);
  group->setObjectName(name);
  auto* grid = new QGridLayout(box);
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i]);
    button->setObjectName(QString("%1_%2").arg(name).arg(i));
    group->addButton(button, i);
    grid->addWidget(button, i / columns, i % columns);
  }
  group->button(0)->setChecked(true);
  return box;
}

QGroupBox* TfrmOptions::MakeBitRateGroup(const QString& name, const QString& caption,
                                         QLineEdit*& edit, QCheckBox*& sameBox,
                                         const QString& editName, const QString& boxName) {
  auto* box = new QGroupBox(caption);
  box->setObjectName(name);
  // The edit starts disabled with its Default Value box checked; clearing the box enables it.
  edit = new QLineEdit;
  edit->setObjectName(editName);
  edit->setToolTip("Kilobits per second");
  edit->setEnabled(false);
  edit->setMaximumWidth(80);
  sameBox = new QCheckBox("Default Value");
  sameBox->setObjectName(boxName);
  sameBox->setChecked(true);
  auto* layout = new QHBoxLayout(box);
  layout->addWidget(edit);
  layout->addWidget(new QLabel("kbps"));
  layout->addWidget(sameBox);
  return box;
}

QGroupBox* TfrmOptions::MakeResolutionGroup() {
  auto* box = new QGroupBox(" Video Resolution ");
  box->setObjectName("grpResolution");
  chkResolutionSame_ = new QCheckBox("Default Value");
  chkResolutionSame_->setObjectName("chkResolutionSame");
  chkResolutionSame_->setChecked(true);
  auto makeLabel = [](const QString& text, const QString& name) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setEnabled(false);
    return label;
  };
  // The lists are editable and have no current item, so the typed text counts, and it stays empty
  // until FormShow sets it.
  auto makeList = [](const QStringList& items, const QString& name) {
    auto* list = new QComboBox;
    list->setObjectName(name);
    list->setEditable(true);
    list->addItems(items);
    list->setCurrentIndex(-1);
    list->setEnabled(false);
    return list;
  };
  lblResolutionWidth_ = makeLabel("Width:", "lblResolutionWidth");
  txtResolutionWidth_ =
      makeList({"128", "176", "320", "480", "640", "720", "1280", "1920"}, "txtResolutionWidth");
  lblResolutionWidthPixels_ = makeLabel("Pixels", "lblResolutionWidthPixels");
  lblResolutionHeight_ = makeLabel("Height:", "lblResolutionHeight");
  // "406" after "480" is how the list has always read.
  txtResolutionHeight_ =
      makeList({"96", "144", "240", "320", "480", "406", "720", "1080"}, "txtResolutionHeight");
  lblResolutionHeightPixels_ = makeLabel("Pixels", "lblResolutionHeightPixels");
  auto* layout = new QHBoxLayout(box);
  for (QWidget* control :
       {static_cast<QWidget*>(chkResolutionSame_), static_cast<QWidget*>(lblResolutionWidth_),
        static_cast<QWidget*>(txtResolutionWidth_),
        static_cast<QWidget*>(lblResolutionWidthPixels_),
        static_cast<QWidget*>(lblResolutionHeight_), static_cast<QWidget*>(txtResolutionHeight_),
        static_cast<QWidget*>(lblResolutionHeightPixels_)})
    layout->addWidget(control);
  // After the first insert the indices shift, so the second 12 px gap goes before the height
  // label: the row splits into the box, the width part and the height part.
  layout->insertSpacing(1, 12);
  layout->insertSpacing(5, 12);
  layout->addStretch();
  return box;
}

// Gives -1 when no button is checked.
int TfrmOptions::ItemIndex(const QButtonGroup* group) {
  return group->checkedId();
}

void TfrmOptions::SetItemIndex(QButtonGroup* group, int index) {
  // An id with no button, such as a stored index out of range, leaves the current choice checked.
  if (QAbstractButton* button = group->button(index)) button->setChecked(true);
}

// The fields are loaded before every show, so reopening after Cancel shows the stored values
// again.
void TfrmOptions::showEvent(QShowEvent* event) {
  FormShow();
  QDialog::showEvent(event);
}

void TfrmOptions::FormShow() {
  SetItemIndex(rdgAudioChannel_, fields_.AudioChannelIndex);
  SetItemIndex(rdgAudioSampleRate_, fields_.SampleRateIndex);
  SetItemIndex(rdgVideoAspectRatio_, fields_.AspectRatioIndex);
  SetItemIndex(rdgVideoFrameRate_, fields_.FrameRateIndex);
  txtVideoBitRate_->setText(fields_.VideoBitRateText);
  txtAudioBitRate_->setText(fields_.AudioBitRateText);
  chkVideoBitRateSame_->setChecked(fields_.VideoBitRateDefault);
  chkAudioBitRateSame_->setChecked(fields_.AudioBitRateDefault);
  txtResolutionWidth_->setEditText(fields_.ResolutionWidth);
  txtResolutionHeight_->setEditText(fields_.ResolutionHeight);
  chkResolutionSame_->setChecked(fields_.ResolutionDefault);
  chkResolutionSame_->setEnabled(true);
  spnConversions_->setValue(fields_.ConversionsAtOnce);
  chkMeasureQuality_->setChecked(fields_.MeasureQuality);
  chkLoudness_->setChecked(fields_.LoudnessLufs != 0);
  cboLoudness_->setEnabled(fields_.LoudnessLufs != 0);
  // A LUFS value not in the list, for which findData gives -1, selects the first item.
  cboLoudness_->setCurrentIndex(std::max(0, cboLoudness_->findData(fields_.LoudnessLufs)));
  audioChannelBox_->setEnabled(true);
  // Setting a box to the state it already has raises no toggle.
  chkVideoBitRateSameClick();
  chkAudioBitRateSameClick();
  chkResolutionSameClick();
}

void TfrmOptions::chkVideoBitRateSameClick() {
  // The bit rate can only be typed while its Default Value box is cleared.
  txtVideoBitRate_->setEnabled(!chkVideoBitRateSame_->isChecked());
}

void TfrmOptions::chkAudioBitRateSameClick() {
  txtAudioBitRate_->setEnabled(!chkAudioBitRateSame_->isChecked());
}

void TfrmOptions::chkResolutionSameClick() {
  // The labels follow the lists, so the whole size row reads as off.
  const bool enabled = !chkResolutionSame_->isChecked();
  for (QWidget* control :
       {static_cast<QWidget*>(lblResolutionWidth_), static_cast<QWidget*>(txtResolutionWidth_),
        static_cast<QWidget*>(lblResolutionWidthPixels_),
        static_cast<QWidget*>(lblResolutionHeight_), static_cast<QWidget*>(txtResolutionHeight_),
        static_cast<QWidget*>(lblResolutionHeightPixels_)})
    control->setEnabled(enabled);
}

// Returns false so that Validate can return it directly; focus goes to the control that needs
// correcting.
bool TfrmOptions::Refuse(const QString& message, QWidget* focus) {
  interaction_.ShowInformation(this, message);
  focus->setFocus();
  return false;
}

// Only values whose Default Value box is cleared are checked. All integer checks come before any
// positivity check, and the first failure ends it. For a size of "640" by "0", the positivity
// message moves focus to the height list.
bool TfrmOptions::Validate() {
  const bool ownSize = !chkResolutionSame_->isChecked();
  const bool ownVideoRate = !chkVideoBitRateSame_->isChecked();
  const bool ownAudioRate = !chkAudioBitRateSame_->isChecked();
  const QString width = txtResolutionWidth_->currentText();
  const QString height = txtResolutionHeight_->currentText();
  if (ownSize && !(IsInteger(width) && IsInteger(height)))
    return Refuse("The width and height of the video must be integers", chkResolutionSame_);
  if (ownVideoRate && !IsInteger(txtVideoBitRate_->text()))
    return Refuse("The video bit rate must be an integer value", txtVideoBitRate_);
  if (ownAudioRate && !IsInteger(txtAudioBitRate_->text()))
    return Refuse("The audio bit rate must be an integer value", txtAudioBitRate_);
  // Zero and negative values would be dropped on the way to the encoder.
  if (ownSize && !(IsPositive(width) && IsPositive(height)))
    return Refuse("The width and height of the video must be greater than 0",
                  IsPositive(width) ? txtResolutionHeight_ : txtResolutionWidth_);
  if (ownVideoRate && !IsPositive(txtVideoBitRate_->text()))
    return Refuse("The video bit rate must be greater than 0", txtVideoBitRate_);
  if (ownAudioRate && !IsPositive(txtAudioBitRate_->text()))
    return Refuse("The audio bit rate must be greater than 0", txtAudioBitRate_);
  return true;
}

// Copies every control back, whether or not its value is used; loudness is stored as 0 when its
// box is cleared.
void TfrmOptions::Store() {
  fields_.AudioChannelIndex = ItemIndex(rdgAudioChannel_);
  fields_.SampleRateIndex = ItemIndex(rdgAudioSampleRate_);
  fields_.AspectRatioIndex = ItemIndex(rdgVideoAspectRatio_);
  fields_.FrameRateIndex = ItemIndex(rdgVideoFrameRate_);
  fields_.VideoBitRateText = txtVideoBitRate_->text();
  fields_.AudioBitRateText = txtAudioBitRate_->text();
  fields_.VideoBitRateDefault = chkVideoBitRateSame_->isChecked();
  fields_.AudioBitRateDefault = chkAudioBitRateSame_->isChecked();
  fields_.ResolutionWidth = txtResolutionWidth_->currentText();
  fields_.ResolutionHeight = txtResolutionHeight_->currentText();
  fields_.ResolutionDefault = chkResolutionSame_->isChecked();
  fields_.ConversionsAtOnce = spnConversions_->value();
  fields_.MeasureQuality = chkMeasureQuality_->isChecked();
  fields_.LoudnessLufs = chkLoudness_->isChecked() ? cboLoudness_->currentData().toInt() : 0;
}

// An invalid entry keeps the dialog open and stores nothing.
void TfrmOptions::btnOKClick() {
  if (!Validate()) return;
  Store();
  accept();
}
