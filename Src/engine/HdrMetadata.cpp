/*
 * Reads HDR10 mastering-display and content-light side data from a stream or from a decoded
 * picture, screens it against the ranges encoders accept, and turns it into x265 or SVT-AV1
 * parameter text or into an output stream's side data. The side data is copied by value into
 * optionals, so a THdrMetadata holds no pointer into the library's buffers. When the container
 * holds nothing, FirstPictureHdrMetadata reopens the file and decodes one picture of the stream to
 * read what that picture carries. The text and attach functions pass values on as they are, so
 * screening comes first through UsableHdrMetadata.
 */
#include "HdrMetadata.h"

#include <cmath>
#include <cstring>

#include "LibraryLock.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryHandles.h"
#include "platform/Format.h"

namespace {
// Packets read at most, the other streams' included, for the first picture.
constexpr int PacketsRead = 500;
constexpr double MostNits = 10000;  // the brightest light PQ codes
// Returned by PeakNits when neither a light level nor a mastering peak is known.
constexpr double UsualPeakNits = 1000;

// A zero denominator gives 0, which the checks below then refuse, since a chromaticity must exceed
// 0 and a peak must exceed its black.
double Value(AVRational value) {
  return value.den != 0 ? static_cast<double>(value.num) / value.den : 0;
}

bool Chromaticity(AVRational value) {
  const double number = Value(value);
  return number > 0 && number < 1;
}

// Both flags must be set, each primary and the white point must be chromaticities, and 0 <= black
// < peak <= 10000 nits must hold: max 1000 with min 0.0001 passes, while min 0.005 with max 0
// fails.
bool MasteringUsable(const AVMasteringDisplayMetadata& mastering) {
  if (!mastering.has_primaries || !mastering.has_luminance) return false;
  for (const auto& primary : mastering.display_primaries)
    if (!Chromaticity(primary[0]) || !Chromaticity(primary[1])) return false;
  if (!Chromaticity(mastering.white_point[0]) || !Chromaticity(mastering.white_point[1]))
    return false;
  const double peak = Value(mastering.max_luminance);
  const double black = Value(mastering.min_luminance);
  return peak > black && black >= 0 && peak <= MostNits;
}

// MaxCLL must lie in 1..10000 and MaxFALL may not exceed it: 1000,400 passes, while 400,1000 and
// 0,0 fail.
bool LightLevelUsable(const AVContentLightMetadata& light) {
  return light.MaxCLL <= MostNits && light.MaxFALL <= light.MaxCLL && light.MaxCLL > 0;
}

template <typename T>
std::optional<T> SideData(const uint8_t* data, size_t size) {
  if (!data || size < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

template <typename T>
std::optional<T> SideData(const AVFrameSideData* data) {
  // Side data the frame lacks (null) gives no value.
  return data ? SideData<T>(data->data, data->size) : std::nullopt;
}

// The mastering display as "G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)", each
// number through scale: the side data holds red, green, blue.
template <typename Scale>
std::string MasteringText(const AVMasteringDisplayMetadata& mastering, Scale scale) {
  // Each point prints x then y through scale, with luminance false.
  const auto point = [&](const AVRational* xy) {
    return "(" + scale(Value(xy[0]), false) + "," + scale(Value(xy[1]), false) + ")";
  };
  const auto& primaries = mastering.display_primaries;
  // The indexes 1, 2, 0 put green first and red last.
  return "G" + point(primaries[1]) + "B" + point(primaries[2]) + "R" + point(primaries[0]) + "WP" +
         point(mastering.white_point) + "L(" + scale(Value(mastering.max_luminance), true) + "," +
         scale(Value(mastering.min_luminance), true) + ")";
}

// Opens a decoder of its own for the stream and feeds it that stream's packets until it gives a
// picture, then returns that picture's metadata. The result is empty when no decoder exists,
// opening or sending fails, or no picture appears within PacketsRead reads.
THdrMetadata DecodeFirstPicture(AVFormatContext* input, int streamIndex) {
  const AVCodecParameters* parameters = input->streams[streamIndex]->codecpar;
  const AVCodec* codec = AVCodecApi.avcodec_find_decoder(parameters->codec_id);
  if (!codec) return {};
  TCodecContextPtr decoder(AVCodecApi.avcodec_alloc_context3(codec));
  if (!decoder || AVCodecApi.avcodec_parameters_to_context(decoder.get(), parameters) < 0)
    return {};
  decoder->thread_count = 1;  // the first picture out as soon as it is decoded
  {
    // Codec opening runs under the process-wide LibraryLock, as every job's codec opens do.
    std::lock_guard lock(LibraryLock());
    if (AVCodecApi.avcodec_open2(decoder.get(), codec, nullptr) < 0) return {};
  }
  const TPacketPtr packet(AVCodecApi.av_packet_alloc());
  const TFramePtr picture(AVUtilApi.av_frame_alloc());
  if (!packet || !picture) return {};
  // Packets of other streams count toward the limit too, so a video stream whose packets are
  // sparse among many others can end with nothing.
  for (int read = 0; read < PacketsRead; ++read) {
    const bool more = AVFormatApi.av_read_frame(input, packet.get()) >= 0;
    if (more && packet->stream_index != streamIndex) {
      AVCodecApi.av_packet_unref(packet.get());
      continue;
    }
    // Once reading fails, a null packet is sent to drain the decoder, so a picture held back for
    // reordering still comes out.
    const int sent = AVCodecApi.avcodec_send_packet(decoder.get(), more ? packet.get() : nullptr);
    AVCodecApi.av_packet_unref(packet.get());
    // EAGAIN means the decoder wants its output read first, which the receive below does, so it is
    // not treated as a failure.
    if (sent < 0 && sent != AVERROR(EAGAIN)) return {};
    if (AVCodecApi.avcodec_receive_frame(decoder.get(), picture.get()) >= 0)
      return PictureHdrMetadata(picture.get());
    // After the drain and its one receive, no further picture can come.
    if (!more) break;
  }
  return {};
}
}  // namespace

// MaxCLL wins, then the mastering peak: MaxCLL 0 with a 4000-nit mastering peak gives 4000, and
// with neither the result is 1000.
double THdrMetadata::PeakNits() const {
  if (LightLevel && LightLevel->MaxCLL > 0) return LightLevel->MaxCLL;
  if (Mastering && Mastering->has_luminance && Value(Mastering->max_luminance) > 0)
    return Value(Mastering->max_luminance);
  return UsualPeakNits;
}

THdrMetadata StreamHdrMetadata(const AVStream* stream) {
  THdrMetadata metadata;
  size_t size = 0;
  // Each look-up writes size before it is read, so one variable serves both.
  const uint8_t* mastering =
      AVFormatApi.av_stream_get_side_data(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size);
  metadata.Mastering = SideData<AVMasteringDisplayMetadata>(mastering, size);
  const uint8_t* light =
      AVFormatApi.av_stream_get_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size);
  metadata.LightLevel = SideData<AVContentLightMetadata>(light, size);
  return metadata;
}

// The same two kinds as StreamHdrMetadata, taken from the frame's side data.
THdrMetadata PictureHdrMetadata(const AVFrame* picture) {
  THdrMetadata metadata;
  metadata.Mastering = SideData<AVMasteringDisplayMetadata>(
      AVUtilApi.av_frame_get_side_data(picture, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA));
  metadata.LightLevel = SideData<AVContentLightMetadata>(
      AVUtilApi.av_frame_get_side_data(picture, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL));
  return metadata;
}

THdrMetadata FirstPictureHdrMetadata(const AVFormatContext* opened, int streamIndex) {
  // With no URL, or with an AVFMT_NOFILE format that opens no file itself, there is nothing to
  // read again.
  if (!opened->url || (opened->iformat && (opened->iformat->flags & AVFMT_NOFILE))) return {};
  // A non-seekable I/O context such as a pipe would be consumed by a second reading.
  if (opened->pb && !(opened->pb->seekable & AVIO_SEEKABLE_NORMAL)) return {};  // a pipe
  TInputFormatPtr input;
  // The opened input's format is forced, so the fresh context parses the file the same way; the
  // fresh context is closed when input goes out of scope.
  if (AVFormatApi.avformat_open_input(InOut(input), opened->url, opened->iformat, nullptr) < 0)
    return {};
  // The stream must exist in the fresh context and carry the same codec, or the picture read could
  // belong to another stream.
  if (streamIndex >= static_cast<int>(input->nb_streams) ||
      input->streams[streamIndex]->codecpar->codec_id !=
          opened->streams[streamIndex]->codecpar->codec_id)
    return {};
  return DecodeFirstPicture(input.get(), streamIndex);
}

// Works on a copy: each refused part is reset and its reason joined with "; " into refused, which
// is emptied first and stays empty when both parts pass.
THdrMetadata UsableHdrMetadata(const THdrMetadata& metadata, std::string& refused) {
  THdrMetadata usable = metadata;
  refused.clear();
  if (usable.Mastering && !MasteringUsable(*usable.Mastering)) {
    usable.Mastering.reset();
    refused = "the mastering display's primaries, white point or luminance are out of range";
  }
  if (usable.LightLevel && !LightLevelUsable(*usable.LightLevel)) {
    usable.LightLevel.reset();
    // The numbers come from metadata, not from usable, whose light level was just reset.
    refused += std::string(refused.empty() ? "" : "; ") +
               Format("the light levels (MaxCLL %d, MaxFALL %d) are out of range",
                      {static_cast<int>(metadata.LightLevel->MaxCLL),
                       static_cast<int>(metadata.LightLevel->MaxFALL)});
  }
  return usable;
}

// Chromaticity 0.3127 becomes llround(0.3127 * 50000) = 15635, and a 1000-nit peak with a
// 0.0001-nit black becomes L(10000000,1); the parts are joined by ":" and get the "hdr10=1:"
// prefix only when there is something.
std::string X265HdrParams(const THdrMetadata& metadata) {
  std::string params;
  if (metadata.Mastering)
    // Chromaticities in steps of 0.00002, luminance in steps of 0.0001 nits.
    params +=
        "master-display=" + MasteringText(*metadata.Mastering, [](double value, bool luminance) {
          return std::to_string(std::llround(value * (luminance ? 10000 : 50000)));
        });
  if (metadata.LightLevel)
    params += std::string(params.empty() ? "" : ":") +
              Format("max-cll=%d,%d", {static_cast<int>(metadata.LightLevel->MaxCLL),
                                       static_cast<int>(metadata.LightLevel->MaxFALL)});
  return params.empty() ? params : "hdr10=1:" + params;
}

// Every number, luminance included, is printed with four decimals (0.3127, 1000.0000); the parts
// are joined by ":" with no prefix.
std::string SvtAv1HdrParams(const THdrMetadata& metadata) {
  std::string params;
  if (metadata.Mastering)
    params += "mastering-display=" + MasteringText(*metadata.Mastering, [](double value, bool) {
                return Format("%.4f", {value});
              });
  if (metadata.LightLevel)
    params += std::string(params.empty() ? "" : ":") +
              Format("content-light=%d,%d", {static_cast<int>(metadata.LightLevel->MaxCLL),
                                             static_cast<int>(metadata.LightLevel->MaxFALL)});
  return params;
}

// The structs are copied byte for byte into newly allocated side data; if the light level's
// allocation fails, the mastering data attached before it stays on the stream.
int AttachHdrMetadata(AVStream* stream, const THdrMetadata& metadata) {
  if (metadata.Mastering) {
    uint8_t* data = AVFormatApi.av_stream_new_side_data(
        stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata));
    if (!data) return AVERROR(ENOMEM);
    std::memcpy(data, &*metadata.Mastering, sizeof(AVMasteringDisplayMetadata));
  }
  if (metadata.LightLevel) {
    uint8_t* data = AVFormatApi.av_stream_new_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL,
                                                        sizeof(AVContentLightMetadata));
    if (!data) return AVERROR(ENOMEM);
    std::memcpy(data, &*metadata.LightLevel, sizeof(AVContentLightMetadata));
  }
  return 0;
}
