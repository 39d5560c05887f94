// Progress of a running transcode: the progress event or its text line, the
// size summary at the end, and the per-frame video statistics file.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "FFMpegException.h"
#include "StageClock.h"
#include "Transcode.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "binding/MyUtilHlpr.h"
#include "platform/Format.h"

namespace {
// Each column prints one hex digit, round(log2(count + 1)), for the counts of QP 0 to 31: a count
// of 0 shows 0, 1 shows 1, 3 shows 2 and 1000 shows A. The counts passed to AppendQpHistogram must
// hold at least this many entries.
constexpr int HistogramColumns = 32;
// Larger than any stream position, so the first positive position found in PrintReport replaces it
// as the minimum.
constexpr double NoOutputTime = 1e10;
// The floor for the time that byte counts are divided by, so a bitrate stays finite before
// anything is muxed.
constexpr double SmallestOutputTime = 0.01;

// A fixed text buffer that C-style pieces are appended to, each cut at the
// space that remains.
class TReportText {
 public:
  // The end of the text is found with strlen, which works because text_ starts zeroed. The
  // remaining space is passed as the limit, so a piece that does not fit is cut and later pieces
  // are dropped.
  template <typename... TArgs>
  void Append(const char* format, TArgs... args) {
    const size_t used = std::strlen(text_.data());
    // Full once only the terminator still fits, for example with 1023 characters used.
    if (used + 1 >= text_.size()) return;
    MyUtilApi.my_snprintf(text_.data() + used, text_.size() - used, format, args...);
  }
  const char* Text() const { return text_.data(); }

 private:
  std::array<char, 1024> text_{};
};

// Turns the encoder's lambda into a QP, so a Quality of twice FF_QP2LAMBDA reports q=2.0. A stream
// that is only copied reports -1.
double Quantiser(const OutputStream& output, const TCodedPicture& coded) {
  return output.EncodingNeeded ? static_cast<double>(coded.Quality) / FF_QP2LAMBDA : -1.0;
}

// The PSNR in dB is -10·log10(error / scale): an error of 0.001 of the scale gives 30 dB, and an
// error of 0 gives infinity.
double PlanePsnr(double error, double scale) {
  return -10.0 * std::log10(error / scale);
}

// Per plane of the last picture, or of the whole stream at the end.
void AppendPsnr(TReportText& text, const AVCodecContext* enc, const TCodedPicture& coded,
                const std::array<uint64_t, 4>& errorSums, int frame, bool isLast) {
  static const char PlaneLetters[] = "YUV";
  double errorSum = 0;
  double scaleSum = 0;
  text.Append("PSNR=");
  for (int plane = 0; plane < 3; ++plane) {
    // On the last report the error sums of the whole stream are used, and the scale grows by the
    // frame count to match.
    double error = static_cast<double>(isLast ? errorSums[plane] : coded.Error[plane]);
    double scale = static_cast<double>(enc->width) * enc->height * 255.0 * 255.0;
    if (isLast) scale *= frame;
    // Each chroma plane is taken as a quarter of the luma pixels. At 640x480 the Y scale is
    // 307200·255², and U and V each get 76800·255².
    if (plane > 0) scale /= 4;
    errorSum += error;
    scaleSum += scale;
    text.Append("%c:%2.2f ", PlaneLetters[plane], PlanePsnr(error, scale));
  }
  // The combined value is the total error over the total scale, not the average of the three plane
  // values.
  text.Append("*:%2.2f ", PlanePsnr(errorSum, scaleSum));
}

// The quantiser of the last picture, counted into the histogram.
void AppendQpHistogram(TReportText& text, const TCodedPicture& coded, TQuantiserCounts& counts) {
  // A QP outside the counts (negative, or past the end) is not counted, but the histogram is still
  // printed.
  const long qp = std::lround(static_cast<double>(coded.Quality) / FF_QP2LAMBDA);
  if (qp >= 0 && qp < static_cast<long>(counts.size())) ++counts[qp];
  for (int column = 0; column < HistogramColumns; ++column)
    text.Append("%X", static_cast<int>(std::lround(std::log2(counts[column] + 1))));
}
}  // namespace

