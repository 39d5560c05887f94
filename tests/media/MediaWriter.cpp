/*
 * Writes a generated test clip through libavformat, following a container plan of streams and a
 * set of media options. WriteMedia builds one source per planned stream; each adds its stream and,
 * when encoded, opens its encoder before the header. Labels, programs, tags, an optional cover and
 * chapters follow, then the file is opened and the header written. WriteContent asks whichever
 * unfinished source is earliest on the clip's clock for its next unit, then drains every encoder
 * before the trailer. TOutputFile owns the muxer throughout and deletes a file left unfinished.
 */
#include "MediaWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "AviRateHeader.h"
#include "MediaSignals.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/SwScaleHlpr.h"
#include "platform/Format.h"

namespace {
constexpr AVRational CaptionTimeBase{1, 1000};
// Captions start every 500 ms and each lasts 400 ms, leaving 100 ms between them.
constexpr int64_t CaptionIntervalMs = 500;
constexpr int64_t CaptionLengthMs = 400;
// Sample count per frame for encoders that take any count.
constexpr int FreeAudioFrameSize = 1024;
// Sets the encoder's gop_size: at most 12 pictures from one key picture to the next.
constexpr int PictureGroupSize = 12;
// Irregular pictures run on a millisecond clock; their lengths cycle
// through these halves of a nominal picture (average: one picture).
constexpr AVRational VariableRateTimeBase{1, 1000};
// At 25 pictures per second a half is 20 ms, so the lengths run 40, 20, 60, 80, 20, 20 ms. The 12
// halves of a cycle make 240 ms, the length of 6 regular pictures.
constexpr int VariableRateHalves[] = {2, 1, 3, 4, 1, 1};
// The side data is 9 int32 entries, 36 bytes.
constexpr int DisplayMatrixBytes = 9 * sizeof(int32_t);

// av_strerror fails on codes it has no text for; the number is shown instead.
std::string LibraryErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (AVUtilApi.av_strerror(code, text, sizeof text) < 0) return Format("error %d", {code});
  return text;
}

// The free functions take a pointer to the pointer and null it. Only the deleter's local copy is
// nulled, and the unique_ptr is gone by then anyway.
struct TCodecContextFree {
  void operator()(AVCodecContext* context) const { AVCodecApi.avcodec_free_context(&context); }
};
struct TFrameFree {
  void operator()(AVFrame* frame) const { AVUtilApi.av_frame_free(&frame); }
};
struct TPacketFree {
  void operator()(AVPacket* packet) const { AVCodecApi.av_packet_free(&packet); }
};
using TCodecContextPtr = std::unique_ptr<AVCodecContext, TCodecContextFree>;
using TFramePtr = std::unique_ptr<AVFrame, TFrameFree>;
using TPacketPtr = std::unique_ptr<AVPacket, TPacketFree>;
struct TScalerFree {
  void operator()(SwsContext* scaler) const { SwScaleApi.sws_freeContext(scaler); }
};
using TScalerPtr = std::unique_ptr<SwsContext, TScalerFree>;
// Owns an AVChannelLayout and uninits it on destruction. Copying is deleted because two copies
// would uninit the same layout twice.
struct TChannelLayout {
  AVChannelLayout Layout{};
  TChannelLayout() = default;
  TChannelLayout(const TChannelLayout&) = delete;
  TChannelLayout& operator=(const TChannelLayout&) = delete;
  ~TChannelLayout() { AVUtilApi.av_channel_layout_uninit(&Layout); }
};

// Owns an option dictionary. Address lets avcodec_open2 take the entries it uses and leave the
// rest, and the destructor frees whatever remains.
class TDictionary {
 public:
  TDictionary() = default;
  TDictionary(const TDictionary&) = delete;
  TDictionary& operator=(const TDictionary&) = delete;
  ~TDictionary() { AVUtilApi.av_dict_free(&dictionary_); }
  // Flags 0 makes a second Set of a key replace the first value.
  void Set(const char* key, const char* value) {
    AVUtilApi.av_dict_set(&dictionary_, key, value, 0);
  }
  AVDictionary** Address() { return &dictionary_; }

 private:
  AVDictionary* dictionary_ = nullptr;
};

// The muxer and the file it writes. A muxer stopped half-way still gets
// its trailer, so it frees what it holds, and its unfinished file goes.
class TOutputFile {
 public:
  TOutputFile() = default;
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;
  // The steps run in order: the trailer while the muxer can still write, then close the file, then
  // free the context, and only after that delete the file.
  ~TOutputFile() {
    if (!context_) return;
    // A muxer with a header but no trailer gets one here, so it releases what it holds even after
    // an earlier failure.
    if (headerWritten_ && !trailerWritten_) AVFormatApi.av_write_trailer(context_);
    // The context's I/O is closed only when Open opened it; AVFMT_NOFILE muxers never get one
    // here.
    if (fileOpen_) AVFormatApi.avio_closep(&context_->pb);
    AVFormatApi.avformat_free_context(context_);
    std::error_code ignored;
    // Deletes the file only when this class opened it and the trailer did not succeed. The error
    // code is swallowed so the destructor cannot throw.
    if (fileOpen_ && !complete_) std::filesystem::remove(fileName_, ignored);
  }

  // Stores the name first so that later failure messages can name the file. The check also covers
  // a non-negative result that left no context.
  bool Create(const char* muxer, const std::string& fileName, std::string& error) {
    fileName_ = fileName;
    const int result =
        AVFormatApi.avformat_alloc_output_context2(&context_, nullptr, muxer, fileName.c_str());
    if (result >= 0 && context_) return true;
    error = Format("cannot create the %s muxer: %s", {muxer, LibraryErrorText(result)});
    return false;
  }

  bool Open(std::string& error) {
    // Muxers flagged AVFMT_NOFILE do their own I/O. fileOpen_ stays false for them, so the
    // destructor neither closes nor deletes anything.
    if (context_->oformat->flags & AVFMT_NOFILE) return true;
    const int result = AVFormatApi.avio_open(&context_->pb, fileName_.c_str(), AVIO_FLAG_WRITE);
    if (result < 0) return Fail(error, "cannot write %s: %s", result);
    fileOpen_ = true;
    return true;
  }

  // Must follow Open and the setup of every stream, chapter and tag. The muxer may change each
  // stream's time_base here, which is why packets are rescaled later, not before.
  bool WriteHeader(std::string& error) {
    const int result = AVFormatApi.avformat_write_header(context_, nullptr);
    if (result < 0) return Fail(error, "cannot start %s: %s", result);
    headerWritten_ = true;
    return true;
  }

  bool WritePacket(AVPacket& packet, std::string& error) {
    // av_interleaved_write_frame takes over the packet's data and leaves it blank, so each source
    // refills the same AVPacket for the next write.
    const int result = AVFormatApi.av_interleaved_write_frame(context_, &packet);
    return result >= 0 || Fail(error, "cannot write a packet to %s: %s", result);
  }

  bool WriteTrailer(std::string& error) {
    // Set before the call so the destructor never writes a second trailer, even when this one
    // fails. complete_ stays false on failure, and the file is then deleted.
    trailerWritten_ = true;
    const int result = AVFormatApi.av_write_trailer(context_);
    complete_ = result >= 0;
    return complete_ || Fail(error, "cannot finish %s: %s", result);
  }

