#pragma once
// The transcoding engine. One TCustomFFmpeg object is one conversion job: it
// holds every setting of the job (the option groups below, each field with
// its fixed default), the option dispatcher that reaches them by name, the
// value handlers, the target presets, and the library objects the job owns.
//
// Calling order: construction, Reset, options (SetOption, ApplyOptionText or
// the handlers), inputs, outputs, start. Options are meant for an idle job.
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "FFmpegTranscode.h"
#include "PictureColours.h"
#include "binding/FrameHook.h"
#include "binding/LogLevels.h"
#include "binding/Orientation.h"
#include "platform/Bitmap24.h"
#include "platform/Thread.h"

inline constexpr int MaxFiles = 20;    // inputs, and outputs, per job
inline constexpr int MaxStreams = 20;  // streams per file
inline constexpr int MaxStreamMaps = 400;
inline constexpr int MaxMetaDataMaps = 20;
// The media kinds are the library's AVMediaType values, and index the
// per-kind tables: video, audio, data, subtitle, attachment.
inline constexpr int MediaKindCount = AVMEDIA_TYPE_NB;

// True for a kind that has a place in the per-kind tables (not
// AVMEDIA_TYPE_UNKNOWN).
constexpr bool IsMediaKind(int kind) {
  return kind >= 0 && kind < MediaKindCount;
}

// A text that may be absent ("none"), as distinct from empty.
using TOptionalText = std::optional<std::string>;
using TQuantMatrix = std::array<uint16_t, 64>;
// The bitstream filters of one stream, in the order they run.
using TBsfChain = std::vector<const AVBitStreamFilter*>;

struct TStreamMap {
  int FileIndex = 0;
  int StreamIndex = 0;
  int SyncFileIndex = 0;
  int SyncStreamIndex = 0;
};

// A track an output took from its source without encoding it again.
struct TCopiedTrack {
  std::string Kind;  // "video", "audio", "subtitle"
  std::string Codec;
  int InputFile = 0;
  int InputStream = 0;
  int OutputFile = 0;
  int OutputStream = 0;
};

// How a finished video output compares with its source: the mean SSIM
// (0..1, the luma and all planes weighted) and the PSNR of the mean
// squared error, over the pictures compared.
struct TQualityFigures {
  double SsimY = 0;
  double SsimAll = 0;
  double PsnrDb = 0;
  int64_t Pictures = 0;
};

// The loudness of a sound track after EBU R128: the integrated loudness
// (LUFS), the loudness range (LU) and the true peak (dBTP).
struct TLoudnessFigures {
  double IntegratedLufs = 0;
  double RangeLu = 0;
  double TruePeakDbtp = 0;
};

// What a finished job wrote, for its user: the first output's size and
// length, and the mean bit rates of its pictures and its sound (0 when it
// has none).
struct TOutputFacts {
  int64_t SizeBytes = 0;
  int64_t DurationMs = 0;
  int VideoKbps = 0;
  int AudioKbps = 0;
};

// What a finished job tells its user about its output.
struct TOutputReport {
  // The tracks copied as they were, in output order.
  std::vector<TCopiedTrack> CopiedTracks;
  // With "measure=quality": the video output against its source; unset
  // when nothing was measured (no video encoded, or it failed).
  std::optional<TQualityFigures> Quality;
  // With "loudness": the first encoded sound track as measured before the
  // conversion, and as the output holds it; unset when not measured.
  std::optional<TLoudnessFigures> LoudnessIn;
  std::optional<TLoudnessFigures> LoudnessOut;
  // The output's size, length and bit rates; unset until the job finished.
  std::optional<TOutputFacts> Facts;
};

struct TMetaDataMap {
  int OutFile = 0;
  int InFile = 0;
};

struct THookRange {
  int64_t StartUs = 0;
  int64_t EndUs = 0;
};

enum class TSide { Top, Bottom, Left, Right };

enum THookAction { haContinue, haIgnore, haStop };

// Television norm of a target preset; FILM is NTSC at 24 frames.
enum class TTargetNorm { Pal, Ntsc, Film };

