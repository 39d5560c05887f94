/*
 * Turns a typed plan into calls on a TCustomFFmpeg job, and reads back which planned values an
 * option text sets. ApplyOutputPlan runs the defaults, then the option text, then one helper per
 * plan group. Each helper skips fields still at their unset marker, so later steps overwrite
 * earlier ones only where the plan holds a value. ReadOptionTextFacts folds the split lines
 * through ReadFact, so a later line overwrites an earlier one. The text parsers raise
 * FFMpegException with the option's message on text the libraries reject.
 */
#include "ConversionPlan.h"

#include <climits>
#include <cmath>
#include <utility>

#include "FFMpegException.h"
#include "OptionText.h"
#include "binding/AVUtilHlpr.h"
#include "platform/Convert.h"

namespace {
// This runs before the option text, so the text can override it. The flags are only ever raised to
// true here, so a false default leaves the job's value as it was.
void ApplyDefaults(TCustomFFmpeg& job, const TPlanDefaults& defaults) {
  job.OptPixFmt(defaults.PixelFormat);
  if (defaults.Passthrough) job.Audio.AudioPassThrough = true;
  if (defaults.AllTracks) job.Maps.AllTracks = true;
  if (defaults.MeasureQuality) job.Stats.MeasureQuality = true;
  if (defaults.Loudness) job.SetLoudnessTarget(*defaults.Loudness);
  job.OptCodec(AVMEDIA_TYPE_SUBTITLE, defaults.SubtitleCodec);
  if (!defaults.ToneMap.empty()) job.OptToneMap(defaults.ToneMap);
  if (!defaults.DynamicRange.empty()) job.OptDynamicRange(defaults.DynamicRange);
}

// Zero and the plan's -1 both skip the call, so a plan cannot set any of these options to 0.
void SetGenericIfPositive(TCustomFFmpeg& job, const char* name, int value) {
  if (value > 0) job.SetGenericOptionInt(name, value);
}

void ApplyContainer(TCustomFFmpeg& job, const TContainerPlan& container) {
  if (!container.Format.empty()) job.OptOutputFormat(container.Format);
  SetGenericIfPositive(job, "packetsize", container.PacketSize);
  SetGenericIfPositive(job, "muxrate", container.MuxRate);
  // Float seconds; both the -1 marker and 0 skip the setter.
  if (container.MuxMaxDelay > 0) job.SetMuxMaxDelay(container.MuxMaxDelay);
  if (container.MuxPreload > 0) job.SetMuxPreload(container.MuxPreload);
}

void ApplyAudio(TCustomFFmpeg& job, const TAudioPlan& audio) {
  job.OptCodec(AVMEDIA_TYPE_AUDIO, audio.Codec);
  if (audio.Disabled) job.Audio.AudioDisable = true;
  // Volume, channels and sample rate have no guard: the setters also receive -1 when these are
  // unset.
  job.SetAudioVolume(audio.Volume);
  job.OptAudioChannels(audio.Channels);
  job.OptAudioRate(audio.SampleRate);
  SetGenericIfPositive(job, "ab", audio.Bitrate);
  SetGenericIfPositive(job, "abt", audio.BitrateTolerance);
  if (audio.Language) job.Audio.AudioLanguage = *audio.Language;
  if (audio.SyncMethod) job.SetAudioSyncMethod(*audio.SyncMethod);
  job.OptCodecTag(AVMEDIA_TYPE_AUDIO, audio.Tag);
  if (audio.Loudness) job.SetLoudnessTarget(*audio.Loudness);
}

// The crop counts from the frame size set before it, as "croptop" after "s".
void ApplySides(TCustomFFmpeg& job, const TSideSizes& sides,
                void (TCustomFFmpeg::*set)(TSide, int)) {
  // The sides go in a fixed order: top, bottom, left, right. A size of 0 is applied, because only
  // negatives mean unset, unlike SetGenericIfPositive.
  const std::pair<TSide, int> each[] = {{TSide::Top, sides.Top},
                                        {TSide::Bottom, sides.Bottom},
                                        {TSide::Left, sides.Left},
                                        {TSide::Right, sides.Right}};
  for (const auto& [side, size] : each)
    if (size >= 0) (job.*set)(side, size);
}

void ApplyPicture(TCustomFFmpeg& job, const TVideoPlan& video) {
  job.OptCodec(AVMEDIA_TYPE_VIDEO, video.Codec);
  if (video.Disabled) job.Video.VideoDisable = true;
  // {0, 0} is the unset marker. A half-set rational such as {0, 1} still reaches the setter.
  if (video.Rate.num != 0 || video.Rate.den != 0) job.SetFrameRate(video.Rate);
  // Either dimension being nonzero applies both: Width 640 with Height 0 calls SetFrameSize(640,
  // 0).
  if (video.Width != 0 || video.Height != 0) job.SetFrameSize(video.Width, video.Height);
  // The {0, 1} that AspectOfText returns for rejected text counts as set, so SetFrameAspect
  // receives it.
  if (video.Aspect.num != 0 || video.Aspect.den != 0) job.SetFrameAspect(video.Aspect);
  // Crop runs after the frame size and before the pads, and both run before the pad colour.
  ApplySides(job, video.Crop, &TCustomFFmpeg::OptCrop);
  ApplySides(job, video.Pads, &TCustomFFmpeg::OptPad);
  if (video.PadColor) job.OptPadColor(*video.PadColor);
}

void ApplyVideoRate(TCustomFFmpeg& job, const TVideoPlan& video) {
  SetGenericIfPositive(job, "gop", video.GopSize);
  SetGenericIfPositive(job, "vb", video.Bitrate);
  SetGenericIfPositive(job, "maxrate", video.MaxRate);
  SetGenericIfPositive(job, "minrate", video.MinRate);
  SetGenericIfPositive(job, "bt", video.BitrateTolerance);
  SetGenericIfPositive(job, "bufsize", video.BufferSize);
  if (video.SyncMethod) job.SetVideoSyncMethod(*video.SyncMethod);
  job.OptCodecTag(AVMEDIA_TYPE_VIDEO, video.Tag);
  job.OptVideoFilters(video.Filters);
}

void ApplySubtitleAndTiming(TCustomFFmpeg& job, const TSubtitlePlan& subtitle,
                            const TTimingPlan& timing) {
  if (subtitle.Disabled) job.Subtitle.SubtitleDisable = true;
  if (subtitle.Language) job.Subtitle.SubtitleLanguage = *subtitle.Language;
  if (timing.CopyTimestamps) job.Timing.CopyTimestamps = *timing.CopyTimestamps;
  job.SetDurationMs(timing.DurationMs);
  if (timing.RecordingTime) job.Timing.RecTimestamp = *timing.RecordingTime;
}

// The plan's texts over the source's tags.
void ApplyMetadata(TCustomFFmpeg& job, const TMetadataPlan& metadata) {
  // Tags are copied for every output plan, whether or not any text below is set.
  job.Mux.CopyTags = true;
  job.SetYear(metadata.Year);
  job.SetTrack(metadata.Track);
  const std::pair<void (TCustomFFmpeg::*)(const std::string&), const std::string*> texts[] = {
      {&TCustomFFmpeg::SetTitle, &metadata.Title},
      {&TCustomFFmpeg::SetAuthor, &metadata.Author},
      {&TCustomFFmpeg::SetCopyright, &metadata.Copyright},
      {&TCustomFFmpeg::SetComment, &metadata.Comment},
      {&TCustomFFmpeg::SetAlbum, &metadata.Album},
      {&TCustomFFmpeg::SetGenre, &metadata.Genre}};
  // Empty texts are skipped, while Year and Track above are passed even at -1.
  for (const auto& [setter, text] : texts)
    if (!text->empty()) (job.*setter)(*text);
}

// Any character other than 't', 'b' or 'l' maps to Right. SideFact checks the full side name
// first, so only 'r' gets here that way.
int& SideOf(TSideSizes& sides, char side) {
  switch (side) {
    case 't':
      return sides.Top;
    case 'b':
      return sides.Bottom;
    case 'l':
      return sides.Left;
    default:
      return sides.Right;
  }
}

// "croptop" .. "padright": the side's field, or null for another name.
int* SideFact(TOptionTextFacts& facts, const std::string& name) {
  // For "padleft", "crop" fails the prefix test, "pad" matches, the rest is "left", and the result
  // is &facts.Pads.Left. A bare "crop" leaves an empty rest and yields null.
  for (const auto& [prefix, sides] : {std::pair{"crop", &facts.Crop}, {"pad", &facts.Pads}}) {
    const std::string start = prefix;
    if (name.rfind(start, 0) != 0) continue;
    const std::string side = name.substr(start.size());
    if (side == "top" || side == "bottom" || side == "left" || side == "right")
      return &SideOf(*sides, side[0]);
  }
  return nullptr;
}

void ReadFact(TOptionTextFacts& facts, const TOptionLine& line) {
  const std::string& name = line.Name;
  const std::string& value = line.Value;
  // For "croptop" with value "abc", StrToIntDef gives -1, so an earlier size stays.
  if (int* side = SideFact(facts, name)) {
    // A negative size leaves the side alone, as the handler does.
    if (const int size = StrToIntDef(value, -1); size >= 0) *side = size;
  } else if (name == "vcodec" || name == "acodec") {
    // An empty codec line keeps whatever an earlier line set.
    if (!value.empty()) (name[0] == 'v' ? facts.VideoCodec : facts.AudioCodec) = value;
  } else if (name == "ac" || name == "ar") {
    (name == "ac" ? facts.Channels : facts.SampleRate) = StrToIntDef(value, -1);
  } else if (name == "ab") {
    // This stays true once any line had a value; a later empty "ab" does not clear it.
    facts.AudioBitrate = facts.AudioBitrate || !value.empty();
  } else if (name == "r") {
    // Like "ab": sticky once a line had a value.
    facts.FrameRate = facts.FrameRate || !value.empty();
  } else if (name == "vsync") {
    // "vsync" counts even with an empty value.
    facts.SyncMethod = true;
  } else if (name == "vfilters" && !value.empty()) {
    // The last non-empty chain decides; this is set to the negation of ResizingFilterCheck.
    facts.ResizingChain = !TCustomFFmpeg::ResizingFilterCheck(value);
  }
}
}  // namespace