  AVFormatContext* Context() const { return context_; }
  // True when the muxer wants codec headers in the stream parameters rather than inside the
  // packets.
  bool WantsGlobalHeader() const { return context_->oformat->flags & AVFMT_GLOBALHEADER; }

 private:
  // Every message passed here has two %s: the file name, then the library's error text.
  bool Fail(std::string& error, const char* format, int code) const {
    error = Format(format, {fileName_, LibraryErrorText(code)});
    return false;
  }

  // Owned by this class and freed in the destructor; null until Create succeeds.
  AVFormatContext* context_ = nullptr;
  std::string fileName_;
  // Which parts of the lifetime were reached, so the destructor undoes exactly those.
  bool fileOpen_ = false;
  bool headerWritten_ = false;
  bool trailerWritten_ = false;
  bool complete_ = false;
};

// One stream of the clip, producing its content in presentation order.
class TStreamSource {
 public:
  virtual ~TStreamSource() = default;
  virtual bool Setup(TOutputFile& output, const TStreamPlan& plan, const TMediaOptions& options,
                     std::string& error) = 0;
  // Uses >= because audio advances by whole frames and skips gaps, so next_ can pass count_.
  bool Done() const { return next_ >= count_; }
  // Time of the next unit from the start of the clip, without any start offset. WriteContent
  // compares these values across streams.
  virtual double NextTimeSec() const = 0;
  // Writes the next picture, sample block or caption.
  virtual bool WriteNext(TOutputFile& output, std::string& error) = 0;
  // Writes what the stream still holds back once all content went in.
  virtual bool Finish(TOutputFile& /*output*/, std::string& /*error*/) { return true; }
  AVStream* Stream() const { return stream_; }

 protected:
  bool AddStream(TOutputFile& output, std::string& error) {
    // The stream belongs to the format context, not to this source.
    stream_ = AVFormatApi.avformat_new_stream(output.Context(), nullptr);
    if (stream_) return true;
    error = "cannot add a stream";
    return false;
  }

  AVStream* stream_ = nullptr;
  int64_t next_ = 0;   // position of the next unit (picture, sample, caption)
  int64_t count_ = 0;  // units in the clip
};

// Streams whose packets come from an FFmpeg encoder. Draining with a null frame is the final step.
class TEncodedSource : public TStreamSource {
 public:
  bool Finish(TOutputFile& output, std::string& error) override {
    return Encode(output, nullptr, error);
  }

 protected:
  // Finds the encoder by name, adds the stream and allocates the context, frame and packet. Bit
  // rate and header flags must be set before OpenEncoder, because avcodec_open2 reads them.
  bool CreateEncoder(TOutputFile& output, const TStreamPlan& plan, std::string& error) {
    codec_ = AVCodecApi.avcodec_find_encoder_by_name(plan.Encoder);
    if (!codec_) {
      error = Format("encoder %s is not available", {plan.Encoder});
      return false;
    }
    if (!AddStream(output, error)) return false;
    encoder_.reset(AVCodecApi.avcodec_alloc_context3(codec_));
    frame_.reset(AVUtilApi.av_frame_alloc());
    packet_.reset(AVCodecApi.av_packet_alloc());
    if (!encoder_ || !frame_ || !packet_) {
      error = Format("out of memory setting up the %s encoder", {plan.Encoder});
      return false;
    }
    // A zero or negative plan value keeps the encoder's own default bit rate.
    if (plan.BitRate > 0) encoder_->bit_rate = plan.BitRate;
    if (output.WantsGlobalHeader()) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return true;
  }

  bool OpenEncoder(std::string& error) {
    TDictionary settings;
    // One thread keeps the output the same from run to run.
    settings.Set("threads", "1");
    // Options an encoder does not know stay in the dictionary and are freed with it.
    SetQuickEncoding(settings);
    // The codec parameters are copied after opening, because only an opened encoder has its final
    // frame size and its extradata (such as a global header).
    int result = AVCodecApi.avcodec_open2(encoder_.get(), codec_, settings.Address());
    if (result < 0) return Fail(error, "cannot open the %s encoder: %s", result);
    result = AVCodecApi.avcodec_parameters_from_context(stream_->codecpar, encoder_.get());
    if (result < 0) return Fail(error, "cannot describe the %s stream: %s", result);
    stream_->time_base = encoder_->time_base;  // a hint; the muxer picks its own
    return true;
  }

  // The fastest settings of the slow encoders, and their chatter off.
  void SetQuickEncoding(TDictionary& settings) const {
    // Picked by codec name, so other encoders get only the thread setting.
    const std::string name = codec_->name;
    if (name == "libx264" || name == "libx265") settings.Set("preset", "ultrafast");
    if (name == "libx265")
      settings.Set("x265-params",
                   ("log-level=error:pools=none:frame-threads=1" + x265Extra_).c_str());
    if (name == "libvpx-vp9" || name == "libvpx") {
      settings.Set("deadline", "realtime");
      settings.Set("cpu-used", "8");
    }
  }

  // More x265 parameters of the clip (its HDR grade), each led by ':'.
  std::string x265Extra_;

  bool AllocateFrameBuffers(std::string& error) {
    // The frame's format and size or sample count must already be set; alignment 0 lets libavutil
    // choose.
    const int result = AVUtilApi.av_frame_get_buffer(frame_.get(), 0);
    return result >= 0 || Fail(error, "cannot allocate a %s frame: %s", result);
  }

  bool MakeFrameWritable(std::string& error) {
    // The encoder may still hold a reference to the previous frame's buffers. In that case
    // av_frame_make_writable gives the frame new buffers, so drawing cannot change a picture still
    // waiting to be encoded.
    const int result = AVUtilApi.av_frame_make_writable(frame_.get());
    return result >= 0 || Fail(error, "cannot reuse a %s frame: %s", result);
  }

  // Sends one frame (nullptr drains the encoder) and writes every packet
  // that comes out.
  bool Encode(TOutputFile& output, const AVFrame* frame, std::string& error) {
    // A null frame puts the encoder into draining; any frame sent after that is refused.
    int result = AVCodecApi.avcodec_send_frame(encoder_.get(), frame);
    if (result < 0) return Fail(error, "the %s encoder refused a frame: %s", result);
    while (true) {
      result = AVCodecApi.avcodec_receive_packet(encoder_.get(), packet_.get());
      // EAGAIN means the encoder wants more input, and AVERROR_EOF means a drain has finished;
      // neither is an error.
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
      if (result < 0) return Fail(error, "the %s encoder failed: %s", result);
      // Without a duration the muxer cannot place the end of the last picture.
      if (encoder_->codec_type == AVMEDIA_TYPE_VIDEO && packet_->duration <= 0)
        packet_->duration = PictureLength(packet_->pts);
      // Rescales to the stream's time_base as the muxer left it after the header. The duration was
      // set in encoder ticks before this, so it is rescaled too.
      AVCodecApi.av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
      // With decode-order stamps, the packet keeps its decode time as its presentation time as
      // well.
      if (decodeOrderStamps_) packet_->pts = packet_->dts;
      packet_->stream_index = stream_->index;
      if (!output.WritePacket(*packet_, error)) return false;
    }
  }

  // The format's two %s are the codec's name and the library's error text.
  bool Fail(std::string& error, const char* format, int code) const {
    error = Format(format, {codec_->name, LibraryErrorText(code)});
    return false;
  }