// Opened inputs and created outputs. The job owns every context here;
// Cleanup releases them.
struct TFileTables {
  std::array<TInputFormatPtr, MaxFiles> InputFiles{};
  std::array<int64_t, MaxFiles> InputTsOffsets{};  // microseconds
  int InputFileCount = 0;
  std::array<TOutputFormatPtr, MaxFiles> OutputFiles{};
  int OutputFileCount = 0;
};

// Which input streams feed which output streams ("map"), and where each
// output's metadata comes from ("map_meta_data").
struct TMapTables {
  std::array<TStreamMap, MaxStreamMaps> StreamMaps{};
  int StreamMapCount = 0;
  std::array<TMetaDataMap, MaxMetaDataMaps> MetaDataMaps{};
  int MetaDataMapCount = 0;
  // "tracks=all": every sound and subtitle track of the inputs gets a
  // stream of its own (and Matroska outputs the fonts), not only the first.
  bool AllTracks = false;
};

// Container formats forced for the next input and the next output.
struct TFormatChoice {
  const AVInputFormat* ForcedInputFormat = nullptr;
  const AVOutputFormat* ForcedOutputFormat = nullptr;
  bool PgmyuvCompat = false;
};

// The "vsync" methods VideoSyncMethod holds. Automatic is the constant rate
// unless the output's time base is 1 ms or finer, then pass-through.
inline constexpr int VideoSyncAutomatic = -1;
inline constexpr int VideoSyncPassThrough = 0;   // pictures keep their own times
inline constexpr int VideoSyncConstantRate = 1;  // drops and repeats fill every slot
inline constexpr int VideoSyncInputClock = 2;    // the input's clock, never going back

struct TVideoOptions {
  // Picture of the next video output; input opening overwrites these.
  int FrameWidth = 0;
  int FrameHeight = 0;
  float FrameAspectRatio = 0;  // 0: unknown
  int FramePixFmt = -1;
  AVRational VideoFrameRate{0, 0};
  // Set by the options ("s", "pix_fmt", "r"), not taken from an input: an
  // encoder that cannot take such a value refuses the stream instead of
  // getting the nearest value it takes.
  bool FrameSizeGiven = false;
  bool PixFmtGiven = false;
  bool FrameRateGiven = false;
  int CropTop = 0;
  int CropBottom = 0;
  int CropLeft = 0;
  int CropRight = 0;
  int PadTop = 0;
  int PadBottom = 0;
  int PadLeft = 0;
  int PadRight = 0;
  std::array<int, 3> PadColor{16, 128, 128};  // Y, Cb, Cr
  // Encoder of the next video stream; the stream consumes codec name, copy
  // flag and disable flag.
  TOptionalText VideoCodecName;
  bool VideoStreamCopy = false;
  bool VideoDisable = false;
  uint32_t VideoCodecTag = 0;
  float VideoQScale = 0;  // 0: none
  std::optional<TQuantMatrix> IntraMatrix;
  std::optional<TQuantMatrix> InterMatrix;
  TOptionalText VideoRcOverride;
  bool SameQuality = false;
  bool IntraOnly = false;
  int MeThreshold = 0;
  int IntraDcPrecision = 8;
  int VideoGlobalHeader = 0;  // bit 1 global header, bit 2 local header, 0 format decides
  int TopFieldFirst = -1;     // -1: from the input
  // Picture processing.
  int VideoDiscard = 0;
  bool Deinterlace = false;
  std::string VideoFilters;
  bool UseFilters = false;
  // HDR pictures: kept where the output carries them, unless SDR is asked
  // ("hdr=sdr"); else tone-mapped with this operator ("tonemap").
  bool KeepHdr = true;
  TToneMap ToneMap = TToneMap::Hable;
  int VideoSyncMethod = VideoSyncAutomatic;
};

// "vol": the decoded samples are scaled by AudioVolume / AudioVolumeUnity, in
// fixed point with AudioVolumeShift fraction bits for integer samples.
inline constexpr int AudioVolumeShift = 8;
inline constexpr int AudioVolumeUnity = 1 << AudioVolumeShift;  // the sound unchanged

