// Value handlers for stream maps, times, quantiser matrices, statistics
// files, bitstream filters and new streams, and the plain setters of the
// record translation.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "FFMpegException.h"
#include "FFmpeg.h"
#include "LoudnessMeasure.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/MyUtilHlpr.h"
#include "platform/Environment.h"
#include "platform/Format.h"
#include "platform/Text.h"

namespace {
// NaN and infinities are rejected first, then any value outside the inclusive bounds
// LowestLoudnessTarget to HighestLoudnessTarget.
bool IsLoudnessTarget(double lufs) {
  return std::isfinite(lufs) && lufs >= LowestLoudnessTarget && lufs <= HighestLoudnessTarget;
}

// Saturates instead of wrapping, so a value beyond int becomes INT_MAX or INT_MIN.
int ClampToInt(long long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// A number in C notation with automatic base (decimal, 0x hexadecimal,
// leading 0 octal); text moves past it. A missing number reads as 0.
int ReadNumber(const char*& text) {
  char* end = nullptr;
  // The result is clamped to int rather than cast, so an oversized index saturates.
  const long value = MyUtilApi.my_strtol(text, &end, 0);
  text = end;
  return ClampToInt(value);
}

// Passes the one separator character between two numbers, if any.
void SkipSeparator(const char*& text) {
  // Never steps past the terminating zero, so reading beyond the end of the text keeps yielding 0
  // and does not run past the string.
  if (*text) ++text;
}

// Rounds value / divisor to the nearest integer, halves to the even one.
int64_t DivideRoundingHalfEven(int64_t value, int64_t divisor) {
  // The divisor must be positive, because twice the absolute remainder is compared with it. Worked
  // cases with divisor 1000000: 2500000 gives 2 (an exact half, already even); 3500000 gives 4;
  // 1600000 gives 2; -1500000 has quotient -1 and remainder -500000, an exact half with an odd
  // quotient, so it gives -2.
  int64_t quotient = value / divisor;
  const int64_t remainder = value % divisor;
  const int64_t twice = 2 * (remainder < 0 ? -remainder : remainder);
  if (twice > divisor || (twice == divisor && quotient % 2 != 0))
    quotient += remainder < 0 ? -1 : 1;
  return quotient;
}

void SetMetadataText(std::string& field, const std::string& value) {
  // An empty value leaves the field as it was.
  if (!value.empty()) field = value;
}

// Local hours, minutes and seconds as six digits; the eight-byte buffer holds them plus the
// terminator. localtime_r fills a local struct instead of shared static storage.
std::string LocalClockDigits() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char digits[8];
  std::strftime(digits, sizeof digits, "%H%M%S", &local);
  return digits;
}
}  // namespace

// ---- Maps ----------------------------------------------------------------

void TCustomFFmpeg::AppendStreamMap(const TStreamMap& map) {
  // Maps go into a fixed array; the count is checked before the write, so the write stays within
  // the array.
  if (Maps.StreamMapCount >= MaxStreamMaps)
    throw FFMpegException(Format("Too many stream maps (at most %d)", {MaxStreamMaps}));
  Maps.StreamMaps[Maps.StreamMapCount++] = map;
}

void TCustomFFmpeg::AppendMetaDataMap(const TMetaDataMap& map) {
  if (Maps.MetaDataMapCount >= MaxMetaDataMaps)
    throw FFMpegException(Format("Too many metadata maps (at most %d)", {MaxMetaDataMaps}));
  Maps.MetaDataMaps[Maps.MetaDataMapCount++] = map;
}