// Only the first output file is measured. It is 0 while that file or its I/O context does not
// exist yet.
int64_t TTranscode::OutputFileSize() const {
  AVIOContext* io = Files.OutputFiles[0] ? Files.OutputFiles[0]->pb : nullptr;
  if (!io) return 0;
  // What was written: the file on disk lags by the write buffer, and the
  // write position lags the size after a muxer went back to patch a header.
  const int64_t size = AVFormatApi.avio_size(io);
  const int64_t position = AVFormatApi.avio_seek(io, 0, SEEK_CUR);
  // Either avio call can return a negative error code, so the result is floored at 0.
  return std::max<int64_t>({size, position, 0});
}

// The overhead is (file size − payload) / payload · 100: a payload of 1000 kB in a file of 1020 kB
// gives 2%.
void TTranscode::ReportMuxingOverhead(int64_t size) {
  const double raw = static_cast<double>(Stats.AudioSize + Stats.VideoSize + Stats.ExtraSize);
  Log(TEngineLogLevel::Info,
      Format(
          "video:%1.0fkB audio:%1.0fkB global headers:%1.0fkB muxing overhead %f%%\r\n",
          {static_cast<double>(Stats.VideoSize) / 1024, static_cast<double>(Stats.AudioSize) / 1024,
           static_cast<double>(Stats.ExtraSize) / 1024,
           (static_cast<double>(size) - raw) * 100 / raw}));
}

// Long on purpose: one pass over the outputs builds the whole line.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
void TTranscode::PrintReport(bool isLast) {
  // These -1 values reach OnJobProgress when there is no video stream.
  int frame = -1;
  int fps = -1;
  double quality = -1.0;
  // The encoder thread notes its packets meanwhile.
  std::unique_lock lock(OutputLock);
  const int64_t size = OutputFileSize();
  TReportText text;
  double outputTime = NoOutputTime;
  bool video = false;
  for (const auto& entry : Tables.OutputStreamTable) {
    const OutputStream& output = *entry;
    const AVCodecContext* enc = output.Encoder;
    const bool isVideo = enc->codec_type == AVMEDIA_TYPE_VIDEO;
    const TCodedPicture& coded = Encode.Coded(output);
    // A second or later video stream adds only its own q.
    if (video && isVideo) text.Append("q=%2.1f ", Quantiser(output, coded));
    if (!video && isVideo) {
      // av_gettime counts microseconds, so this is the number of seconds since Job.TimerStart.
      const float elapsed =
          static_cast<float>(AVUtilApi.av_gettime() - Job.TimerStart) / 1000000.0f;
      frame = output.FrameNumber;
      // This return also happens on the last call, and then neither the line nor the overhead
      // summary is reported.
      if (frame < 1) return;
      // The fps is rounded to the nearest whole number: 250 frames in 9.8 s gives 25.5 + 0.5,
      // which is 26. It is 0 within the first second.
      fps = elapsed > 1 ? static_cast<int>(std::trunc(frame / elapsed + 0.5)) : 0;
      quality = Quantiser(output, coded);
      text.Append("frame=%5d fps=%3d q=%3.1f ", frame, fps, quality);
      if (isLast) text.Append("L");
      if (Stats.QpHistogram) AppendQpHistogram(text, coded, quantiserCounts_);
      if (enc->flags & AV_CODEC_FLAG_PSNR)
        AppendPsnr(text, enc, coded, Encode.ErrorSum(output), frame, isLast);
      video = true;
    }
    // The position is in seconds: 90000 ticks at a time base of 1/90000 is 1.0.
    const double position =
        static_cast<double>(Mux.Position(output)) * av_q2d(output.Stream->time_base);
    if (position > 0 && position < outputTime) outputTime = position;
  }
  // Nothing muxed yet counts as the smallest time, not as no time at all.
  if (outputTime < SmallestOutputTime || outputTime == NoOutputTime)
    outputTime = SmallestOutputTime;
  // A stream that starts late would pull the time back: what was reported
  // stays reported.
  outputTime = std::max(outputTime, Tables.ReportedOutputTime);
  Tables.ReportedOutputTime = outputTime;
  lock.unlock();
  if (Job.OnJobProgress || VerbosityReaches(TEngineLogLevel::Info) || isLast) {
    // Bytes times 8, over seconds, over 1000: 1,250,000 bytes in 10 s gives 1000 kbit/s.
    const double bitRate = static_cast<double>(size) * 8 / outputTime / 1000;
    text.Append("size=%8.0fkB time=%0.2f bitrate=%6.1fkbits/s", static_cast<double>(size) / 1024,
                outputTime, bitRate);
    if (VerbosityReaches(TEngineLogLevel::Debug))
      text.Append(" dup=%d drop=%d", Stats.FramesDup, Stats.FramesDrop);
    // With a callback, the text line is built but never logged. The callback gets the time as
    // whole milliseconds.
    if (Job.OnJobProgress) {
      Job.OnJobProgress(&Job, frame, fps, static_cast<int>(std::trunc(outputTime * 1000)),
                        static_cast<float>(quality), static_cast<float>(bitRate), size,
                        Job.OutputDurationMs);
    } else if (VerbosityReaches(TEngineLogLevel::Error) && Job.OnJobLog) {
      Log(TEngineLogLevel::Info, text.Text());
    }
  }
  // The summary is sent whether or not a progress callback is set.
  if (isLast && VerbosityReaches(TEngineLogLevel::Error) && Job.OnJobLog)
    ReportMuxingOverhead(size);
}