// AudioQScale when "aq" was not given.
inline constexpr float NoAudioQScale = -99999;

struct TAudioOptions {
  int AudioSampleRate = 44100;
  int AudioChannels = 2;
  int AudioSampleFmt = -1;
  bool AudioSampleFmtGiven = false;  // by "sample_fmt" after the input was opened
  float AudioQScale = NoAudioQScale;
  TOptionalText AudioCodecName;
  bool AudioStreamCopy = false;
  bool AudioDisable = false;
  uint32_t AudioCodecTag = 0;
  std::string AudioLanguage;
  int AudioVolume = AudioVolumeUnity;
  int AudioSyncMethod = 0;
  float AudioDriftThreshold = 0.1f;  // seconds
  // "passthrough": a source track the encoder would only make again (its
  // codec, channels and rate, a bit rate not above the encoder's) is copied.
  bool AudioPassThrough = false;
  // "loudness": the integrated loudness (LUFS) every encoded sound track is
  // brought to after a first pass has measured it; none: left as it is.
  std::optional<double> LoudnessTarget;
};

struct TSubtitleOptions {
  TOptionalText SubtitleCodecName;
  bool SubtitleStreamCopy = false;
  bool SubtitleDisable = false;
  std::string SubtitleLanguage;
};

// How the next inputs are read.
struct TInputSettings {
  bool LoopInput = false;
  bool RateEmulation = false;
  int ProgramId = 0;  // 0: all programs
  int VideoChannel = 0;
  TOptionalText VideoStandard;
};

// Time limits, offsets and synchronisation.
struct TTimingOptions {
  int64_t RecordingTimeUs = INT64_MAX;  // no limit
  int64_t SeekTimeUs = 0;
  int64_t InputTsOffset = 0;
  // Per input file and stream; 0 means not set. Row InputFileCount belongs to
  // the input opened next.
  std::array<std::array<double, MaxStreams>, MaxFiles> InputTsScales{};
  int64_t RecTimestamp = 0;  // seconds since 1970-01-01
  bool CopyTimestamps = false;
  bool Shortest = false;
  bool InputSync = false;
  float DtsDeltaThreshold = 10;  // seconds
  // By media kind (AVMEDIA_TYPE_VIDEO, _AUDIO, _DATA, _SUBTITLE).
  std::array<int, AVMEDIA_TYPE_SUBTITLE + 1> MaxFrames{INT_MAX, INT_MAX, INT_MAX, INT_MAX};
  int64_t FileSizeLimit = 0;  // bytes, 0: none
};

// Muxer settings and metadata of the outputs.
struct TMuxOptions {
  float MuxPreload = 0.5f;   // seconds
  float MuxMaxDelay = 0.7f;  // seconds
  int LoopOutput = -1;
  std::string Title;
  std::string Author;
  std::string Copyright;
  std::string Comment;
  std::string Genre;
  std::string Album;
  int Year = 0;
  int Track = 0;
  // "copytags": the first input's tags go to every output, under those set
  // here or by "map_meta_data".
  bool CopyTags = false;
};

// Two-pass encoding, PSNR and the statistics the transcode keeps.
struct TStatistics {
  bool DoPsnr = false;
  // "measure=quality": a finished video output is measured against its
  // source (TCustomFFmpeg::Quality).
  bool MeasureQuality = false;
  int PassNumber = 0;  // 0: single pass
  std::string PassLogFileName;
  TOptionalText VstatsFileName;  // none: no video statistics
  TFilePtr VstatsFile;           // opened through myutil
  bool QpHistogram = false;
  int64_t VideoSize = 0;
  int64_t AudioSize = 0;
  int64_t ExtraSize = 0;
  int FramesDup = 0;
  int FramesDrop = 0;
};

struct TDiagnostics {
  int Verbosity = LevelNumber(TEngineLogLevel::Info);  // a TEngineLogLevel number ("v")
  bool HexDump = false;
  bool PacketDump = false;
  bool ExitOnError = false;
};