// The rate starts as {0, 0}, the plan's unset marker, and is returned only when parsing succeeds.
AVRational FrameRateOfText(const std::string& text) {
  AVRational rate{0, 0};
  if (AVUtilApi.av_parse_video_rate(&rate, text.c_str()) < 0)
    throw FFMpegException("Incorrect frame rate");
  return rate;
}

void FrameSizeOfText(const std::string& text, int& width, int& height) {
  if (AVUtilApi.av_parse_video_size(&width, &height, text.c_str()) < 0)
    throw FFMpegException("Incorrect frame size");
}

// "W:H" in whole numbers, or a real number in the user's notation; one the
// job refuses (zero, a zero height) stays one it refuses.
AVRational AspectOfText(const std::string& text) {
  // "16:9" gives {16, 9}. "16:0", "0:9" and "x:9" all give {0, 1}, because StrToIntDef turns
  // unreadable parts into 0.
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    const AVRational ratio{StrToIntDef(text.substr(0, colon), 0),
                           StrToIntDef(text.substr(colon + 1), 0)};
    return ratio.num != 0 && ratio.den > 0 ? ratio : AVRational{0, 1};
  }
  // Text without a colon is read as a real number. The finiteness test runs on the float cast, so
  // doubles beyond float range also give {0, 1}.
  const double ratio = StrToFloatDef(text, 0);
  if (ratio == 0 || !std::isfinite(static_cast<float>(ratio))) return {0, 1};
  return AVUtilApi.av_d2q(ratio, INT_MAX);
}