  // The length of the picture at that time, in encoder ticks.
  virtual int64_t PictureLength(int64_t /*pts*/) { return 1; }

  const AVCodec* codec_ = nullptr;
  TCodecContextPtr encoder_;
  TFramePtr frame_;
  TPacketPtr packet_;
  // The clip's start offset on the encoder's clock, added to every frame's pts.
  int64_t firstPts_ = 0;
  bool decodeOrderStamps_ = false;
};

int ScaledSize(int size, int divisor) {
  // A divisor of 1 or less keeps the size. Otherwise the result is rounded down to even with a
  // floor of 2: 100 / 3 gives 32, and 3 / 4 gives 2.
  return divisor <= 1 ? size : std::max(2, size / divisor & ~1);
}

// Stored pictures: the clip's own size and pixel format, drawn in YUV420P
// and converted by libswscale when the format differs.
class TVideoSource : public TEncodedSource {
 public:
  // The order matters: every encoder field is set before OpenEncoder, the display matrix needs the
  // stream, and frames are allocated once the pixel format is final.
  bool Setup(TOutputFile& output, const TStreamPlan& plan, const TMediaOptions& options,
             std::string& error) override {
    if (!CreateEncoder(output, plan, error)) return false;
    AVCodecContext& encoder = *encoder_;
    encoder.width = ScaledSize(options.Width, plan.SizeDivisor);
    encoder.height = ScaledSize(options.Height, plan.SizeDivisor);
    if (!ChoosePixelFormat(options, error)) return false;
    DescribeHdr(options);
    variableRate_ = options.VariableFrameRate;
    // The inverse of the frame rate, so one tick is one picture: 30000/1001 gives a 1001/30000
    // time base.
    nominal_ = AVRational{options.FrameRateDen, options.FrameRateNum};
    encoder.time_base = variableRate_ ? VariableRateTimeBase : nominal_;
    encoder.framerate = AVRational{options.FrameRateNum, options.FrameRateDen};
    encoder.gop_size = PictureGroupSize;
    // Uses the requested B-frame count, else 2 when decode-order stamps are wanted, else none.
    // Without B-frames, decode order and presentation order are the same.
    encoder.max_b_frames = options.BFrames > 0         ? options.BFrames
                           : options.DecodeOrderStamps ? 2
                                                       : 0;
    decodeOrderStamps_ = options.DecodeOrderStamps;
    // A zero numerator leaves the aspect ratio unspecified, which WriteMedia relies on for
    // KeepAspectUnset.
    encoder.sample_aspect_ratio = AVRational{options.SampleAspectNum, options.SampleAspectDen};
    stream_->sample_aspect_ratio = encoder.sample_aspect_ratio;
    SetDisplayMatrix(options);
    // The orientation pattern is drawn even with no turn; the matrix is then the identity and the
    // pattern appears upright.
    orientation_ =
        options.OrientationPattern || options.RotationDegrees != 0 || options.FlipHorizontal;
    if (!OpenEncoder(error) || !AttachDisplayMatrix(options, error)) return false;
    if (!AllocatePictures(error)) return false;
    const double rate = static_cast<double>(options.FrameRateNum) / options.FrameRateDen;
    // Two seconds at 25 pictures per second gives 50 pictures; at least one is always written.
    count_ = std::max<int64_t>(1, std::llround(options.DurationSec * rate));
    // The offset goes through microseconds to the encoder clock: 0.4 s is 10 ticks at 1/25, or 400
    // on the variable-rate millisecond clock.
    firstPts_ = AVUtilApi.av_rescale_q(std::llround(options.StartOffsetSec * AV_TIME_BASE),
                                       AV_TIME_BASE_Q, encoder.time_base);
    // Counted in pictures, so a custom filler sees positions that continue from the offset.
    firstPicture_ = std::llround(options.StartOffsetSec * rate);
    filler_ = options.PictureFiller;
    // The default filler applies to any non-empty Hdr. Every value other than "hlg", "bt709"
    // included, gets the PQ code values.
    if (!filler_ && !options.Hdr.empty())
      filler_ = [hlg = options.Hdr == "hlg"](AVFrame& picture, int64_t) {
        FillHdrPatches(picture, hlg);
      };
    return true;
  }

  double NextTimeSec() const override {
    // PictureTime gives ticks, converted to seconds by the encoder's time base. Variable-rate
    // picture 3 comes after 2 + 1 + 3 halves, which is 120 ms at 25 pictures per second.
    return static_cast<double>(PictureTime(next_)) * encoder_->time_base.num /
           encoder_->time_base.den;
  }

  bool WriteNext(TOutputFile& output, std::string& error) override {
    if (!MakeFrameWritable(error)) return false;
    // Draws straight into the encoder's frame when it is YUV420P, and otherwise into drawn_ for
    // conversion.
    AVFrame& canvas = drawn_ ? *drawn_ : *frame_;
    if (filler_)
      filler_(canvas, firstPicture_ + next_);
    else
      Draw(canvas);
    // Converts into frame_, whose buffers MakeFrameWritable already made writable.
    if (drawn_ && !Convert(error)) return false;
    frame_->pts = firstPts_ + PictureTime(next_);
    // Each length is stored under its pts, because packets leave the encoder reordered and Encode
    // finds their length by pts.
    lengths_[frame_->pts] = PictureTime(next_ + 1) - PictureTime(next_);
    ++next_;
    return Encode(output, frame_.get(), error);
  }

 protected:
  int64_t PictureLength(int64_t pts) override {
    // Each entry is erased once used, so the map holds only pictures that have not yet come out. A
    // pts it lacks counts as one tick.
    const auto found = lengths_.find(pts);
    if (found == lengths_.end()) return 1;
    const int64_t length = found->second;
    lengths_.erase(found);
    return length;
  }

 private:
  // BT.2020 in limited range with the PQ or HLG transfer; an HDR10 grade
  // carries the mastering display (P3 primaries, 1000 nits) and its light
  // levels.
  void DescribeHdr(const TMediaOptions& options) {
    // With no grade requested, the encoder's colour tags stay at their defaults.
    if (options.Hdr.empty()) return;
    AVCodecContext& encoder = *encoder_;
    if (options.Hdr == "bt709") {
      encoder.color_primaries = AVCOL_PRI_BT709;
      encoder.color_trc = AVCOL_TRC_BT709;
      encoder.colorspace = AVCOL_SPC_BT709;
      encoder.color_range = AVCOL_RANGE_MPEG;
      return;
    }
    encoder.color_primaries = AVCOL_PRI_BT2020;
    encoder.colorspace = AVCOL_SPC_BT2020_NCL;
    encoder.color_range = AVCOL_RANGE_MPEG;
    const bool hlg = options.Hdr == "hlg";
    encoder.color_trc = hlg ? AVCOL_TRC_ARIB_STD_B67 : AVCOL_TRC_SMPTE2084;
    // The caller's mastering description wins; otherwise this fixed one is used.
    const std::string masterDisplay =
        options.MasterDisplay.empty()
            ? "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)"
            : options.MasterDisplay;
    // Only a PQ grade gets the HDR10 x265 parameters; HLG is described by its colour tags alone.
    if (!hlg) x265Extra_ = ":hdr10=1:master-display=" + masterDisplay + ":max-cll=1000,400";
  }