struct TCodecRuntime {
  int ThreadCount = 1;        // codec threads; 0: shared out by the cores (ThreadShare.h)
  int ConversionsAtOnce = 1;  // conversions sharing the cores, for ThreadCount 0
  int ScalerFlags = SWS_BICUBIC;
  int BitBufferSize = 262144;
};

// Library options given by name. The common contexts hold the values of
// every codec, container and scaler option they know; names known only to
// some codec's or format's private class are kept as dictionaries per role,
// for the codec open and the header write.
struct TGenericOptions {
  std::array<TCodecContextPtr, MediaKindCount> CodecOptionContexts{};
  TFormatContextPtr FormatOptionContext;
  TScalerPtr ScalerOptionContext;
  std::vector<std::string> RecordedOptionNames;
  std::array<TDictionaryPtr, MediaKindCount> EncoderPrivateOptions{};
  std::array<TDictionaryPtr, MediaKindCount> DecoderPrivateOptions{};
  TDictionaryPtr MuxerPrivateOptions;
  TDictionaryPtr DemuxerPrivateOptions;
};

struct TBitstreamFilters {
  // Pending for the next stream of each kind.
  TBsfChain VideoBsfList;
  TBsfChain AudioBsfList;
  TBsfChain SubtitleBsfList;
  // Per output file and stream.
  std::array<std::array<TBsfChain, MaxStreams>, MaxFiles> StreamBsfLists{};
};

// The frame hooks: the hook modules of "vhook", the application's custom
// hook, and the state they carry from picture to picture. Once switched off
// they stay off for the rest of the job. Cleanup releases the library
// objects.
struct THookSettings {
  bool VideoHookUsed = false;          // hook modules are active
  std::vector<THookRange> HookRanges;  // sorted by end
  int HookRangeIndex = 0;              // the range of the last hooked picture
  int HookRangeCount = 0;
  THookAction HookAction = haContinue;  // for the modules, on the current picture
  int HookFrameCounter = 0;             // decoded pictures seen
  TFrameHookChain HookList;
  // Working copy in the decoder's format; the outputs get a reference to it.
  TFramePtr HookBuffer;
  // The picture as the custom hook sees it, and the converters to and fro.
  AVPixelFormat HookRgbFormat = AV_PIX_FMT_BGR24;
  TFramePtr HookRgbBuffer;
  TScalerPtr ToRgbContext;
  TScalerPtr FromRgbContext;
  std::unique_ptr<TBitmap24> HookBitmap;
  TFramePtr HookedPicture;  // shell that hands the copy on
};

// ---- Opened inputs and created outputs ------------------------------------
// What the job keeps beside the format contexts of Files: a codec context of
// its own for every stream, not yet opened (the transcode opens them).

struct TInputStreamState {
  // From the stream's parameters, with the job's settings; the forced or
  // matching decoder is its codec, when there is one.
  TCodecContextPtr Decoder;
  // Packets are read no faster than the stream plays (video streams of an
  // input opened with "re").
  bool RateEmulation = false;
  // The recorded private options this decoder took (already set on it),
  // for avcodec_open2.
  TDictionaryPtr DecoderOptions;
  // The display matrix of a video stream.
  TOrientation Orientation;
};

struct TOutputStreamState {
  // Every encoding setting; the stream's parameters are filled from it once
  // the encoder is open.
  TCodecContextPtr Encoder;
  bool StreamCopy = false;
  // Fixed quality of every picture or frame, in lambda units
  // (FF_QP2LAMBDA per quantiser step); 0 when the rate control decides.
  float Quality = 0;
  // The recorded private options this encoder took (already set on it),
  // for avcodec_open2.
  TDictionaryPtr EncoderOptions;
  // The sample format "sample_fmt" named when the encoder lacks it: the
  // encoder gets its own first, and the set-up refuses the stream.
  AVSampleFormat RefusedSampleFormat = AV_SAMPLE_FMT_NONE;
  // The input track (file, stream) the stream was made for; -1 leaves the
  // choice to the set-up.
  int SourceFile = -1;
  int SourceStream = -1;
  // Whether it is the default track of its kind; unset keeps the source's
  // flag.
  std::optional<bool> DefaultTrack;
};

