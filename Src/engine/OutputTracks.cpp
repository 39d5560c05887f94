// Which tracks of the inputs an output's sound and subtitle streams are made
// for: the first of each kind, the sound track in the language asked for
// ("alang"), or with "tracks=all" every one, each fitted to the output.

#include <algorithm>
#include <cstring>
#include <vector>

#include "AudioEncoderFit.h"
#include "FFmpeg.h"
#include "OutputCreation.h"
#include "TrackLanguage.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "platform/Format.h"

namespace {
struct TSourceTrack {
  int File = 0;
  int Stream = 0;
  const AVStream* Data = nullptr;
};

// The inputs' streams of that kind in their order; covers are no sound or
// picture track.
std::vector<TSourceTrack> SourceTracks(const TFileTables& files, AVMediaType kind) {
  std::vector<TSourceTrack> tracks;
  for (int file = 0; file < files.InputFileCount; ++file) {
    const AVFormatContext* input = files.InputFiles[file].get();
    for (unsigned index = 0; index < input->nb_streams; ++index) {
      const AVStream* stream = input->streams[index];
      if (stream->codecpar->codec_type == kind &&
          !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
        tracks.push_back({file, static_cast<int>(index), stream});
    }
  }
  return tracks;
}

std::string LanguageOf(const AVStream* stream) {
  const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(stream->metadata, "language", nullptr, 0);
  return entry ? entry->value : "";
}

std::string TrackName(const TSourceTrack& track) {
  const std::string language = LanguageOf(track.Data);
  return Format("#%d.%d (%s%s)", {track.File, track.Stream,
                                  AVCodecApi.avcodec_get_name(track.Data->codecpar->codec_id),
                                  language.empty() ? std::string() : ", " + language});
}

// A container of sound alone (MP3, FLAC, WAV, Opus) holds one track; the
// others hold as many as there are.
bool HoldsOneSoundTrack(const AVOutputFormat* format) {
  // Their only picture is a cover.
  const bool pictures =
      format->video_codec != AV_CODEC_ID_NONE && format->video_codec != AV_CODEC_ID_PNG;
  return !pictures && format->subtitle_codec == AV_CODEC_ID_NONE;
}

bool IsTextSubtitle(AVCodecID codec) {
  const AVCodecDescriptor* descriptor = AVCodecApi.avcodec_descriptor_get(codec);
  return descriptor && (descriptor->props & AV_CODEC_PROP_TEXT_SUB);
}

bool Holds(const AVOutputFormat* format, AVCodecID codec) {
  return AVFormatApi.avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) == 1;
}

// How a subtitle track goes into the output: copied as it is, converted by
// an encoder (its name), or left out (why).
struct TSubtitleWay {
  bool Copy = false;
  std::string Encoder;
  std::string Refusal;
};

// Text is copied where the container holds its codec and no other was
// named, else converted to the named codec or the container's own. Picture
// subtitles are copied into Matroska only: other containers that could hold
// them (VobSub in MP4) have few players that show them.
TSubtitleWay SubtitleWay(const AVOutputFormat* format, AVCodecID source, const TOptionalText& named,
                         bool copy) {
  const char* container = format->name;
  const bool matroska = std::strcmp(container, "matroska") == 0;
  if (!IsTextSubtitle(source)) {
    if ((copy || !named) && matroska && Holds(format, source)) return {true, "", ""};
    // Pictures do not become text.
    const AVCodec* encoder =
        named ? AVCodecApi.avcodec_find_encoder_by_name(named->c_str()) : nullptr;
    if (encoder && !IsTextSubtitle(encoder->id)) return {false, *named, ""};
    return {false, "", Format("the %s container keeps no picture subtitles", {container})};
  }
  if (copy || !named) {
    if (Holds(format, source)) return {true, "", ""};
    if (copy)
      return {
          false, "",
          Format("the %s container holds no %s", {container, AVCodecApi.avcodec_get_name(source)})};
  }
  if (named) {
    const AVCodec* encoder = AVCodecApi.avcodec_find_encoder_by_name(named->c_str());
    if (encoder && encoder->id == source && Holds(format, source)) return {true, "", ""};
    return {false, *named, ""};
  }
  const AVCodec* own = AVCodecApi.avcodec_find_encoder(format->subtitle_codec);
  if (own) return {false, own->name, ""};
  return {false, "", Format("the %s container holds no subtitles", {container})};
}
}  // namespace

// Every track, unless the user's maps or a program decide the streams.
bool TOutputCreation::EveryTrack() const {
  return Maps.AllTracks && Maps.StreamMapCount == 0 && Input.ProgramId == 0;
}

// Told when the job runs, among its other lines.
void TOutputCreation::LeaveOut(const std::string& note) {
  FileStreams.Outputs[OutputIndexOf(nullptr)].LeftOut.push_back(note);
}

void TOutputCreation::RecordSource(int file, int stream, std::optional<bool> defaultTrack) {
  TOutputStreamState& state = FileStreams.Outputs[NewStreamFile].Streams.back();
  state.SourceFile = file;
  state.SourceStream = stream;
  state.DefaultTrack = defaultTrack;
}