  bool ChoosePixelFormat(const TMediaOptions& options, std::string& error) {
    // Defaults to YUV420P, the only format the fillers draw. Other formats are reached through
    // conversion.
    encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
    if (!options.PixelFormat.empty())
      encoder_->pix_fmt = AVUtilApi.av_get_pix_fmt(options.PixelFormat.c_str());
    if (encoder_->pix_fmt == AV_PIX_FMT_NONE) {
      error = Format("unknown pixel format %s", {options.PixelFormat});
      return false;
    }
    const AVPixelFormat* formats = codec_->pix_fmts;
    // An encoder that lists no pixel formats is given the chosen one unchecked.
    if (!formats) return true;
    for (; *formats != AV_PIX_FMT_NONE; ++formats)
      if (*formats == encoder_->pix_fmt) return true;
    error = Format("the %s encoder takes no %s pictures",
                   {codec_->name, AVUtilApi.av_get_pix_fmt_name(encoder_->pix_fmt)});
    return false;
  }

  // RotationDegrees is the clockwise turn a player applies; the matrix
  // works on picture coordinates whose y axis points down.
  void SetDisplayMatrix(const TMediaOptions& options) {
    // Rotation comes first and the horizontal flip is applied to that result. Draw also reads
    // matrix_, so the pixels and the side data describe the same turn.
    AVUtilApi.av_display_rotation_set(matrix_, options.RotationDegrees);
    if (options.FlipHorizontal) AVUtilApi.av_display_matrix_flip(matrix_, 1, 0);
  }

  bool AttachDisplayMatrix(const TMediaOptions& options, std::string& error) {
    // No side data for an untouched picture; the matrix would be the identity anyway.
    if (options.RotationDegrees == 0 && !options.FlipHorizontal) return true;
    uint8_t* data =
        AVFormatApi.av_stream_new_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, DisplayMatrixBytes);
    if (!data) {
      error = "cannot attach the display matrix";
      return false;
    }
    // The stream owns the side data buffer; the matrix is copied into it as it is.
    std::memcpy(data, matrix_, DisplayMatrixBytes);
    return true;
  }

  bool AllocatePictures(std::string& error) {
    frame_->format = encoder_->pix_fmt;
    frame_->width = encoder_->width;
    frame_->height = encoder_->height;
    if (!AllocateFrameBuffers(error)) return false;
    // A YUV420P encoder needs no second frame and no scaler.
    if (encoder_->pix_fmt == AV_PIX_FMT_YUV420P) return true;
    drawn_.reset(AVUtilApi.av_frame_alloc());
    if (!drawn_) return Fail(error, "cannot allocate a %s frame: %s", AVERROR(ENOMEM));
    drawn_->format = AV_PIX_FMT_YUV420P;
    drawn_->width = encoder_->width;
    drawn_->height = encoder_->height;
    const int result = AVUtilApi.av_frame_get_buffer(drawn_.get(), 0);
    if (result < 0) return Fail(error, "cannot allocate a %s frame: %s", result);
    // Same size on both sides, so only the pixel format changes. SWS_POINT copies the nearest
    // samples instead of blending them.
    scaler_.reset(SwScaleApi.sws_getContext(drawn_->width, drawn_->height, AV_PIX_FMT_YUV420P,
                                            frame_->width, frame_->height, encoder_->pix_fmt,
                                            SWS_POINT, nullptr, nullptr, nullptr));
    if (scaler_) return true;
    error =
        Format("cannot convert pictures to %s", {AVUtilApi.av_get_pix_fmt_name(encoder_->pix_fmt)});
    return false;
  }

  void Draw(AVFrame& picture) const {
    // Without a filler, the moving-bar picture is indexed by next_ alone, with no start offset.
    if (orientation_)
      FillOrientationPicture(picture, matrix_);
    else
      FillPicture(picture, next_);
  }

  bool Convert(std::string& error) {
    // Converts the whole picture in one slice; a negative result is a failure.
    const int result = SwScaleApi.sws_scale(scaler_.get(), drawn_->data, drawn_->linesize, 0,
                                            drawn_->height, frame_->data, frame_->linesize);
    return result >= 0 || Fail(error, "cannot convert a picture for %s: %s", result);
  }

  // The time of picture index on the encoder's clock, from the clip's start.
  int64_t PictureTime(int64_t index) const {
    // Under a constant rate, the tick count equals the picture index.
    if (!variableRate_) return index;
    constexpr int64_t cycle = std::size(VariableRateHalves);
    int64_t halves = 0;
    // Adds the halves of whole cycles and of the partial cycle, then rescales from half pictures
    // to milliseconds. Picture 8 at 25 per second: 12 + 2 + 1 = 15 halves of 20 ms, which is 300
    // ms.
    for (int64_t i = 0; i < index % cycle; ++i) halves += VariableRateHalves[i];
    int64_t cycleHalves = 0;
    for (const int length : VariableRateHalves) cycleHalves += length;
    halves += index / cycle * cycleHalves;
    return AVUtilApi.av_rescale_q(halves, AVRational{nominal_.num, 2 * nominal_.den},
                                  VariableRateTimeBase);
  }

  // The display matrix as libavutil lays it out, filled by SetDisplayMatrix.
  int32_t matrix_[9] = {};
  bool orientation_ = false;
  bool variableRate_ = false;
  AVRational nominal_{1, 25};
  // The scaler converts from drawn_ into frame_; both are null for YUV420P output.
  TFramePtr drawn_;  // the drawing when the stored format is not YUV420P
  TScalerPtr scaler_;
  std::map<int64_t, int64_t> lengths_;  // picture lengths by time, until encoded
  // Set by the caller or to the HDR patches; when empty, Draw is used.
  std::function<void(AVFrame&, int64_t)> filler_;
  int64_t firstPicture_ = 0;  // the first picture's position in pictures
};