struct TOutputFileState {
  std::vector<TOutputStreamState> Streams;  // by stream index
  // The tracks the creation left out and why, told when the job runs.
  std::vector<std::string> LeftOut;
  // The muxer settings and recorded private options the muxer took
  // (already set on it), for avformat_write_header.
  TDictionaryPtr MuxerOptions;
};

struct TFileStreams {
  std::array<std::vector<TInputStreamState>, MaxFiles> Inputs{};  // by file, then stream
  std::array<TOutputFileState, MaxFiles> Outputs{};
};

class TCustomFFmpeg;

// level: a TEngineLogLevel's number.
using TJobLogEvent =
    std::function<void(TCustomFFmpeg* sender, int level, const std::string& message)>;
using TJobProgressEvent =
    std::function<void(TCustomFFmpeg* sender, int frameNumber, int fps, int currentDuration,
                       float quality, float bitRate, int64_t currentSize, int totalOutputDuration)>;
using TJobTerminateEvent = std::function<void(TCustomFFmpeg* sender)>;
using TJobBeforeHookEvent =
    std::function<void(TCustomFFmpeg* sender, int64_t pts, THookAction& hookAction)>;
using TJobCustomHookEvent =
    std::function<void(TCustomFFmpeg* sender, TBitmap24* bitmap, int frameNumber, int64_t pts,
                       bool& update, bool& stopHook)>;

class TCustomFFmpeg {
 public:
  TCustomFFmpeg();
  virtual ~TCustomFFmpeg();
  TCustomFFmpeg(const TCustomFFmpeg&) = delete;
  TCustomFFmpeg& operator=(const TCustomFFmpeg&) = delete;

  // Back to the defaults with fresh option contexts. Does nothing while the
  // media libraries are not loaded.
  void Reset();
  // Releases every library object the job holds. Leaves the job-control
  // fields, the events and LastError alone.
  virtual void Cleanup();

  // ---- Options by name -------------------------------------------------
  // One option; raises FFMpegException, EConvertError or EAssertionFailed
  // on a bad value.
  void SetOption(const std::string& name, const std::string& value);
  // Lines of name "=" value; stops at the first line that raises.
  void ApplyOptionText(const std::string& text);
  // Offers a name to the libraries' option contexts; true when one took it.
  bool SetGenericOption(const std::string& name, const std::string& value);
  bool SetGenericOptionInt(const std::string& name, int value);
  // The same for a name of option text: a name no context or private class
  // knows, and a value none takes, raise FFMpegException naming the option.
  // An empty name does nothing.
  void SetLibraryOption(const std::string& name, const std::string& value);
  // Copies the recorded options whose flags hold every bit of flags (the
  // AV_OPT_FLAG_* values) from an option context to a codec or format context.
  void ApplyGenericOptions(void* target, void* source, int flags);
  // An option the dispatcher knows but does nothing for: logs it.
  void IgnoreOption(const std::string& name);
  // An option the engine does not support: raises FFMpegException.
  [[noreturn]] void RefuseOption(const std::string& name);

