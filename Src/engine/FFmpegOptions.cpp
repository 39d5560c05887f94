// The option state's defaults, the option dispatcher with its vocabulary,
// and the application of option text (split as OptionText.h says).
#include <string_view>
#include <unordered_map>

#include "FFMpegException.h"
#include "FFmpeg.h"
#include "OptionText.h"
#include "platform/Convert.h"
#include "platform/Format.h"

namespace {
using TJob = TCustomFFmpeg&;
using TText = const std::string&;
// Converts the value as the option needs it and runs its handler.
using TOptionAction = void (*)(TJob job, TText name, TText value);

// Pairs an option name with its action; the Vocabulary table is a list of these, and
// VocabularyIndex turns it into a hash map so that SetOption can look a name up without scanning
// the table.
struct TOptionEntry {
  const char* Name;
  TOptionAction Action;
};

// Shared action for options that are accepted but have no effect on the job: the value is dropped
// and only IgnoreOption's log line is left, so for example "y" with any value leaves every option
// group as it was.
void Ignore(TJob job, TText name, TText /*value*/) {
  job.IgnoreOption(name);
}

// Every name the dispatcher knows. Names are matched exactly, letter case
// included; the value conversion (integer, 64-bit integer, real, text or
// none) is part of each action.
const TOptionEntry Vocabulary[] = {
    // Files, time, metadata and muxing.
    {"f", [](TJob job, TText, TText v) { job.OptFormat(v); }},
    {"map", [](TJob job, TText, TText v) { job.OptMap(v); }},
    {"map_meta_data", [](TJob job, TText, TText v) { job.OptMetaDataMap(v); }},
    {"copytags", [](TJob job, TText, TText) { job.Mux.CopyTags = true; }},
    {"tracks", [](TJob job, TText, TText v) { job.OptTracks(v); }},
    {"measure", [](TJob job, TText, TText v) { job.OptMeasure(v); }},
    {"loudness", [](TJob job, TText, TText v) { job.OptLoudness(v); }},
    {"t", [](TJob job, TText n, TText v) { job.OptTime(n, v); }},
    {"fs", [](TJob job, TText, TText v) { job.Timing.FileSizeLimit = StrToInt64(v); }},
    {"ss", [](TJob job, TText n, TText v) { job.OptTime(n, v); }},
    {"itsoffset", [](TJob job, TText n, TText v) { job.OptTime(n, v); }},
    {"itsscale", [](TJob job, TText, TText v) { job.OptInputTsScale(v); }},
    {"timestamp", [](TJob job, TText n, TText v) { job.OptTime(n, v); }},
    {"title", [](TJob job, TText, TText v) { job.SetTitle(v); }},
    {"author", [](TJob job, TText, TText v) { job.SetAuthor(v); }},
    {"copyright", [](TJob job, TText, TText v) { job.SetCopyright(v); }},
    {"comment", [](TJob job, TText, TText v) { job.SetComment(v); }},
    {"genre", [](TJob job, TText, TText v) { job.SetGenre(v); }},
    {"album", [](TJob job, TText, TText v) { job.SetAlbum(v); }},
    {"target", [](TJob job, TText, TText v) { job.OptTarget(v); }},
    {"programid", [](TJob job, TText, TText v) { job.Input.ProgramId = StrToInt(v); }},
    {"loop_input", [](TJob job, TText, TText) { job.Input.LoopInput = true; }},
    {"loop_output", [](TJob job, TText, TText v) { job.Mux.LoopOutput = StrToInt(v); }},
    {"re", [](TJob job, TText, TText) { job.Input.RateEmulation = true; }},
    {"copyts", [](TJob job, TText, TText) { job.Timing.CopyTimestamps = true; }},
    {"shortest", [](TJob job, TText, TText) { job.Timing.Shortest = true; }},
    {"dts_delta_threshold",
     [](TJob job, TText, TText v) {
       // StrToFloat's result is narrowed to float, as it is for muxdelay, muxpreload, aq and
       // adrift_threshold, so the stored threshold is the nearest single-precision value to the
       // text, e.g. "0.1" is kept as the float nearest to 0.1.
       job.Timing.DtsDeltaThreshold = static_cast<float>(StrToFloat(v));
     }},
    {"muxdelay",
     [](TJob job, TText, TText v) { job.Mux.MuxMaxDelay = static_cast<float>(StrToFloat(v)); }},
    {"muxpreload",
     [](TJob job, TText, TText v) { job.Mux.MuxPreload = static_cast<float>(StrToFloat(v)); }},
    {"isync", [](TJob job, TText, TText) { job.Timing.InputSync = true; }},
    // Diagnostics.
    {"v", [](TJob job, TText, TText v) { job.OptVerbosity(StrToInt(v)); }},
    {"dump", [](TJob job, TText, TText) { job.Diagnostics.PacketDump = true; }},
    {"hex", [](TJob job, TText, TText) { job.Diagnostics.HexDump = true; }},
    {"xerror", [](TJob job, TText, TText) { job.Diagnostics.ExitOnError = true; }},
    {"psnr", [](TJob job, TText, TText) { job.Stats.DoPsnr = true; }},
    {"vstats", [](TJob job, TText, TText) { job.OptVstats(); }},
    {"vstats_file", [](TJob job, TText, TText v) { job.OptVstatsFile(v); }},
    {"qphist", [](TJob job, TText, TText) { job.Stats.QpHistogram = true; }},
    // Video.
    {"b", [](TJob job, TText n, TText v) { job.OptBitRate(n, v); }},
    {"vb", [](TJob job, TText n, TText v) { job.OptBitRate(n, v); }},
    {"vframes",
     [](TJob job, TText, TText v) { job.Timing.MaxFrames[AVMEDIA_TYPE_VIDEO] = StrToInt(v); }},
    {"r", [](TJob job, TText, TText v) { job.OptFrameRate(v); }},
    {"s", [](TJob job, TText, TText v) { job.OptFrameSize(v); }},
    {"aspect", [](TJob job, TText, TText v) { job.OptAspect(v); }},
    {"pix_fmt", [](TJob job, TText, TText v) { job.OptPixFmt(v); }},
    {"croptop", [](TJob job, TText, TText v) { job.OptCrop(TSide::Top, StrToInt(v)); }},
    {"cropbottom", [](TJob job, TText, TText v) { job.OptCrop(TSide::Bottom, StrToInt(v)); }},
    {"cropleft", [](TJob job, TText, TText v) { job.OptCrop(TSide::Left, StrToInt(v)); }},
    {"cropright", [](TJob job, TText, TText v) { job.OptCrop(TSide::Right, StrToInt(v)); }},
    {"padtop", [](TJob job, TText, TText v) { job.OptPad(TSide::Top, StrToInt(v)); }},
    {"padbottom", [](TJob job, TText, TText v) { job.OptPad(TSide::Bottom, StrToInt(v)); }},
    {"padleft", [](TJob job, TText, TText v) { job.OptPad(TSide::Left, StrToInt(v)); }},
    {"padright", [](TJob job, TText, TText v) { job.OptPad(TSide::Right, StrToInt(v)); }},
    {"padcolor", [](TJob job, TText, TText v) { job.OptPadColor(StrToInt(v)); }},
    {"intra", [](TJob job, TText, TText) { job.Video.IntraOnly = true; }},
    {"vn", [](TJob job, TText, TText) { job.Video.VideoDisable = true; }},
    {"vdt", [](TJob job, TText, TText v) { job.Video.VideoDiscard = StrToInt(v); }},
    {"qscale", [](TJob job, TText, TText v) { job.OptQScale(StrToFloat(v)); }},
    {"rc_override", [](TJob job, TText, TText v) { job.OptRcOverride(v); }},
    {"vcodec", [](TJob job, TText, TText v) { job.OptCodec(AVMEDIA_TYPE_VIDEO, v); }},
    {"me_threshold", [](TJob job, TText, TText v) { job.Video.MeThreshold = StrToInt(v); }},
    {"sameq", [](TJob job, TText, TText) { job.Video.SameQuality = true; }},
    {"pass", [](TJob job, TText, TText v) { job.OptPass(StrToInt(v)); }},
    {"passlogfile", [](TJob job, TText, TText v) { job.Stats.PassLogFileName = v; }},
    {"deinterlace", [](TJob job, TText, TText) { job.Video.Deinterlace = true; }},
    {"vhook", [](TJob job, TText, TText v) { job.OptVideoHook(v); }},
    {"vfilters", [](TJob job, TText, TText v) { job.OptVideoFilters(v); }},
    {"tonemap", [](TJob job, TText, TText v) { job.OptToneMap(v); }},
    {"hdr", [](TJob job, TText, TText v) { job.OptDynamicRange(v); }},
    {"intra_matrix", [](TJob job, TText, TText v) { job.OptMatrix(true, v); }},
    {"inter_matrix", [](TJob job, TText, TText v) { job.OptMatrix(false, v); }},
    {"top", [](TJob job, TText, TText v) { job.Video.TopFieldFirst = StrToInt(v); }},
    {"dc", [](TJob job, TText, TText v) { job.Video.IntraDcPrecision = StrToInt(v); }},
    {"vtag", [](TJob job, TText, TText v) { job.OptCodecTag(AVMEDIA_TYPE_VIDEO, v); }},
    {"newvideo", [](TJob job, TText n, TText) { job.OptNewStream(AVMEDIA_TYPE_VIDEO, n); }},
    {"vsync", [](TJob job, TText, TText v) { job.Video.VideoSyncMethod = StrToInt(v); }},
    {"vglobal", [](TJob job, TText, TText v) { job.Video.VideoGlobalHeader = StrToInt(v); }},
    {"vbsf", [](TJob job, TText n, TText v) { job.OptBitstreamFilter(n, v); }},
    // Audio, subtitles, data and capture.
    {"ab", [](TJob job, TText n, TText v) { job.OptBitRate(n, v); }},
    {"aframes",
     [](TJob job, TText, TText v) { job.Timing.MaxFrames[AVMEDIA_TYPE_AUDIO] = StrToInt(v); }},
    {"aq",
     [](TJob job, TText, TText v) { job.Audio.AudioQScale = static_cast<float>(StrToFloat(v)); }},
    {"ar", [](TJob job, TText, TText v) { job.OptAudioRate(StrToInt(v)); }},
    {"ac", [](TJob job, TText, TText v) { job.OptAudioChannels(StrToInt(v)); }},
    {"an", [](TJob job, TText, TText) { job.Audio.AudioDisable = true; }},
    {"acodec", [](TJob job, TText, TText v) { job.OptCodec(AVMEDIA_TYPE_AUDIO, v); }},
    {"atag", [](TJob job, TText, TText v) { job.OptCodecTag(AVMEDIA_TYPE_AUDIO, v); }},
    {"vol", [](TJob job, TText, TText v) { job.Audio.AudioVolume = StrToInt(v); }},
    {"newaudio", [](TJob job, TText n, TText) { job.OptNewStream(AVMEDIA_TYPE_AUDIO, n); }},
    {"alang", [](TJob job, TText, TText v) { job.Audio.AudioLanguage = v; }},
    {"sample_fmt", [](TJob job, TText, TText v) { job.OptSampleFmt(v); }},
    {"async", [](TJob job, TText, TText v) { job.Audio.AudioSyncMethod = StrToInt(v); }},
    {"passthrough",
     [](TJob job, TText, TText v) { job.Audio.AudioPassThrough = v.empty() || StrToInt(v) != 0; }},
    {"adrift_threshold",
     [](TJob job, TText,
        TText v) { job.Audio.AudioDriftThreshold = static_cast<float>(StrToFloat(v)); }},
    {"absf", [](TJob job, TText n, TText v) { job.OptBitstreamFilter(n, v); }},
    {"sn", [](TJob job, TText, TText) { job.Subtitle.SubtitleDisable = true; }},
    {"scodec", [](TJob job, TText, TText v) { job.OptCodec(AVMEDIA_TYPE_SUBTITLE, v); }},
    {"newsubtitle", [](TJob job, TText n, TText) { job.OptNewStream(AVMEDIA_TYPE_SUBTITLE, n); }},
    {"slang", [](TJob job, TText, TText v) { job.Subtitle.SubtitleLanguage = v; }},
    {"sbsf", [](TJob job, TText n, TText v) { job.OptBitstreamFilter(n, v); }},
    {"dframes",
     [](TJob job, TText, TText v) { job.Timing.MaxFrames[AVMEDIA_TYPE_DATA] = StrToInt(v); }},
    {"vc", [](TJob job, TText, TText v) { job.Input.VideoChannel = StrToInt(v); }},
    {"tvstd", [](TJob job, TText, TText v) { job.OptVideoStandard(v); }},
    // Accepted and ignored.
    {"L", Ignore},
    {"h", Ignore},
    {"version", Ignore},
    {"formats", Ignore},
    {"i", Ignore},
    {"y", Ignore},
    {"benchmark", Ignore},
    {"apre", Ignore},
    {"vpre", Ignore},
    {"spre", Ignore},
    // Refused.
    {"threads", [](TJob job, TText n, TText) { job.RefuseOption(n); }},
};

// Builds the name-to-action map from Vocabulary once and returns the same map on every later call.
// The keys are string_views into the string literals of the table, which live for the whole
// program, so the views never dangle.
const std::unordered_map<std::string_view, TOptionAction>& VocabularyIndex() {
  // A function-local static is initialised on the first call only, and C++11 makes that
  // initialisation thread-safe, so concurrent first calls still build the map once.
  static const auto index = [] {
    std::unordered_map<std::string_view, TOptionAction> map;
    // emplace does not replace an existing key, so if a name were listed twice, its first entry in
    // Vocabulary would be the one that runs.
    for (const TOptionEntry& entry : Vocabulary) map.emplace(entry.Name, entry.Action);
    return map;
  }();
  return index;
}
}  // namespace