// Audio from a sine per channel or a caller's filler, cut into frames the encoder accepts, with an
// optional gap and start offset.
class TAudioSource : public TEncodedSource {
 public:
  bool Setup(TOutputFile& output, const TStreamPlan& plan, const TMediaOptions& options,
             std::string& error) override {
    if (!CreateEncoder(output, plan, error)) return false;
    AVCodecContext& encoder = *encoder_;
    // Format, rate and layout must be settled before OpenEncoder, because the encoder checks them
    // on opening.
    if (!ChooseSampleFormat(options, error) || !ChooseSampleRate(options, error) ||
        !ChooseChannelLayout(plan, options, error))
      return false;
    // One tick per sample, so pts counts samples from the clip's start.
    encoder.time_base = AVRational{1, options.SampleRate};
    if (options.VbrMp3WithConstantRateHeader) {
      // LAME's variable-rate quality 4: packets of different sizes.
      encoder.flags |= AV_CODEC_FLAG_QSCALE;
      // FF_QP2LAMBDA turns the quality level 4 into the lambda units that global_quality uses.
      encoder.global_quality = 4 * FF_QP2LAMBDA;
    }
    if (!OpenEncoder(error)) return false;
    // An encoder with no fixed frame size, or one that accepts any size, gets 1024 samples per
    // frame.
    const bool anyFrameSize =
        encoder.frame_size <= 0 || (codec_->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
    frameSize_ = anyFrameSize ? FreeAudioFrameSize : encoder.frame_size;
    // Whether the final frame may be shorter than the rest; otherwise every frame is full.
    shortLastFrame_ = anyFrameSize || (codec_->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
    frame_->format = encoder.sample_fmt;
    frame_->sample_rate = encoder.sample_rate;
    frame_->nb_samples = frameSize_;
    // The frame must carry the encoder's own layout, possibly the one ChooseChannelLayout
    // substituted.
    const int result = AVUtilApi.av_channel_layout_copy(&frame_->ch_layout, &encoder.ch_layout);
    if (result < 0) return Fail(error, "cannot set the %s channel layout: %s", result);
    if (!AllocateFrameBuffers(error)) return false;
    // 1.5 s at 48000 Hz is 72000 samples.
    count_ = std::max<int64_t>(1, std::llround(options.DurationSec * options.SampleRate));
    // Both offsets are in samples: 0.1 s plus 0.02 s at 48000 Hz gives a first pts of 5760.
    firstPts_ =
        std::llround((options.StartOffsetSec + options.AudioStartOffsetSec) * options.SampleRate);
    filler_ = options.SoundFiller;
    firstTone_ = plan.FirstTone;
    // Gap position and gap length, both in samples of the clip.
    gapAt_ = std::llround(options.AudioGapAtSec * options.SampleRate);
    gapLength_ = std::llround(options.AudioGapSec * options.SampleRate);
    return true;
  }

  // next_ counts samples, including any gap already skipped.
  double NextTimeSec() const override { return static_cast<double>(next_) / encoder_->sample_rate; }

 private:
  bool ChooseSampleFormat(const TMediaOptions& options, std::string& error) {
    const AVSampleFormat* formats = codec_->sample_fmts;
    if (options.SampleFormat.empty()) {
      // Without a request, the encoder's first listed format is used, or S16 when it lists none.
      encoder_->sample_fmt = formats ? formats[0] : AV_SAMPLE_FMT_S16;
      return true;
    }
    encoder_->sample_fmt = AVUtilApi.av_get_sample_fmt(options.SampleFormat.c_str());
    if (encoder_->sample_fmt == AV_SAMPLE_FMT_NONE) {
      error = Format("unknown sample format %s", {options.SampleFormat});
      return false;
    }
    // An encoder that lists no formats accepts the named one unchecked.
    if (!formats) return true;
    for (; *formats != AV_SAMPLE_FMT_NONE; ++formats)
      if (*formats == encoder_->sample_fmt) return true;
    error = Format("the %s encoder takes no %s samples", {codec_->name, options.SampleFormat});
    return false;
  }

  bool ChooseSampleRate(const TMediaOptions& options, std::string& error) {
    encoder_->sample_rate = options.SampleRate;
    const int* rates = codec_->supported_samplerates;
    // No list means any rate is accepted; a list ends with 0.
    if (!rates) return true;
    for (; *rates != 0; ++rates)
      if (*rates == options.SampleRate) return true;
    error = Format("the %s encoder takes no %d Hz", {codec_->name, options.SampleRate});
    return false;
  }

  // The plan's channel count, else the named layout, else the default one
  // of that many channels; an encoder without it gets the first layout it
  // lists with as many.
  bool ChooseChannelLayout(const TStreamPlan& plan, const TMediaOptions& options,
                           std::string& error) {
    TChannelLayout wanted;
    // A positive plan channel count beats a named layout.
    if (plan.Channels > 0 || options.ChannelLayout.empty()) {
      AVUtilApi.av_channel_layout_default(&wanted.Layout,
                                          plan.Channels > 0 ? plan.Channels : options.Channels);
    } else if (AVUtilApi.av_channel_layout_from_string(&wanted.Layout,
                                                       options.ChannelLayout.c_str()) < 0) {
      error = Format("unknown channel layout %s", {options.ChannelLayout});
      return false;
    }
    const AVChannelLayout* chosen = &wanted.Layout;
    if (const AVChannelLayout* layouts = codec_->ch_layouts) {
      chosen = nullptr;
      // A list entry identical to the wanted layout is preferred. Failing that, the second loop
      // takes the first entry with the same channel count. An encoder that lists only mono and
      // stereo cannot take 6 channels.
      for (const AVChannelLayout* layout = layouts; layout->nb_channels != 0; ++layout)
        if (AVUtilApi.av_channel_layout_compare(layout, &wanted.Layout) == 0) chosen = layout;
      for (const AVChannelLayout* layout = layouts; !chosen && layout->nb_channels != 0; ++layout)
        if (layout->nb_channels == wanted.Layout.nb_channels) chosen = layout;
    }
    if (!chosen) {
      error =
          Format("the %s encoder takes no %d channels", {codec_->name, wanted.Layout.nb_channels});
      return false;
    }
    // Copied into the encoder, so the local layout may be uninited on return.
    const int result = AVUtilApi.av_channel_layout_copy(&encoder_->ch_layout, chosen);
    return result >= 0 || Fail(error, "cannot set the %s channel layout: %s", result);
  }

 public:
  // Encoders that need whole frames get the tone continued to the frame's end.
  bool WriteNext(TOutputFile& output, std::string& error) override {
    if (!MakeFrameWritable(error)) return false;
    // The gap is taken once, at the first frame boundary at or after gapAt_. The skipped samples
    // still count toward count_, so the clip ends on time with fewer samples.
    if (gapLength_ > 0 && next_ >= gapAt_) {
      next_ += gapLength_;
      gapLength_ = 0;
    }
    // With short last frames, 72000 samples at 1152 per frame leave a final frame of 576.
    frame_->nb_samples = shortLastFrame_
                             ? static_cast<int>(std::min<int64_t>(frameSize_, count_ - next_))
                             : frameSize_;
    // A custom filler gets the sample's position including the offsets, while FillTone gets next_
    // alone.
    if (!(filler_ ? filler_(*frame_, firstPts_ + next_, error)
                  : FillTone(*frame_, next_, error, firstTone_)))
      return false;
    frame_->pts = firstPts_ + next_;
    // pts is set before this advance, so it names the frame's first sample.
    next_ += frame_->nb_samples;
    return Encode(output, frame_.get(), error);
  }

 private:
  // Samples per frame as sent, except for a shorter last one.
  int frameSize_ = FreeAudioFrameSize;
  bool shortLastFrame_ = true;
  std::function<bool(AVFrame&, int64_t, std::string&)> filler_;
  int firstTone_ = 0;
  int64_t gapAt_ = 0;      // samples
  // Reset to 0 once the gap has been skipped.
  int64_t gapLength_ = 0;  // samples still to leave out
};

// Text captions "Caption 1", "Caption 2", ... twice a second, written as
// packets without an encoder; the formats differ in codec and packet text.
class TTextCaptionSource : public TStreamSource {
 public:
  bool Setup(TOutputFile& output, const TStreamPlan& /*plan*/, const TMediaOptions& options,
             std::string& error) override {
    // A stream is added with no encoder; the codec parameters are filled here and in Describe.
    if (!AddStream(output, error)) return false;
    stream_->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    stream_->time_base = CaptionTimeBase;
    packet_.reset(AVCodecApi.av_packet_alloc());
    if (!packet_) {
      error = "out of memory setting up the captions";
      return false;
    }
    const double durationMs = options.DurationSec * 1000;
    // Rounds up so the last partial interval still gets a caption: 2.2 s gives 5 captions.
    count_ = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(durationMs / CaptionIntervalMs)));
    firstMs_ = std::llround(options.StartOffsetSec * 1000);
    // The subclass sets the codec and any extradata last, before the header reads them.
    return Describe(options, *stream_->codecpar, error);
  }