// file.stream[:syncfile.syncstream], each separator any one character.
void TCustomFFmpeg::OptMap(const std::string& value) {
  // "0.1" gives file 0 and stream 1 and, with nothing left, syncs on itself; "0.1:1.0" steps over
  // ':' and syncs on stream 0 of file 1. The indices are checked only later, when BuildOutputTable
  // runs.
  const char* text = value.c_str();
  TStreamMap map;
  map.FileIndex = ReadNumber(text);
  SkipSeparator(text);
  map.StreamIndex = ReadNumber(text);
  if (!*text) {
    map.SyncFileIndex = map.FileIndex;
    map.SyncStreamIndex = map.StreamIndex;
  } else {
    // Whatever character follows the stream number is taken as the separator before the sync part.
    ++text;
    map.SyncFileIndex = ReadNumber(text);
    SkipSeparator(text);
    map.SyncStreamIndex = ReadNumber(text);
  }
  AppendStreamMap(map);
}

void TCustomFFmpeg::OptMetaDataMap(const std::string& value) {
  const char* text = value.c_str();
  TMetaDataMap map;
  // The output file comes first and then the input file, so "0:1" copies the metadata of input 1
  // into output 0; CopyMetaData checks both ranges.
  map.OutFile = ReadNumber(text);
  SkipSeparator(text);
  map.InFile = ReadNumber(text);
  AppendMetaDataMap(map);
}

// stream:scale for the input opened next.
void TCustomFFmpeg::OptInputTsScale(const std::string& value) {
  // The row used is the current InputFileCount, so the scale belongs to the input opened next:
  // with one input open, "2:0.5" fills row 1, column 2. Both indices are checked before the write.
  const char* text = value.c_str();
  const int stream = ReadNumber(text);
  SkipSeparator(text);
  const double scale = MyUtilApi.my_strtod(text, nullptr);
  if (stream < 0 || stream >= MaxStreams)
    throw FFMpegException(Format("stream index over MAX_STREAMS(%d)", {MaxStreams}));
  if (Files.InputFileCount >= MaxFiles)
    throw FFMpegException(Format("input file count over MAX_FILES(%d)", {MaxFiles}));
  Timing.InputTsScales[Files.InputFileCount][stream] = scale;
}

// ---- Times ---------------------------------------------------------------

void TCustomFFmpeg::OptTime(const std::string& name, const std::string& value) {
  // Only "timestamp" is read as a date; every other name is parsed as a duration. Either way the
  // result is in microseconds.
  const bool isDate = name == "timestamp";
  int64_t microseconds = 0;
  if (AVUtilApi.av_parse_time(&microseconds, value.c_str(), isDate ? 0 : 1) < 0)
    throw FFMpegException(
        Format("Invalid %s specification for %s: %s", {isDate ? "date" : "duration", name, value}));
  // "t" becomes a recording length in milliseconds (1.5 s gives 1500). "ss" becomes a seek time
  // and "itsoffset" an input offset, both in microseconds. Any other name, "timestamp" among them,
  // becomes whole seconds rounded half to even.
  if (name == "t")
    SetDurationMs(ClampToInt(microseconds / 1000));
  else if (name == "ss")
    Timing.SeekTimeUs = microseconds;
  else if (name == "itsoffset")
    Timing.InputTsOffset = microseconds;
  else
    Timing.RecTimestamp = DivideRoundingHalfEven(microseconds, 1000000);
}

void TCustomFFmpeg::SetDurationMs(int milliseconds) {
  // A zero or negative duration is ignored, so -t 0 keeps any earlier limit. The value is widened
  // before multiplying, so even INT_MAX milliseconds do not overflow.
  if (milliseconds <= 0) return;
  Timing.RecordingTimeUs = static_cast<int64_t>(milliseconds) * 1000;
  OutputDurationMs = milliseconds;
}

// ---- Encoding ------------------------------------------------------------

void TCustomFFmpeg::OptPass(int pass) {
  if (pass != 1 && pass != 2) throw FFMpegException("pass number can be only 1 or 2");
  Stats.PassNumber = pass;
}