  // ---- Value handlers --------------------------------------------------
  void OptInputFormat(const std::string& name);
  void OptOutputFormat(const std::string& name);
  void OptFormat(const std::string& name);
  void OptBitRate(const std::string& name, const std::string& value);
  void OptFrameRate(const std::string& value);
  void OptFrameSize(const std::string& value);
  // The typed forms of "r", "s" and "aspect", with their messages.
  void SetFrameRate(AVRational rate);
  void SetFrameSize(int width, int height);
  void SetFrameAspect(AVRational aspect);
  void OptAspect(const std::string& value);
  void OptCrop(TSide side, int size);
  void OptPad(TSide side, int size);
  void OptPadColor(int color);  // 0x00BBGGRR
  void OptQScale(double qscale);
  void OptPixFmt(const std::string& value);
  void OptSampleFmt(const std::string& value);
  void OptAudioRate(int rate);
  void OptAudioChannels(int channels);
  void OptCodec(AVMediaType kind, const std::string& name);
  void OptCodecTag(AVMediaType kind, const std::string& tag);
  void OptVideoFilters(const std::string& chain);
  void OptToneMap(const std::string& name);
  void OptDynamicRange(const std::string& value);
  void OptRcOverride(const std::string& value);
  void OptVideoStandard(const std::string& value);
  void OptVerbosity(int level);
  void OptMap(const std::string& value);
  void OptMetaDataMap(const std::string& value);
  void OptInputTsScale(const std::string& value);
  // "t", "ss", "itsoffset" (durations) and "timestamp" (a date).
  void OptTime(const std::string& name, const std::string& value);
  void OptPass(int pass);
  void OptMatrix(bool intra, const std::string& value);
  void OptVstats();
  void OptVstatsFile(const std::string& fileName);
  void OptBitstreamFilter(const std::string& name, const std::string& value);
  void OptNewStream(AVMediaType kind, const std::string& name);
  // "tracks": "all" or "one"; anything else is refused by name.
  void OptTracks(const std::string& value);
  // "measure": "quality" or "none"; anything else is refused by name.
  void OptMeasure(const std::string& value);
  // "loudness": a target in LUFS within -70..-5; "none" takes it back.
  void OptLoudness(const std::string& value);
  // The typed form of "loudness".
  void SetLoudnessTarget(double lufs);
  void OptVideoHook(const std::string& value);
  void OptTarget(const std::string& value);

  // Plain setters of the record translation; each ignores the values that
  // mean "not set".
  void SetDurationMs(int milliseconds);
  void SetSeekTimeUs(int64_t microseconds);
  void SetProgramId(int program);
  void SetAudioVolume(int volume);
  void SetAudioSyncMethod(int method);
  void SetVideoSyncMethod(int method);
  void SetMuxMaxDelay(float seconds);
  void SetMuxPreload(float seconds);
  void SetYear(int year);
  void SetTrack(int track);
  void SetTitle(const std::string& value);
  void SetAuthor(const std::string& value);
  void SetCopyright(const std::string& value);
  void SetComment(const std::string& value);
  void SetGenre(const std::string& value);
  void SetAlbum(const std::string& value);

  // Looks a codec up by name; on failure LastError says why. No name gives
  // AV_CODEC_ID_NONE. found, when given, receives the codec itself.
  bool FindCodec(const TOptionalText& name, AVMediaType kind, bool encoder, AVCodecID& codecId,
                 const AVCodec** found = nullptr);

  // Target presets: type "vcd", "svcd", "dvd", "dv" or "dv50"; norm "pal",
  // "ntsc", "film" or anything else for detection from the frame rate;
  // fallback the norm when detection finds none ("film", "ntsc", else PAL).
  void ApplyTarget(const std::string& targetType, const std::string& norm,
                   const std::string& fallback);

  // ---- Option state ----------------------------------------------------
  TFileTables Files;
  TMapTables Maps;
  TFormatChoice Formats;
  TVideoOptions Video;
  TAudioOptions Audio;
  TSubtitleOptions Subtitle;
  TInputSettings Input;
  TTimingOptions Timing;
  TMuxOptions Mux;
  TStatistics Stats;
  TDiagnostics Diagnostics;
  TCodecRuntime Runtime;
  TGenericOptions Generic;
  TBitstreamFilters Bsf;
  THookSettings Hooks;