  double NextTimeSec() const override {
    // Caption n starts at n × 500 ms from the clip's start.
    return static_cast<double>(next_ * CaptionIntervalMs) / 1000;
  }

  bool WriteNext(TOutputFile& output, std::string& error) override {
    const std::string text = PacketText(next_);
    // av_new_packet allocates the payload plus zeroed padding; the text is not null-terminated.
    if (AVCodecApi.av_new_packet(packet_.get(), static_cast<int>(text.size())) < 0) {
      error = "out of memory writing a caption";
      return false;
    }
    std::memcpy(packet_->data, text.data(), text.size());
    // Both stamps are on the millisecond clock, with the start offset added. Rescaling follows,
    // because the muxer may have changed the stream's time_base.
    packet_->pts = packet_->dts = firstMs_ + next_ * CaptionIntervalMs;
    packet_->duration = CaptionLengthMs;
    // Every caption stands alone, so each one is marked as a key packet.
    packet_->flags |= AV_PKT_FLAG_KEY;
    packet_->stream_index = stream_->index;
    AVCodecApi.av_packet_rescale_ts(packet_.get(), CaptionTimeBase, stream_->time_base);
    ++next_;
    return output.WritePacket(*packet_, error);
  }

 protected:
  // The codec and whatever else the stream needs before the header.
  virtual bool Describe(const TMediaOptions& options, AVCodecParameters& parameters,
                        std::string& error) = 0;
  // The packet of caption index (from 0).
  virtual std::string PacketText(int64_t index) const = 0;

  // Numbers captions from 1: index 0 gives "Caption 1".
  static std::string CaptionText(int64_t index) { return Format("Caption %d", {index + 1}); }

 private:
  TPacketPtr packet_;
  int64_t firstMs_ = 0;
};

// SubRip: the packet is the caption's text alone.
class TCaptionSource : public TTextCaptionSource {
 protected:
  bool Describe(const TMediaOptions& /*options*/, AVCodecParameters& parameters,
                std::string& /*error*/) override {
    // The packet text alone is the SubRip payload, so no extradata is needed.
    parameters.codec_id = AV_CODEC_ID_SUBRIP;
    return true;
  }

  std::string PacketText(int64_t index) const override { return CaptionText(index); }
};

// ASS: the script's header as the codec's extradata, and each packet an
// event as Matroska stores it, led by its read order and without times.
class TAssCaptionSource : public TTextCaptionSource {
 protected:
  bool Describe(const TMediaOptions& options, AVCodecParameters& parameters,
                std::string& error) override {
    parameters.codec_id = AV_CODEC_ID_ASS;
    const std::string header = ScriptHeader(options);
    // Zeroed padding follows the header as codec extradata requires. The codec parameters free it
    // together with the stream.
    parameters.extradata =
        static_cast<uint8_t*>(AVUtilApi.av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!parameters.extradata) {
      error = "out of memory for the ASS header";
      return false;
    }
    std::memcpy(parameters.extradata, header.data(), header.size());
    parameters.extradata_size = static_cast<int>(header.size());
    return true;
  }

  // ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text
  std::string PacketText(int64_t index) const override {
    // Index 0 gives "0,0,Default,,0,0,0,,Caption 1".
    return Format("%d,0,Default,,0,0,0,,%s", {index, CaptionText(index)});
  }

 private:
  // One "Default" style on a script the size of the clip.
  static std::string ScriptHeader(const TMediaOptions& options) {
    // The play resolution is the clip's own size, so caption positions match the picture.
    return Format(
        "[Script Info]\n"
        "ScriptType: v4.00+\n"
        "PlayResX: %d\n"
        "PlayResY: %d\n"
        "\n"
        "[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
        "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
        "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
        "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,"
        "0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n"
        "\n"
        "[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n",
        {options.Width, options.Height});
  }
};

// The test font as an attached file: Matroska stores it from the stream's
// extradata with the header, so the stream takes no packets. The bytes
// are no real font, only the TrueType magic and a seeded filling, enough
// to tell whether a copy carried them over unchanged.
class TFontAttachment : public TStreamSource {
 public:
  static constexpr int FontBytes = 384;

  bool Setup(TOutputFile& output, const TStreamPlan& /*plan*/, const TMediaOptions& /*options*/,
             std::string& error) override {
    // count_ stays 0, so Done is true from the start. WriteContent never selects this source, and
    // only the extradata written with the header remains.
    if (!AddStream(output, error)) return false;
    AVCodecParameters* parameters = stream_->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    parameters->codec_id = AV_CODEC_ID_TTF;
    // Padded and zeroed like all extradata; freed with the stream's codec parameters.
    parameters->extradata =
        static_cast<uint8_t*>(AVUtilApi.av_mallocz(FontBytes + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!parameters->extradata) {
      error = "out of memory for the font";
      return false;
    }
    FillFont(parameters->extradata);
    parameters->extradata_size = FontBytes;
    // The Matroska muxer names and types the attachment from these two tags.
    AVUtilApi.av_dict_set(&stream_->metadata, "filename", "TavrelleTest.ttf", 0);
    AVUtilApi.av_dict_set(&stream_->metadata, "mimetype", "application/x-truetype-font", 0);
    return true;
  }

  double NextTimeSec() const override { return 0; }
  bool WriteNext(TOutputFile& /*output*/, std::string& /*error*/) override { return true; }

 private:
  static void FillFont(uint8_t* bytes) {
    const uint8_t magic[] = {0x00, 0x01, 0x00, 0x00};
    std::memcpy(bytes, magic, sizeof magic);
    uint32_t state = 0x7a5e11e5;
    // A fixed seed makes every run produce the same bytes. Each byte is the top 8 bits of the
    // state after one step.
    for (int i = sizeof magic; i < FontBytes; ++i) {
      state = state * 1664525u + 1013904223u;  // a linear congruential step
      bytes[i] = static_cast<uint8_t>(state >> 24);
    }
  }
};

// Bitmap captions at the times of the text captions: a small box whose
// colour index changes with the caption number, encoded by a subtitle
// encoder such as dvdsub or dvbsub.
class TBitmapCaptionSource : public TEncodedSource {
 public:
  static constexpr int BoxWidth = 32;
  static constexpr int BoxHeight = 16;
  // Room for one encoded caption; the encoder writes into this buffer.
  static constexpr int BufferSize = 65536;