// Every option group back to its defaults. The library objects the groups
// refer to are released by Cleanup, which Reset runs first; at construction
// there are none yet.
void TCustomFFmpeg::LoadDefaults() {
  // Each group is assigned its value-initialised state, so members without their own default
  // initialiser become zero, false or empty. The order of the assignments does not matter because
  // no group reads another here.
  Files = {};
  Maps = {};
  Formats = {};
  Video = {};
  Audio = {};
  Subtitle = {};
  Input = {};
  Timing = {};
  Mux = {};
  Stats = {};
  Diagnostics = {};
  Runtime = {};
  Generic = {};
  Bsf = {};
  Hooks = {};
  // The error flag and the completion warning are job-wide rather than grouped, so they are reset
  // one by one; otherwise a job would start with an earlier job's failure still reported.
  HasError = false;
  CompletionWarning.clear();
  Outcome = {};
  // Unlike the groups above, the output duration starts at -1 rather than zero, so a real duration
  // of 0 ms stays distinguishable from one that was never set.
  OutputDurationMs = -1;
}

// Applies one option. A name found in the vocabulary runs its action, which converts the raw value
// text itself; any other name goes to SetLibraryOption. Matching is exact, so "vcodec" with
// "mpeg4" calls OptCodec for video, while "VCodec" is not found and is passed to the library as it
// is.
void TCustomFFmpeg::SetOption(const std::string& name, const std::string& value) {
  const auto& index = VocabularyIndex();
  // The std::string converts implicitly to the map's string_view key type, so the lookup reads
  // name in place and does not copy it.
  const auto entry = index.find(name);
  // The option name is passed on together with the value because several actions serve more than
  // one name (OptTime for t, ss, itsoffset and timestamp; OptBitRate for b, vb and ab), and they
  // tell those options apart by it.
  if (entry != index.end())
    entry->second(*this, name, value);
  else
    SetLibraryOption(name, value);
}

// Applies every line of the text in the order that SplitOptionText returns them. When a later line
// sets the same field as an earlier one, the later value wins. If an action throws, for example
// RefuseOption for "threads", the loop stops there: the lines before it stay applied and the lines
// after it are never applied.
void TCustomFFmpeg::ApplyOptionText(const std::string& text) {
  for (const TOptionLine& line : SplitOptionText(text)) SetOption(line.Name, line.Value);
}

void TCustomFFmpeg::IgnoreOption(const std::string& name) {
  // The message contains only the name; the value of an ignored option is never logged.
  Log(TEngineLogLevel::Info, Format("Do nothing: option - %s", {name}));
}

void TCustomFFmpeg::RefuseOption(const std::string& name) {
  // Nothing in SetOption or ApplyOptionText catches this FFMpegException, so a refused option ends
  // the whole option application and the exception reaches their caller.
  throw FFMpegException(Format("TODO: option - %s", {name}));
}