// 64 comma-separated coefficients; a short list leaves the rest 0 and raises.
void TCustomFFmpeg::OptMatrix(bool intra, const std::string& value) {
  std::optional<TQuantMatrix>& matrix = intra ? Video.IntraMatrix : Video.InterMatrix;
  // emplace replaces any earlier matrix with a fresh one before parsing, so a failed parse leaves
  // the partly filled new matrix in place, not the old one.
  matrix.emplace();
  const char* text = value.c_str();
  // Each coefficient is read from the start of the current field; the next field is found by
  // searching for the next comma, not from where the number ended.
  for (int coefficient = 0; coefficient < 64; ++coefficient) {
    (*matrix)[coefficient] = static_cast<uint16_t>(std::strtoll(text, nullptr, 10));
    if (coefficient == 63) break;
    const char* comma = std::strchr(text, ',');
    // With ten values, the tenth has no comma after it, so the call throws reporting coeff 9. The
    // 64th value needs no comma, and any text after it is ignored.
    if (!comma)
      throw FFMpegException(
          Format("Syntax error in matrix \"%s\" at coeff %d", {value, coefficient}));
    text = comma + 1;
  }
}

// ---- Statistics files ----------------------------------------------------

void TCustomFFmpeg::OptVstats() {
  // The file goes next to the executable as vstats_ followed by the local hour, minute and second,
  // so two calls in the same second produce the same name.
  Stats.VstatsFileName =
      (std::filesystem::path(ExecutableFolder()) / ("vstats_" + LocalClockDigits() + ".log"))
          .string();
}

void TCustomFFmpeg::OptVstatsFile(const std::string& fileName) {
  Stats.VstatsFileName = fileName;
}

// ---- Bitstream filters and new streams -----------------------------------

// name[=arguments]; the arguments are not used.
void TCustomFFmpeg::OptBitstreamFilter(const std::string& name, const std::string& value) {
  // A missing value, or one starting with '=' and so holding no filter name, is ignored. Only the
  // text before the first '=' is looked up.
  if (name.empty() || value.empty() || value[0] == '=') return;
  const std::string filterName = value.substr(0, value.find('='));
  const AVBitStreamFilter* filter = AVCodecApi.av_bsf_get_by_name(filterName.c_str());
  if (!filter) throw FFMpegException(Format("Unknown bitstream filter %s", {Trim(value)}));
  // The option name's first letter picks the chain: 'v' for video, 'a' for audio, anything else
  // for subtitles. Filters run in the order they were given.
  TBsfChain& chain = name[0] == 'v'   ? Bsf.VideoBsfList
                     : name[0] == 'a' ? Bsf.AudioBsfList
                                      : Bsf.SubtitleBsfList;
  chain.push_back(filter);
}

// Streams are added to an output only while it is being created, so a
// second stream of a kind cannot be added afterwards yet.
void TCustomFFmpeg::OptNewStream(AVMediaType kind, const std::string& /*name*/) {
  // The stream goes to the output added most recently, so the output must be declared before this
  // option.
  if (Files.OutputFileCount <= 0)
    throw FFMpegException("At least one output file must be specified");
  AVFormatContext* output = Files.OutputFiles[Files.OutputFileCount - 1].get();
  if (kind == AVMEDIA_TYPE_VIDEO)
    NewVideoStream(output);
  else if (kind == AVMEDIA_TYPE_AUDIO)
    NewAudioStream(output);
  else
    NewSubtitleStream(output);
}

void TCustomFFmpeg::OptTracks(const std::string& value) {
  if (value != "all" && value != "one")
    throw FFMpegException(Format("Unknown track choice '%s' (known: all, one)", {value}));
  Maps.AllTracks = value == "all";
}

void TCustomFFmpeg::OptMeasure(const std::string& value) {
  if (value != "quality" && value != "none")
    throw FFMpegException(Format("Unknown measure '%s' (known: quality, none)", {value}));
  Stats.MeasureQuality = value == "quality";
}