  bool Setup(TOutputFile& output, const TStreamPlan& plan, const TMediaOptions& options,
             std::string& error) override {
    if (!CreateEncoder(output, plan, error)) return false;
    // Captions use the same millisecond clock as the text captions. The canvas is the clip's size,
    // so the box position refers to the picture.
    encoder_->time_base = CaptionTimeBase;
    encoder_->width = options.Width;
    encoder_->height = options.Height;
    if (!OpenEncoder(error)) return false;
    // Set after opening, for the muxer to see at header time.
    stream_->time_base = CaptionTimeBase;
    buffer_.resize(BufferSize);
    const double durationMs = options.DurationSec * 1000;
    count_ = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(durationMs / CaptionIntervalMs)));
    firstMs_ = std::llround(options.StartOffsetSec * 1000);
    return true;
  }

  double NextTimeSec() const override {
    return static_cast<double>(next_ * CaptionIntervalMs) / 1000;
  }

  bool WriteNext(TOutputFile& output, std::string& error) override {
    // The whole box uses one colour index, cycling 1, 2, 3, 1, ... by caption number.
    std::vector<uint8_t> pixels(BoxWidth * BoxHeight, static_cast<uint8_t>(1 + next_ % 3));
    uint32_t palette[4] = {0x00000000, 0xffffffff, 0xffff0000, 0xff0000ff};
    AVSubtitleRect rect{};
    rect.x = 8;
    rect.y = 8;
    rect.w = BoxWidth;
    rect.h = BoxHeight;
    rect.nb_colors = 4;
    rect.type = SUBTITLE_BITMAP;
    rect.data[0] = pixels.data();
    rect.linesize[0] = BoxWidth;
    // The palette goes in the second data plane, four 32-bit entries, 16 bytes.
    rect.data[1] = reinterpret_cast<uint8_t*>(palette);
    rect.linesize[1] = sizeof palette;
    AVSubtitleRect* rects[1] = {&rect};
    AVSubtitle subtitle{};
    const int64_t startMs = firstMs_ + next_ * CaptionIntervalMs;
    // AVSubtitle.pts is in microseconds, while end_display_time is in milliseconds from that
    // start.
    subtitle.pts = startMs * 1000;
    subtitle.end_display_time = CaptionLengthMs;
    subtitle.num_rects = 1;
    subtitle.rects = rects;
    // Returns the number of bytes written into buffer_, or a negative error.
    const int size =
        AVCodecApi.avcodec_encode_subtitle(encoder_.get(), buffer_.data(), BufferSize, &subtitle);
    if (size < 0) return Fail(error, "the %s encoder refused a caption: %s", size);
    if (AVCodecApi.av_new_packet(packet_.get(), size) < 0) {
      error = "out of memory writing a caption";
      return false;
    }
    std::memcpy(packet_->data, buffer_.data(), size);
    // The packet stamps are in milliseconds, rescaled to the stream's time_base below.
    packet_->pts = packet_->dts = startMs;
    packet_->duration = CaptionLengthMs;
    packet_->flags |= AV_PKT_FLAG_KEY;
    packet_->stream_index = stream_->index;
    AVCodecApi.av_packet_rescale_ts(packet_.get(), CaptionTimeBase, stream_->time_base);
    ++next_;
    return output.WritePacket(*packet_, error);
  }

  // Subtitle encoding returns each caption at once and holds nothing back, so there is nothing to
  // drain.
  bool Finish(TOutputFile& /*output*/, std::string& /*error*/) override { return true; }

 private:
  std::vector<uint8_t> buffer_;
  int64_t firstMs_ = 0;
};

// A 64x64 JPEG cover: its stream added before the header, its one packet
// written after it, as muxers take attached pictures.
class TCoverArt {
 public:
  // Encodes first, because both the attachment and the later packet need the JPEG bytes.
  bool Setup(TOutputFile& output, std::string& error) {
    if (!Encode(error)) return false;
    stream_ = AVFormatApi.avformat_new_stream(output.Context(), nullptr);
    if (!stream_) {
      error = "cannot add the cover's stream";
      return false;
    }
    AVCodecParameters* parameters = stream_->codecpar;
    parameters->codec_id = AV_CODEC_ID_MJPEG;
    // Only a muxer named exactly "matroska" takes the attachment path; every other one gets an
    // attached-picture stream.
    attached_ = std::strcmp(output.Context()->oformat->name, "matroska") == 0;
    if (attached_) return AttachFile(error);
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->width = parameters->height = Side;
    parameters->format = AV_PIX_FMT_YUVJ420P;
    stream_->disposition = AV_DISPOSITION_ATTACHED_PIC;
    // The packet's pts of 0 is on this 90 kHz clock.
    stream_->time_base = AVRational{1, 90000};
    AVUtilApi.av_dict_set(&stream_->metadata, "comment", "Cover (front)", 0);
    return true;
  }

  bool Write(TOutputFile& output, std::string& error) {
    // An attached cover went out as extradata with the header, so there is no packet to write.
    if (attached_) return true;
    packet_->stream_index = stream_->index;
    packet_->pts = packet_->dts = 0;
    packet_->flags |= AV_PKT_FLAG_KEY;
    return output.WritePacket(*packet_, error);
  }

 private:
  static constexpr int Side = 64;

  // An orange square through the JPEG encoder.
  bool Encode(std::string& error) {
    const AVCodec* codec = AVCodecApi.avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    // Encoder and picture are freed on return; only the packet is kept.
    const TCodecContextPtr encoder(codec ? AVCodecApi.avcodec_alloc_context3(codec) : nullptr);
    const TFramePtr picture(AVUtilApi.av_frame_alloc());
    packet_.reset(AVCodecApi.av_packet_alloc());
    if (!encoder || !picture || !packet_) {
      error = "no JPEG encoder for the cover";
      return false;
    }
    encoder->width = encoder->height = picture->width = picture->height = Side;
    // YUVJ420P is the full-range 4:2:0 format the JPEG encoder accepts.
    encoder->pix_fmt = AV_PIX_FMT_YUVJ420P;
    picture->format = AV_PIX_FMT_YUVJ420P;
    encoder->time_base = AVRational{1, 25};
    if (AVCodecApi.avcodec_open2(encoder.get(), codec, nullptr) < 0 ||
        AVUtilApi.av_frame_get_buffer(picture.get(), 0) < 0) {
      error = "cannot open the JPEG encoder for the cover";
      return false;
    }
    const uint8_t values[3] = {150, 70, 200};
    // Luma is 64×64 and each chroma plane 32×32, filled row by row because of linesize.
    for (int plane = 0; plane < 3; ++plane)
      for (int y = 0; y < (plane == 0 ? Side : Side / 2); ++y)
        std::memset(picture->data[plane] + static_cast<ptrdiff_t>(y) * picture->linesize[plane],
                    values[plane], plane == 0 ? Side : Side / 2);
    // A single receive must yield the packet at once; if it does not, the cover is reported
    // missing.
    if (AVCodecApi.avcodec_send_frame(encoder.get(), picture.get()) < 0 ||
        AVCodecApi.avcodec_receive_packet(encoder.get(), packet_.get()) < 0) {
      error = "the JPEG encoder gave no cover";
      return false;
    }
    return true;
  }

