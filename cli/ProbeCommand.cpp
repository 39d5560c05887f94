/*
 * Describes media files as one JSON object per line. DescribeMediaFile opens a file with the
 * TAVProbe and adds its counts, details of the first audio and video streams, and a list of all
 * streams. It then closes the file. RunProbeCommand reuses one probe for every file, prints each
 * line to standard output and turns any file that failed to open into status 1. The anonymous
 * helpers turn the probe's fixed records into TJsonObject pieces.
 */
#include "ProbeCommand.h"

#include <cstdio>

#include "Json.h"
#include "binding/AVUtilHlpr.h"
#include "probe/AVProbe.h"

namespace {
std::string FixedText(const char* field, size_t size) {
  // The fields are fixed-size char arrays that may be full with no terminating NUL. The length
  // therefore stops at the first NUL or at the array's size, whichever comes first.
  size_t length = 0;
  while (length < size && field[length]) ++length;
  return std::string(field, length);
}

// Used for both audio and video records, so these keys come first and in the same order in both.
template <typename TInfo>
void AddCommonFields(TJsonObject& json, const TInfo& info) {
  json.Add("Language", FixedText(info.Language, sizeof info.Language))
      .Add("CodecName", FixedText(info.CodecName, sizeof info.CodecName))
      .Add("StartTime", info.StartTime)
      .Add("StartTimeUs", info.StartTimeUs)
      .Add("Duration", info.Duration)
      .Add("DurationUs", info.DurationUs)
      .Add("BitRate", info.BitRate);
}

TJsonObject AudioJson(const TAudioStreamInfo& info) {
  TJsonObject json;
  AddCommonFields(json, info);
  json.Add("Channels", info.Channels)
      .Add("SampleRate", info.SampleRate)
      .Add("SampleFormat", info.SampleFormat);
  return json;
}

// The libraries' name of a colour value; "unknown" for one they do not name.
std::string ColourName(const char* name) {
  return name ? name : "unknown";
}

TJsonObject VideoJson(const TVideoStreamInfo& info) {
  TJsonObject json;
  AddCommonFields(json, info);
  // AspectRatio is cast to double so it takes the real-number overload and its seven-digit
  // rounding. The colour fields are cast to the libraries' enum types before the name lookups.
  json.Add("Height", info.Height)
      .Add("Width", info.Width)
      .Add("AspectRatio", static_cast<double>(info.AspectRatio))
      .Add("PixelFormat", info.PixelFormat)
      .Add("FrameRateNum", info.FrameRateNum)
      .Add("FrameRateDen", info.FrameRateDen)
      .Add("Rotation", info.Rotation)
      .Add("Primaries", ColourName(AVUtilApi.av_color_primaries_name(
                            static_cast<AVColorPrimaries>(info.ColorPrimaries))))
      .Add("Transfer", ColourName(AVUtilApi.av_color_transfer_name(
                           static_cast<AVColorTransferCharacteristic>(info.ColorTransfer))))
      .Add("Matrix",
           ColourName(AVUtilApi.av_color_space_name(static_cast<AVColorSpace>(info.ColorMatrix))))
      .Add("Range",
           ColourName(AVUtilApi.av_color_range_name(static_cast<AVColorRange>(info.ColorRange))))
      .Add("HDR", DynamicRangeName(info.DynamicRange));
  return json;
}
nlohmann::ordered_json StreamsJson(const std::vector<TStreamEntry>& streams) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Every stream of any kind gets an entry here, while the Audio and Video keys describe only the
  // first stream of each kind.
  for (const TStreamEntry& stream : streams)
    list.push_back({{"Kind", stream.Kind},
                    {"Codec", stream.Codec},
                    {"Language", stream.Language},
                    {"Title", stream.Title},
                    {"Default", stream.Default},
                    {"Forced", stream.Forced},
                    {"AttachedPicture", stream.AttachedPicture}});
  return list;
}
}  // namespace

std::string DescribeMediaFile(TAVProbe& probe, const std::string& fileName, bool& opened) {
  TJsonObject json;
  json.Add("File", fileName);
  // The returned text is a JSON line either way, so opened is how the caller tells success apart.
  // On failure the line holds only File and Error.
  opened = probe.Open(fileName);
  if (!opened) return json.Add("Error", probe.LastError).Text();
  json.Add("StreamCount", probe.StreamCount)
      .Add("ProgramCount", probe.ProgramCount)
      .Add("AudioStreamCount", probe.AudioStreamCount)
      .Add("VideoStreamCount", probe.VideoStreamCount)
      .Add("SubtitleStreamCount", probe.SubtitleStreamCount)
      .Add("FirstAudioStream", probe.FirstAudioStream)
      .Add("FirstVideoStream", probe.FirstVideoStream)
      .Add("FirstSubtitleStream", probe.FirstSubtitleStream)
      .Add("DurationUs", probe.FileDurationUs());
  // A negative index means no stream of that kind. The key is still written, as null, so every
  // successful line has the same keys.
  if (probe.FirstAudioStream >= 0) {
    TAudioStreamInfo audio;
    probe.GetAudioInfo(audio);
    json.Add("Audio", AudioJson(audio));
  } else {
    json.AddNull("Audio");
  }
  if (probe.FirstVideoStream >= 0) {
    TVideoStreamInfo video;
    probe.GetVideoInfo(video);
    json.Add("Video", VideoJson(video));
  } else {
    json.AddNull("Video");
  }
  json.Add("Streams", StreamsJson(probe.Streams())).Add("ChapterCount", probe.ChapterCount());
  // Closed before returning so the same probe can open the next file.
  probe.Close();
  return json.Text();
}

int RunProbeCommand(const std::vector<std::string>& files) {
  TAVProbe probe;
  int status = 0;
  for (const std::string& file : files) {
    bool opened = false;
    std::printf("%s\n", DescribeMediaFile(probe, file, opened).c_str());
    // One unopened file makes the exit status 1, but the remaining files are still described.
    if (!opened) status = 1;
  }
  // Flushed so every line has reached standard output before the status is returned.
  std::fflush(stdout);
  return status;
}
