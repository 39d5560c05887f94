// Construction, Reset, Cleanup and destruction of a job.
#include "FFmpeg.h"

#include "FFmpegFiles.h"
#include "LibraryLoader.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/MyUtilHlpr.h"
#include "binding/SwScaleHlpr.h"
#include "platform/Files.h"

TCustomFFmpeg::TCustomFFmpeg() {
  LoadDefaults();
}

TCustomFFmpeg::~TCustomFFmpeg() {
  // The worker is stopped and waited for before Cleanup, so no files or contexts are freed while
  // it may still use them.
  StopAndWaitForWorker();
  Cleanup();
}

void TCustomFFmpeg::Reset() {
  // Does nothing until the libraries are loaded, since Cleanup and AllocateOptionContexts call
  // through their function tables.
  if (!LibrariesLoaded()) return;
  Cleanup();
  LoadDefaults();
  Running = false;
  StopFlag = false;
  Finished = false;
  Terminated = false;
  OutputDurationMs = -1;
  // Allocated after Cleanup has freed the previous contexts, so a repeated Reset replaces them
  // rather than leaking them.
  AllocateOptionContexts();
}

void TCustomFFmpeg::Cleanup() {
  if (!LibrariesLoaded()) return;
  FreeOptionContexts();
  ReleaseHookState();
  CloseOutputFiles();
  CloseInputFiles();
  Video.IntraMatrix.reset();
  Video.InterMatrix.reset();
  // Closed only when open and then nulled, so a second Cleanup does not close it again.
  if (Stats.VstatsFile) MyUtilApi.my_fclose(Stats.VstatsFile);
  Stats.VstatsFile = nullptr;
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
  for (int kind = 0; kind < MediaKindCount; ++kind) {
    AVCodecContext* context = AVCodecApi.avcodec_alloc_context3(nullptr);
    // A failed allocation leaves a null slot; a context that was made gets the media type whose
    // number is its slot index.
    if (context) context->codec_type = static_cast<AVMediaType>(kind);
    Generic.CodecOptionContexts[kind] = context;
  }
  Generic.FormatOptionContext = AVFormatApi.avformat_alloc_context();
  // Made with the job's ScalerFlags and kept as the scaler option context until FreeOptionContexts
  // frees it.
  Generic.ScalerOptionContext =
      SwScaleApi.sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_YUV420P,
                                Runtime.ScalerFlags, nullptr, nullptr, nullptr);
}

void TCustomFFmpeg::FreeOptionContexts() {
  for (AVCodecContext*& context : Generic.CodecOptionContexts)
    AVCodecApi.avcodec_free_context(&context);
  // avformat_free_context takes the pointer itself, not its address, so the field is nulled by
  // hand; the codec contexts and dictionaries are nulled by their own free calls.
  AVFormatApi.avformat_free_context(Generic.FormatOptionContext);
  Generic.FormatOptionContext = nullptr;
  SwScaleApi.sws_freeContext(Generic.ScalerOptionContext);
  Generic.ScalerOptionContext = nullptr;
  for (AVDictionary*& options : Generic.EncoderPrivateOptions) AVUtilApi.av_dict_free(&options);
  for (AVDictionary*& options : Generic.DecoderPrivateOptions) AVUtilApi.av_dict_free(&options);
  AVUtilApi.av_dict_free(&Generic.MuxerPrivateOptions);
  AVUtilApi.av_dict_free(&Generic.DemuxerPrivateOptions);
}

// Closes each output's file, deletes it when nothing was written into it and
// frees the context with its streams and the encoder contexts of the job.
void TCustomFFmpeg::CloseOutputFiles() {
  // Walks all MaxFiles slots rather than OutputFileCount, then sets the count to zero.
  for (int file = 0; file < MaxFiles; ++file) {
    ReleaseOutputStreams(file);
    ReleaseOutputContext(Files.OutputFiles[file], true);
  }
  Files.OutputFileCount = 0;
}

// Inputs are closed, never deleted.
void TCustomFFmpeg::CloseInputFiles() {
  for (int file = 0; file < MaxFiles; ++file) {
    ReleaseInputStreams(file);
    // avformat_close_input frees the context and nulls the slot; empty slots are skipped.
    if (Files.InputFiles[file]) AVFormatApi.avformat_close_input(&Files.InputFiles[file]);
  }
  Files.InputFileCount = 0;
}

void TCustomFFmpeg::Log(TEngineLogLevel level, const std::string& message) {
  // Nothing is logged when no handler is set; the level reaches the handler as its number.
  if (OnJobLog) OnJobLog(this, LevelNumber(level), message);
}