  // Matroska keeps a cover as an attached file.
  bool AttachFile(std::string& error) {
    AVCodecParameters* parameters = stream_->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    // The packet bytes are copied into padded, zeroed extradata, which the stream's parameters
    // own.
    parameters->extradata = static_cast<uint8_t*>(
        AVUtilApi.av_mallocz(static_cast<size_t>(packet_->size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!parameters->extradata) {
      error = "out of memory for the cover";
      return false;
    }
    std::memcpy(parameters->extradata, packet_->data, packet_->size);
    parameters->extradata_size = packet_->size;
    AVUtilApi.av_dict_set(&stream_->metadata, "filename", "cover.jpg", 0);
    AVUtilApi.av_dict_set(&stream_->metadata, "mimetype", "image/jpeg", 0);
    return true;
  }

  TPacketPtr packet_;
  AVStream* stream_ = nullptr;
  bool attached_ = false;
};

// Chapters of equal length over the clip, on a millisecond clock; the
// context owns and frees them.
bool AddChapters(AVFormatContext* context, const TMediaOptions& options, std::string& error) {
  if (options.Chapters <= 0) return true;
  // 10 s in 3 chapters gives 3333 ms each, so the last one ends at 9999 ms.
  const int64_t lengthMs = std::llround(options.DurationSec * 1000 / options.Chapters);
  auto** list = static_cast<AVChapter**>(
      AVUtilApi.av_mallocz(sizeof(AVChapter*) * static_cast<size_t>(options.Chapters)));
  if (!list) {
    error = "out of memory for the chapters";
    return false;
  }
  // The list goes to the context before it is filled. nb_chapters grows with each chapter, so
  // after a failure the context frees exactly what was added.
  context->chapters = list;
  for (int i = 0; i < options.Chapters; ++i) {
    auto* chapter = static_cast<AVChapter*>(AVUtilApi.av_mallocz(sizeof(AVChapter)));
    if (!chapter) {
      error = "out of memory for the chapters";
      return false;
    }
    chapter->id = i + 1;
    chapter->time_base = AVRational{1, 1000};
    chapter->start = i * lengthMs;
    chapter->end = (i + 1) * lengthMs;
    AVUtilApi.av_dict_set(&chapter->metadata, "title", Format("Chapter %d", {i + 1}).c_str(), 0);
    list[i] = chapter;
    context->nb_chapters = static_cast<unsigned>(i + 1);
  }
  return true;
}

std::unique_ptr<TStreamSource> MakeSource(const TStreamPlan& plan) {
  // A subtitle plan with an encoder becomes bitmap captions; without one it becomes ASS or SubRip
  // text. Other media types yield null, which SetUpSources reports.
  switch (plan.Type) {
    case AVMEDIA_TYPE_VIDEO:
      return std::make_unique<TVideoSource>();
    case AVMEDIA_TYPE_AUDIO:
      return std::make_unique<TAudioSource>();
    case AVMEDIA_TYPE_SUBTITLE:
      if (plan.Encoder) return std::make_unique<TBitmapCaptionSource>();
      if (plan.AssCaptions) return std::make_unique<TAssCaptionSource>();
      return std::make_unique<TCaptionSource>();
    case AVMEDIA_TYPE_ATTACHMENT:
      return std::make_unique<TFontAttachment>();
    default:
      return nullptr;
  }
}

using TSources = std::vector<std::unique_ptr<TStreamSource>>;

bool SetUpSources(TOutputFile& output, const TContainerPlan& plan, const TMediaOptions& options,
                  TSources& sources, std::string& error) {
  // Sources are created in plan order, and each Setup adds exactly one stream. Source i is
  // therefore stream i, which LabelStreams and AddPrograms rely on.
  for (const TStreamPlan& streamPlan : plan.Streams) {
    std::unique_ptr<TStreamSource> source = MakeSource(streamPlan);
    if (!source) {
      error =
          Format("cannot generate a stream of media type %d", {static_cast<int>(streamPlan.Type)});
      return false;
    }
    if (!source->Setup(output, streamPlan, options, error)) return false;
    sources.push_back(std::move(source));
  }
  return true;
}

// The plan's own language, title and disposition of each stream.
void LabelStreams(const TSources& sources, const TContainerPlan& plan) {
  // Runs only after every Setup succeeded, so sources and plan.Streams have matching length and
  // order.
  for (size_t i = 0; i < sources.size(); ++i) {
    const TStreamPlan& streamPlan = plan.Streams[i];
    AVStream* stream = sources[i]->Stream();
    if (streamPlan.Language)
      AVUtilApi.av_dict_set(&stream->metadata, "language", streamPlan.Language, 0);
    if (streamPlan.Title) AVUtilApi.av_dict_set(&stream->metadata, "title", streamPlan.Title, 0);
    // Adds to the disposition bits rather than replacing them, so the cover's attached-picture
    // flag is unaffected.
    stream->disposition |= streamPlan.Disposition;
  }
}

void TagLanguages(const TSources& sources, const std::vector<std::string>& languages) {
  // Runs after LabelStreams, so a non-empty option language replaces the plan's; empty entries
  // leave it in place.
  for (size_t i = 0; i < sources.size() && i < languages.size(); ++i)
    if (!languages[i].empty())
      AVUtilApi.av_dict_set(&sources[i]->Stream()->metadata, "language", languages[i].c_str(), 0);
}

bool AddPrograms(AVFormatContext* context, const TContainerPlan& plan, std::string& error) {
  for (size_t i = 0; i < plan.Streams.size(); ++i) {
    const int program = plan.Streams[i].Program;
    // Program 0 means the stream belongs to no program.
    if (program == 0) continue;
    // av_new_program returns the existing program when the id is already known, so several streams
    // can join one program.
    if (!AVFormatApi.av_new_program(context, program)) {
      error = Format("cannot add program %d", {program});
      return false;
    }
    AVFormatApi.av_program_add_stream_index(context, program, static_cast<unsigned>(i));
  }
  return true;
}

// Feeds the streams in presentation order, so the muxer never has to hold
// much back, then drains every encoder.
bool WriteContent(TOutputFile& output, const TSources& sources, std::string& error) {
  while (true) {
    TStreamSource* earliest = nullptr;
    // The strict comparison gives ties to the source listed first.
    for (const auto& source : sources)
      if (!source->Done() && (!earliest || source->NextTimeSec() < earliest->NextTimeSec()))
        earliest = source.get();
    if (!earliest) break;
    if (!earliest->WriteNext(output, error)) return false;
  }
  // Drains only after every source is done, in source order.
  for (const auto& source : sources)
    if (!source->Finish(output, error)) return false;
  return true;
}
}  // namespace

bool WriteMedia(const TContainerPlan& plan, const std::string& fileName,
                const TMediaOptions& options, std::string& error) {
  TMediaOptions effective = options;
  // A zero numerator marks the sample aspect ratio as unspecified.
  if (plan.KeepAspectUnset) {
    effective.SampleAspectNum = 0;
    effective.SampleAspectDen = 1;
  }
  // Declared first, so it outlives the encoders.
  TOutputFile output;  // declared first, so it outlives the encoders
  TSources sources;
  if (!output.Create(plan.Muxer, fileName, error) ||
      !SetUpSources(output, plan, effective, sources, error) ||
      !AddPrograms(output.Context(), plan, error))
    return false;
  LabelStreams(sources, plan);
  TagLanguages(sources, effective.Languages);
  for (const auto& [key, value] : options.Tags)
    AVUtilApi.av_dict_set(&output.Context()->metadata, key.c_str(), value.c_str(), 0);
  TCoverArt cover;
  // The cover stream is added after the planned streams, so their stream indices stay unchanged.
  if (options.Cover && !cover.Setup(output, error)) return false;
  // Chapters, like streams and tags, must exist before the header is written.
  if (!AddChapters(output.Context(), options, error)) return false;
  if (!output.Open(error) || !output.WriteHeader(error) ||
      (options.Cover && !cover.Write(output, error)) || !WriteContent(output, sources, error) ||
      !output.WriteTrailer(error))
    return false;
  // Defaults to 128000 bit/s; ClaimConstantByteRate receives it in bytes per second, 16000.
  const int nominalBitRate = options.AudioBitRate > 0 ? options.AudioBitRate : 128000;
  return !options.VbrMp3WithConstantRateHeader ||
         ClaimConstantByteRate(fileName, nominalBitRate / 8, error);
}