  // ---- Input opening and output creation ---------------------------------
  // Opens one input with the current options and appends it; false with
  // LastError on failure, with nothing appended. Raises FFMpegException for
  // a stream of an impossible media kind.
  bool OpenInputFile(const std::string& fileName);
  // Creates one output with its streams, opens its file and appends it;
  // false with LastError on failure, with nothing left in the tables.
  bool OpenOutputFile(const std::string& fileName);
  // Add a stream of that kind to an output being created (file number
  // OutputFileCount), consuming the kind's per-stream options. Raise
  // FFMpegException.
  void NewVideoStream(AVFormatContext* output);
  void NewAudioStream(AVFormatContext* output);
  void NewSubtitleStream(AVFormatContext* output);
  // Which kinds of streams the opened inputs have.
  void CheckInputKinds(bool& hasVideo, bool& hasAudio, bool& hasSubtitle) const;
  // True when the filter chain holds no filter that changes the picture size.
  static bool ResizingFilterCheck(const std::string& chain);
  // The supported rate closest to rate; on a tie the one listed first.
  // supported ends with {0, 0}.
  static AVRational ClosestSupportedFrameRate(AVRational rate, const AVRational* supported);
  // Reads the streams of a live feed into an output; 0 or a negative library
  // result. The installed libraries have no feed format, so it always fails.
  int ReadFeedStreams(AVFormatContext* output, const std::string& url);

  // The codec contexts and marks the transcode reads.
  AVCodecContext* InputDecoderContext(int file, int stream) const;
  bool InputRateEmulation(int file, int stream) const;
  AVCodecContext* OutputEncoderContext(int file, int stream) const;
  bool OutputIsStreamCopy(int file, int stream) const;
  // A copy of the options for the output's header write.
  TDictionaryPtr MuxerOptionsFor(const AVFormatContext* output) const;

  TFileStreams FileStreams;

 private:
  // Opening an input and creating an output work on the options as parts
  // of their own.
  friend class TJobPart;

 public:
  // ---- Job control -----------------------------------------------------
  std::atomic<bool> Running{false};
  std::atomic<bool> StopFlag{false};
  // Set with a stop whose outputs the owner throws away (Abandon).
  std::atomic<bool> OutputsAbandoned{false};
  std::atomic<bool> Finished{false};
  std::atomic<bool> Terminated{false};
  bool HasError = false;
  std::string ErrorMessage;
  std::string LastError;
  // What the user of a finished job should know about its output though it
  // succeeded (a source shorter than it declares); empty when nothing.
  std::string CompletionWarning;
  // What the finished job made (TOutputReport).
  TOutputReport Outcome;
  int64_t ReportInterval = 500000;  // microseconds between progress reports
  int OutputDurationMs = -1;        // -1: unknown

  TJobLogEvent OnJobLog;
  TJobProgressEvent OnJobProgress;
  TJobTerminateEvent OnJobTerminate;
  TJobBeforeHookEvent OnJobBeforeHook;
  // Unassigned by the job when a handler sets stopHook.
  TJobCustomHookEvent OnJobCustomHook;

  // ---- Frame hooks -------------------------------------------------------
  // The ranges (microseconds) whose pictures the hook modules see, when no
  // before-hook handler decides; kept sorted by end.
  void SetHookRanges(std::vector<THookRange> ranges);
  // The bitmap the custom hook receives: 24-bit BGR, black.
  static std::unique_ptr<TBitmap24> CreateHookBitmap(int width, int height);

  // ---- Running the job ---------------------------------------------------
  // Checks the files and starts the job: inline on the calling thread, or on
  // a worker thread that is returned without being started (the caller
  // calls its Resume). None when the job ran inline, failed its checks or
  // was already started.
  TThread* Start(bool threaded, TThreadPriority priority);
  // Starts the worker Start returned; paused, it holds before its transcode
  // until Resume. When the system cannot make the thread, the job ends as
  // failed: no worker is left, the job is cleaned up (an empty output
  // deleted) and terminated. False then.
  bool LaunchWorker(bool paused);
  // The transcode with the final release; ends with the terminate event
  // whatever the transcode or a handler throws. A handler's exception from
  // the terminate event itself leaves here once the job has ended.
  void Run();
  // Marks the job ended and raises the terminate event, once per job.
  void TerminateJob();
  // A running job winds down; one never started is terminated from an
  // idle-priority thread.
  void Stop();
  // A stop whose outputs the owner throws away: the transcode ends at its
  // next safe point without draining its codecs or finishing its files, so
  // it takes no longer than one picture.
  void Abandon();
  // Hold and release the worker at its next safe point; nothing for an
  // inline job or one without a running worker.
  void Pause();
  void Resume();
  void RequestStop();
  // True while the job's worker thread has not ended.
  bool WorkerRunning() const;

