// Construction, Reset, Cleanup and destruction of a job; its log and the
// transcode's error policy.
#include "FFmpeg.h"

#include "FFMpegException.h"
#include "FFmpegFiles.h"
#include "LibraryLoader.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/LibraryErrors.h"
#include "binding/SwScaleHlpr.h"

// Only the defaults are set here; the option contexts are allocated by Reset, which needs the
// libraries to be loaded.
TCustomFFmpeg::TCustomFFmpeg() {
  LoadDefaults();
}

TCustomFFmpeg::~TCustomFFmpeg() {
  // The worker is asked to stop, given up to ten waits of 100 ms and then joined, so it can no
  // longer use the files and contexts that Cleanup frees next.
  StopAndWaitForWorker();
  Cleanup();
}

void TCustomFFmpeg::Reset() {
  // Without the libraries, Cleanup and the option allocation below would call into libraries that
  // are not there, so Reset does nothing at all.
  if (!LibrariesLoaded()) return;
  Cleanup();
  LoadDefaults();
  Running = false;
  StopFlag = false;
  OutputsAbandoned = false;
  Finished = false;
  Terminated = false;
  OutputDurationMs = -1;
  AllocateOptionContexts();
}

void TCustomFFmpeg::Cleanup() {
  // The early return keeps destruction possible when the libraries never loaded.
  if (!LibrariesLoaded()) return;
  FreeOptionContexts();
  ReleaseHookState();
  CloseOutputFiles();
  CloseInputFiles();
  Video.IntraMatrix.reset();
  Video.InterMatrix.reset();
  Stats.VstatsFile.reset();
  Stats.VstatsFileName.reset();
  Generic.RecordedOptionNames.clear();
  Video.VideoCodecName.reset();
  Audio.AudioCodecName.reset();
  Subtitle.SubtitleCodecName.reset();
  Input.VideoStandard.reset();
  Video.VideoRcOverride.reset();
  Audio.AudioLanguage.clear();
  Subtitle.SubtitleLanguage.clear();
}

void TCustomFFmpeg::AllocateOptionContexts() {
  // There is one options context per media kind, and the loop index doubles as its AVMediaType; a
  // failed allocation leaves that entry null.
  for (int kind = 0; kind < MediaKindCount; ++kind) {
    TCodecContextPtr& context = Generic.CodecOptionContexts[kind];
    context.reset(AVCodecApi.avcodec_alloc_context3(nullptr));
    if (context) context->codec_type = static_cast<AVMediaType>(kind);
  }
  Generic.FormatOptionContext.reset(AVFormatApi.avformat_alloc_context());
  Generic.ScalerOptionContext.reset(
      SwScaleApi.sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_YUV420P,
                                Runtime.ScalerFlags, nullptr, nullptr, nullptr));
}

void TCustomFFmpeg::FreeOptionContexts() {
  for (TCodecContextPtr& context : Generic.CodecOptionContexts) context.reset();
  Generic.FormatOptionContext.reset();
  Generic.ScalerOptionContext.reset();
  for (TDictionaryPtr& options : Generic.EncoderPrivateOptions) options.reset();
  for (TDictionaryPtr& options : Generic.DecoderPrivateOptions) options.reset();
  Generic.MuxerPrivateOptions.reset();
  Generic.DemuxerPrivateOptions.reset();
}

// Closes each output's file, deletes it when nothing was written into it and
// frees the context with its streams and the encoder contexts of the job.
void TCustomFFmpeg::CloseOutputFiles() {
  // Every slot up to MaxFiles is reset, not just the first OutputFileCount, so a slot cannot keep
  // state from an earlier job.
  for (int file = 0; file < MaxFiles; ++file) {
    // Encoder contexts before the output they belong to.
    FileStreams.Outputs[file] = TOutputFileState{};
    ReleaseOutputContext(Files.OutputFiles[file], true);
  }
  Files.OutputFileCount = 0;
}

// Inputs are closed, never deleted.
void TCustomFFmpeg::CloseInputFiles() {
  for (int file = 0; file < MaxFiles; ++file) {
    FileStreams.Inputs[file].clear();  // decoder contexts before their input
    Files.InputFiles[file].reset();
  }
  Files.InputFileCount = 0;
}

void TCustomFFmpeg::Log(TEngineLogLevel level, const std::string& message) {
  if (!OnJobLog) return;
  // The lock keeps OnJobLog calls from the worker and from other threads from overlapping.
  std::lock_guard lock(logLock_);
  OnJobLog(this, LevelNumber(level), message);
}

void TCustomFFmpeg::ThrowOnLibraryError(int code, std::string_view message) const {
  // Zero and positive codes pass; a negative code becomes an exception whose text names the
  // library's reason.
  if (code < 0) throw FFMpegException(WithLibraryReason(std::string(message), code));
}

void TCustomFFmpeg::LogLibraryFailure(const std::string& message, TEngineLogLevel level) {
  // With ExitOnError set, a failure at any level throws. Otherwise ReportDecodingFailure's Info
  // message is logged only when VerbosityReaches(Error) holds.
  if (Diagnostics.ExitOnError) throw FFMpegException(message);
  if (level <= TEngineLogLevel::Error || VerbosityReaches(TEngineLogLevel::Error))
    Log(level, message);
}