void TCustomFFmpeg::OptLoudness(const std::string& value) {
  // "none" clears the target. Otherwise from_chars must consume the whole text as a number: "-23"
  // is taken, but "-23 LUFS", " -23" and values outside the range are refused.
  if (value == "none") {
    Audio.LoudnessTarget.reset();
    return;
  }
  double target = 0;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, target);
  if (value.empty() || error != std::errc() || stop != end || !IsLoudnessTarget(target))
    throw FFMpegException(
        Format("Loudness target '%s' is not a number within -70 to -5 LUFS", {value}));
  Audio.LoudnessTarget = target;
}

void TCustomFFmpeg::SetLoudnessTarget(double lufs) {
  // The same range check for a number that did not arrive as text; %g prints it for the error, so
  // -80 shows as -80.
  if (!IsLoudnessTarget(lufs)) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", lufs);
    throw FFMpegException(
        Format("Loudness target '%s' is not a number within -70 to -5 LUFS", {text}));
  }
  Audio.LoudnessTarget = lufs;
}

// A hook module file followed by its arguments, separated by "|" when the
// value holds one, else by spaces.
void TCustomFFmpeg::OptVideoHook(const std::string& value) {
  // AddFrameHook reports failure with a nonzero result. VideoHookUsed is set only after success,
  // and SetStreamCopyParameters refuses video stream copy once it is set.
  if (AddFrameHook(Hooks.HookList, SplitHookWords(value)) != 0)
    throw FFMpegException(Format("Failed to add video hook function: %s", {value}));
  Hooks.VideoHookUsed = true;
}

// ---- Plain setters -------------------------------------------------------

void TCustomFFmpeg::SetSeekTimeUs(int64_t microseconds) {
  // Only positive values are stored; zero or below keeps the earlier setting.
  if (microseconds > 0) Timing.SeekTimeUs = microseconds;
}

void TCustomFFmpeg::SetProgramId(int program) {
  // Zero is accepted here and negatives are ignored; ChooseSource picks streams by program only
  // when the id is nonzero.
  if (program >= 0) Input.ProgramId = program;
}

void TCustomFFmpeg::SetAudioVolume(int volume) {
  // A negative volume is ignored. Any volume other than AudioVolumeUnity makes audio stream copy
  // fail in SetStreamCopyParameters.
  if (volume >= 0) Audio.AudioVolume = volume;
}

void TCustomFFmpeg::SetAudioSyncMethod(int method) {
  // Stored as given, with no check; the same holds for the video sync method.
  Audio.AudioSyncMethod = method;
}

void TCustomFFmpeg::SetVideoSyncMethod(int method) {
  Video.VideoSyncMethod = method;
}

void TCustomFFmpeg::SetMuxMaxDelay(float seconds) {
  // Delays of zero or below keep the earlier value; the preload setter below follows the same
  // rule.
  if (seconds > 0) Mux.MuxMaxDelay = seconds;
}

void TCustomFFmpeg::SetMuxPreload(float seconds) {
  if (seconds > 0) Mux.MuxPreload = seconds;
}

void TCustomFFmpeg::SetYear(int year) {
  // Only positive years and track numbers are stored.
  if (year > 0) Mux.Year = year;
}

void TCustomFFmpeg::SetTrack(int track) {
  if (track > 0) Mux.Track = track;
}

void TCustomFFmpeg::SetTitle(const std::string& value) {
  SetMetadataText(Mux.Title, value);
}
void TCustomFFmpeg::SetAuthor(const std::string& value) {
  SetMetadataText(Mux.Author, value);
}
void TCustomFFmpeg::SetCopyright(const std::string& value) {
  SetMetadataText(Mux.Copyright, value);
}
void TCustomFFmpeg::SetComment(const std::string& value) {
  SetMetadataText(Mux.Comment, value);
}
void TCustomFFmpeg::SetGenre(const std::string& value) {
  SetMetadataText(Mux.Genre, value);
}
void TCustomFFmpeg::SetAlbum(const std::string& value) {
  SetMetadataText(Mux.Album, value);
}