bool TOutputCreation::CreateAudioStreams(AVFormatContext* output) {
  const std::vector<TSourceTrack> tracks = SourceTracks(Files, AVMEDIA_TYPE_AUDIO);
  std::vector<std::string> languages;
  languages.reserve(tracks.size());
  for (const TSourceTrack& track : tracks) languages.push_back(LanguageOf(track.Data));
  const std::vector<int> order = TrackOrder(languages, Audio.AudioLanguage);
  const bool chosen = Maps.StreamMapCount == 0 && Input.ProgramId == 0 && !order.empty() &&
                      SameLanguage(languages[order.front()], Audio.AudioLanguage);
  if (!Audio.AudioLanguage.empty() && !chosen && !tracks.empty())
    LeaveOut(Format("No sound track of the input is in '%s'; the first is used and tagged so",
                    {Audio.AudioLanguage}));
  if (!chosen && !EveryTrack())
    return CreateStream(output, &TOutputCreation::NewAudio, "new_audio_stream");
  // The chosen track keeps its own tag.
  if (chosen) Audio.AudioLanguage.clear();
  const TOptionalText codec = Audio.AudioCodecName;
  const bool copy = Audio.AudioStreamCopy;
  size_t count = EveryTrack() ? order.size() : 1;
  if (count > 1 && HoldsOneSoundTrack(output->oformat)) {
    for (size_t position = 1; position < count; ++position)
      LeaveOut(Format("Sound track %s is left out: the %s container holds one sound track",
                      {TrackName(tracks[order[position]]), output->oformat->name}));
    count = 1;
  }
  const AVCodecContext* first = nullptr;
  for (size_t position = 0; position < count; ++position) {
    Audio.AudioCodecName = codec;
    Audio.AudioStreamCopy = copy;
    if (!CreateStream(output, &TOutputCreation::NewAudio, "new_audio_stream")) return false;
    const TSourceTrack& track = tracks[order[position]];
    RecordSource(track.File, track.Stream,
                 chosen ? std::optional<bool>(position == 0) : std::nullopt);
    AVCodecContext* encoder = FileStreams.Outputs[NewStreamFile].Streams.back().Encoder.get();
    if (position == 0)
      first = encoder;
    else
      FitFurtherTrack(encoder, track.Data->codecpar, tracks[order.front()].Data->codecpar, *first);
  }
  return true;
}

namespace {
// A further track's value: its own while the first track kept the value
// of its source; the first's when that was chosen for it (a profile's fixed
// value, the user's); at most the first's when that was a limit.
int FurtherTrackValue(int own, int firstSource, int firstOutput) {
  if (own <= 0 || firstOutput <= 0 || firstOutput == firstSource) return own;
  return firstOutput < firstSource ? std::min(own, firstOutput) : firstOutput;
}
}  // namespace

// A further sound track follows the first track's choice of channels and
// rate, as the encoder takes them; the bit rate follows.
void TOutputCreation::FitFurtherTrack(AVCodecContext* encoder, const AVCodecParameters* source,
                                      const AVCodecParameters* firstSource,
                                      const AVCodecContext& first) const {
  TAudioValues values{source->ch_layout.nb_channels, source->sample_rate, 0};
  if (encoder->codec) {
    values.Channels = FurtherTrackValue(values.Channels, firstSource->ch_layout.nb_channels,
                                        first.ch_layout.nb_channels);
    values.SampleRate =
        FurtherTrackValue(values.SampleRate, firstSource->sample_rate, first.sample_rate);
    const bool bitRateSet = first.bit_rate > 0 && !(first.flags & AV_CODEC_FLAG_QSCALE);
    values.BitRate = bitRateSet ? first.bit_rate : 0;
    values = FitAudioValues(encoder->codec, values);
    if (bitRateSet && values.BitRate > 0) encoder->bit_rate = values.BitRate;
  }
  if (values.Channels > 0) SetChannelCount(encoder, values.Channels);
  if (values.SampleRate > 0) {
    encoder->sample_rate = values.SampleRate;
    encoder->time_base = AVRational{1, values.SampleRate};
  }
}

bool TOutputCreation::CreateSubtitleStreams(AVFormatContext* output) {
  const TOptionalText named = Subtitle.SubtitleCodecName;
  const bool copy = Subtitle.SubtitleStreamCopy;
  std::vector<TSourceTrack> tracks = SourceTracks(Files, AVMEDIA_TYPE_SUBTITLE);
  if (!EveryTrack()) {
    // With no codec named, the first track goes in as the container takes
    // it (there is no encoder to guess).
    if (named || copy || tracks.empty() || Maps.StreamMapCount > 0 || Input.ProgramId != 0)
      return CreateStream(output, &TOutputCreation::NewSubtitle, "new_subtitle_stream");
    tracks.resize(1);
  }
  for (const TSourceTrack& track : tracks) {
    TSubtitleWay way = SubtitleWay(output->oformat, track.Data->codecpar->codec_id, named, copy);
    // Converting needs the track decoded (teletext, for one, often cannot be).
    if (!way.Copy && way.Refusal.empty() &&
        !AVCodecApi.avcodec_find_decoder(track.Data->codecpar->codec_id))
      way.Refusal = "the libraries cannot decode it";
    if (!way.Refusal.empty()) {
      LeaveOut(Format("Subtitle track %s is left out: %s", {TrackName(track), way.Refusal}));
      continue;
    }
    Subtitle.SubtitleStreamCopy = way.Copy;
    if (way.Copy)
      Subtitle.SubtitleCodecName.reset();
    else
      Subtitle.SubtitleCodecName = way.Encoder;
    if (!CreateStream(output, &TOutputCreation::NewSubtitle, "new_subtitle_stream")) return false;
    RecordSource(track.File, track.Stream);
  }
  Subtitle.SubtitleCodecName.reset();
  Subtitle.SubtitleStreamCopy = false;
  return true;
}