// The stats file is opened on the first call even for a non-video stream, and an FFMpegException
// naming the file is thrown when it cannot be opened.
void TTranscode::DoVideoStats(const OutputStream& output, int frameSize) {
  if (!Stats.VstatsFile) {
    const std::string name = Stats.VstatsFileName.value_or("");
    Stats.VstatsFile.reset(MyUtilApi.my_fopen(name.c_str(), "w"));
    if (!Stats.VstatsFile) throw FFMpegException("fopen fail: " + name);
  }
  const AVCodecContext* enc = output.Encoder;
  if (enc->codec_type != AVMEDIA_TYPE_VIDEO) return;
  FILE* file = Stats.VstatsFile.get();
  MyUtilApi.my_fprintf(file, "frame= %5d q= %2.1f ", output.FrameNumber,
                       static_cast<double>(Encode.Coded(output).Quality) / FF_QP2LAMBDA);
  // For each frame, only the luma PSNR of that picture is written.
  if (enc->flags & AV_CODEC_FLAG_PSNR)
    MyUtilApi.my_fprintf(file, "PSNR= %6.2f ",
                         PlanePsnr(static_cast<double>(Encode.Coded(output).Error[0]),
                                   static_cast<double>(enc->width) * enc->height * 255.0 * 255.0));
  MyUtilApi.my_fprintf(file, "f_size= %6d ", frameSize);
  const double timeBase = av_q2d(enc->time_base);
  // The stream time is SyncOpts ticks of the encoder time base, at least 0.01 s.
  const double time = std::max(SmallestOutputTime, static_cast<double>(output.SyncOpts) * timeBase);
  // The frame is taken to last one tick: 5000 bytes at a time base of 1/25 gives 5000·8·25/1000 =
  // 1000 kbit/s.
  const double bitRate = frameSize * 8 / timeBase / 1000;
  // The average is all video bytes so far over the stream time.
  const double average = static_cast<double>(Stats.VideoSize) * 8 / time / 1000;
  MyUtilApi.my_fprintf(file, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
                       static_cast<double>(Stats.VideoSize) / 1024, time, bitRate, average);
  MyUtilApi.my_fprintf(file, "type= %c\n",
                       AVUtilApi.av_get_picture_type_char(
                           static_cast<AVPictureType>(Encode.Coded(output).PictureType)));
}