void ApplyInputPlan(TCustomFFmpeg& job, const TPlannedInput& plan) {
  // The option text goes first, so the format, seek time and program id stand over it. The last
  // two are passed even at -1.
  job.ApplyOptionText(plan.OptionText);
  if (!plan.Format.empty()) job.OptInputFormat(plan.Format);
  job.SetSeekTimeUs(plan.StartUs);
  job.SetProgramId(plan.ProgramId);
}

void ApplyOutputPlan(TCustomFFmpeg& job, const TPlannedOutput& plan) {
  ApplyDefaults(job, plan.Defaults);
  job.ApplyOptionText(plan.OptionText);
  ApplyContainer(job, plan.Container);
  ApplyAudio(job, plan.Audio);
  ApplyPicture(job, plan.Video);
  ApplyVideoRate(job, plan.Video);
  ApplySubtitleAndTiming(job, plan.Subtitle, plan.Timing);
  ApplyMetadata(job, plan.Metadata);
  // This runs after ApplyDefaults, so an explicit false here clears a default's true.
  if (plan.MeasureQuality) job.Stats.MeasureQuality = *plan.MeasureQuality;
  // The target preset comes last, after every other setting.
  if (!plan.Target.Type.empty())
    job.ApplyTarget(plan.Target.Type, plan.Target.Norm, plan.Target.Fallback);
}

TOptionTextFacts ReadOptionTextFacts(const std::string& text) {
  TOptionTextFacts facts;
  // Each line goes through ReadFact in order, so a later line naming the same option replaces an
  // earlier one.
  for (const TOptionLine& line : SplitOptionText(text)) ReadFact(facts, line);
  return facts;
}