  // The kernel thread that runs the job; 0 until it starts.
  std::atomic<TThreadId> WorkerThreadId{0};
  // The thread its video encoders run on beside it while the transcode
  // runs; 0 otherwise.
  std::atomic<TThreadId> StageThreadId{0};
  // The job does its work on this thread.
  bool RunsOn(TThreadId thread) const {
    return thread != 0 && (WorkerThreadId == thread || StageThreadId == thread);
  }
  // How many codec contexts of the job have their codec open.
  int OpenCodecCount() const;
  // Start of the main loop, library clock in microseconds.
  int64_t TimerStart = 0;

 protected:
  // Requests a stop and waits for the worker: one second as the owner
  // expects, then for as long as it takes, since the job must never be
  // freed under its running thread. Subclasses whose members the worker
  // uses call it first in their own destructor.
  void StopAndWaitForWorker();

 private:
  void Transcode();
  // Sets HasError and ErrorMessage and logs the failure at level Quiet; a log
  // handler that throws cannot keep the job from ending.
  void RecordFailure(const std::string& message);
  // Codec contexts name their job (opaque), for log lines of codec threads.
  void MarkCodecContexts();
  void ReportWorkerPriority();
  // Cleans up and terminates, each whatever the one before threw.
  void FinishRun();
  void ReleaseHookState();

  TThreadPtr<TThread> WorkerThread;
  TThreadPtr<TThread> TerminateThread;
  std::atomic<bool> TerminateRaised{false};
  std::atomic<bool> TerminatePending{false};
  // OnJobLog is called by one thread at a time, though the job's stages run
  // on two; a handler may log again.
  std::recursive_mutex logLock_;

  // The stages of a running transcode report through the job.
  friend class TStage;

  // Calls OnJobLog, with the level's number, when it is assigned.
  void Log(TEngineLogLevel level, const std::string& message);
  // True when the job's verbosity is level or above.
  bool VerbosityReaches(TEngineLogLevel level) const {
    return Diagnostics.Verbosity >= LevelNumber(level);
  }
  // The transcode's error policy, one helper for each outcome. A library
  // call's failure that ends the job: raises FFMpegException with the
  // message and the library's reason when code is negative.
  void ThrowOnLibraryError(int code, std::string_view message) const;
  // A failure the job goes on after: logged at level (an information line
  // only when the job is not quiet), or raised with the message when the
  // job is to end at its first error ("xerror").
  void LogLibraryFailure(const std::string& message,
                         TEngineLogLevel level = TEngineLogLevel::Error);

 private:
  void LoadDefaults();
  void AllocateOptionContexts();
  void FreeOptionContexts();
  void CloseOutputFiles();
  void CloseInputFiles();

  void RaiseVerbosityOnDebug();

  TTargetNorm DecideTargetNorm(const std::string& norm, const std::string& fallback);
  std::optional<TTargetNorm> NormOfOpenedInputs() const;
  void StoreFrameAspect(double ratio);
  void ApplyTargetCommon(const char* videoCodec, const char* audioCodec, const char* format,
                         const char* frameSize, TTargetNorm norm);
  void ApplyVcdTarget(TTargetNorm norm);
  void ApplySvcdTarget(TTargetNorm norm);
  void ApplyDvdTarget(TTargetNorm norm);
  void ApplyDvTarget(TTargetNorm norm, bool dv50);
  void SetAspectFromPreset(const char* aspect);

  std::string FormatNameForLookup(const std::string& name);
  void OptCodecName(TOptionalText& codecName, bool& streamCopy, const std::string& name);
  void AppendStreamMap(const TStreamMap& map);
  void AppendMetaDataMap(const TMetaDataMap& map);
};
