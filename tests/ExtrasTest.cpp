// What a file holds beside its main picture and sound, end to end through
// the profiles: cover art is never taken for the video and is kept where
// the container has a place for it; the file's tags go with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include "ProfileJob.h"

namespace {
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-extras");
  return folder;
}

const std::vector<std::pair<std::string, std::string>> SongTags = {
    {"title", "Night Train"}, {"artist", "The Testers"},
    {"album", "Generated"},   {"album_artist", "Various"},
    {"date", "2026"},         {"track", "3/12"},
    {"genre", "Jazz"}};

std::string SongWithCover(TMediaKind kind, const std::string& name) {
  TMediaOptions options;
  options.DurationSec = 1;
  options.Cover = true;
  options.Tags = SongTags;
  return Media().Clip(name, kind, options);
}

// What a reader finds in a file: its streams beside the cover, the cover's
// bytes, the tags (Ogg keeps them with the stream).
struct TExtras {
  int MovingVideo = 0;
  int Audio = 0;
  std::string Cover;
  std::map<std::string, std::string> Tags;
};

void ReadTags(const AVDictionary* metadata, std::map<std::string, std::string>& tags) {
  for (const auto& [key, value] : SongTags)
    if (const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(metadata, key.c_str(), nullptr, 0))
      tags[key] = entry->value;
}

TExtras ReadExtras(const std::string& fileName) {
  TExtras extras;
  AVFormatContext* input = nullptr;
  if (AVFormatApi.avformat_open_input(&input, fileName.c_str(), nullptr, nullptr) < 0)
    return extras;
  AVFormatApi.avformat_find_stream_info(input, nullptr);
  ReadTags(input->metadata, extras.Tags);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)
      extras.Cover.assign(reinterpret_cast<const char*>(stream->attached_pic.data),
                          stream->attached_pic.size);
    else if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
      ++extras.MovingVideo;
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    ++extras.Audio;
    ReadTags(stream->metadata, extras.Tags);
  }
  AVFormatApi.avformat_close_input(&input);
  return extras;
}

// Outputs whose container keeps a cover; the others go without one.
bool KeepsCover(const std::string& fileName) {
  const std::string extension = fileName.substr(fileName.rfind('.'));
  return extension == ".mp4" || extension == ".m4a" || extension == ".mp3" ||
         extension == ".flac" || extension == ".mkv" || extension == ".opus";
}

void ExpectSongKept(const std::string& output, const TExtras& source) {
  TExtras extras = ReadExtras(output);
  EXPECT_EQ(extras.MovingVideo, 0) << "a cover makes no video";
  EXPECT_EQ(extras.Audio, 1);
  if (KeepsCover(output))
    EXPECT_TRUE(extras.Cover == source.Cover) << "the cover, byte for byte";
  else
    EXPECT_TRUE(extras.Cover.empty());
  // AVI keeps only a few tags of its own; every other container keeps them all.
  if (output.ends_with(".avi")) return;
  for (const char* key : {"title", "artist", "album"})
    EXPECT_EQ(extras.Tags[key], source.Tags.at(key)) << key;
}
}  // namespace

TEST(CoverArt, SongsWithCoversConvertInEveryProfileAndKeepTheirCover) {
  const std::pair<TMediaKind, const char*> songs[] = {{TMediaKind::M4a, "song.m4a"},
                                                      {TMediaKind::Mp3, "song.mp3"},
                                                      {TMediaKind::Flac, "song.flac"}};
  for (const auto& [kind, name] : songs) {
    const std::string source = SongWithCover(kind, name);
    const TExtras original = ReadExtras(source);
    ASSERT_FALSE(original.Cover.empty()) << name;
    ASSERT_EQ(original.Tags.size(), SongTags.size()) << name;
    for (size_t profile = 1; profile <= OutputProfiles().size(); ++profile) {
      const TOutputProfile& chosen = OutputProfiles()[profile - 1];
      SCOPED_TRACE(std::string(name) + " into " + chosen.Key);
      const std::string output =
          Media().FilePath(std::string(name) + "-" + chosen.Key + ProfileExtension(chosen.Caption));
      TProfileJob job;
      ASSERT_TRUE(job.Convert(source, static_cast<int>(profile), output));
      ExpectSongKept(output, original);
    }
  }
}

TEST(Tags, EveryTagGoesWithTheSongAndYourOwnWin) {
  const std::string source = SongWithCover(TMediaKind::M4a, "tagged.m4a");
  const TExtras original = ReadExtras(source);
  for (const char* key : {"m4a-aac", "mp3", "flac", "opus", "mkv-av1", "wma"}) {
    SCOPED_TRACE(key);
    const auto found = std::ranges::find_if(
        OutputProfiles(), [&](const TOutputProfile& profile) { return profile.Key == key; });
    const int profile = static_cast<int>(found - OutputProfiles().begin()) + 1;
    const std::string output =
        Media().FilePath(std::string("tags-") + key + ProfileExtension(found->Caption));
    TProfileJob job;
    ASSERT_TRUE(job.Convert(source, profile, output, clBlack, "title=Mine"));
    TExtras extras = ReadExtras(output);
    EXPECT_EQ(extras.Tags["title"], "Mine") << "the user's title";
    extras.Tags.erase("title");
    std::map<std::string, std::string> expected = original.Tags;
    expected.erase("title");
    EXPECT_EQ(extras.Tags, expected);
  }
}

namespace {
// The audio packets of the file's first sound stream, in order.
std::vector<std::string> SoundPackets(const std::string& fileName) {
  std::vector<std::string> packets;
  AVFormatContext* input = nullptr;
  if (AVFormatApi.avformat_open_input(&input, fileName.c_str(), nullptr, nullptr) < 0)
    return packets;
  AVFormatApi.avformat_find_stream_info(input, nullptr);
  int sound = -1;
  for (unsigned i = 0; i < input->nb_streams && sound < 0; ++i)
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) sound = static_cast<int>(i);
  AVPacket* packet = AVCodecApi.av_packet_alloc();
  while (sound >= 0 && AVFormatApi.av_read_frame(input, packet) >= 0) {
    if (packet->stream_index == sound)
      packets.emplace_back(reinterpret_cast<const char*>(packet->data), packet->size);
    AVCodecApi.av_packet_unref(packet);
  }
  AVCodecApi.av_packet_free(&packet);
  AVFormatApi.avformat_close_input(&input);
  return packets;
}

int ProfileByKey(const std::string& key) {
  const auto found = std::ranges::find_if(
      OutputProfiles(), [&](const TOutputProfile& profile) { return profile.Key == key; });
  return static_cast<int>(found - OutputProfiles().begin()) + 1;
}
}  // namespace

// A track the profile's encoder would only make again is copied, packet for
// packet; the device profiles, "passthrough=0" and a loudness target encode it.
TEST(Passthrough, ATrackTheProfileCarriesIsCopiedAsItIs) {
  TMediaOptions aac;
  aac.DurationSec = 1;
  // Long enough for the file's headers to count little in its bit rate,
  // which stands for the track's in Ogg.
  TMediaOptions opus = aac;
  opus.DurationSec = 4;
  opus.AudioEncoder = "libopus";
  opus.SampleRate = 48000;
  opus.AudioBitRate = 64000;
  const std::string song = Media().Clip("plain.m4a", TMediaKind::M4a, aac);
  const std::string voice = Media().Clip("voice.opus", TMediaKind::Opus, opus);
  const struct {
    const std::string& Source;
    const char* Profile;
    const char* Options;
    bool Copied;
  } cases[] = {
      {song, "m4a-aac", "", true},
      {song, "mp4-h264", "", true},
      {song, "m4a-aac", "passthrough=0", false},
      {song, "xbox-h264-480", "", false},
      {song, "m4a-aac", "ab=64k", false},
      {song, "m4a-aac", "loudness=-23", false},
      {voice, "opus", "", true},
      {voice, "mkv-av1", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Profile) + " " + c.Options + " from " + c.Source);
    const int profile = ProfileByKey(c.Profile);
    const std::string output =
        Media().FilePath(std::string("copy-") + c.Profile + "-" + std::to_string(&c - cases) +
                         ProfileExtension(OutputProfiles()[profile - 1].Caption));
    TProfileJob job;
    ASSERT_TRUE(job.Convert(c.Source, profile, output, clBlack, c.Options));
    const std::vector<std::string> packets = SoundPackets(output);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets == SoundPackets(c.Source), c.Copied);
  }
}

namespace {
struct TChapterSeen {
  std::string Title;
  double StartSec, EndSec;
};

std::vector<TChapterSeen> Chapters(const std::string& fileName) {
  std::vector<TChapterSeen> chapters;
  AVFormatContext* input = nullptr;
  if (AVFormatApi.avformat_open_input(&input, fileName.c_str(), nullptr, nullptr) < 0)
    return chapters;
  for (unsigned i = 0; i < input->nb_chapters; ++i) {
    const AVChapter* chapter = input->chapters[i];
    const AVDictionaryEntry* title = AVUtilApi.av_dict_get(chapter->metadata, "title", nullptr, 0);
    chapters.push_back({title ? title->value : "", chapter->start * av_q2d(chapter->time_base),
                        chapter->end * av_q2d(chapter->time_base)});
  }
  AVFormatApi.avformat_close_input(&input);
  return chapters;
}
}  // namespace

// Chapters go to MP4 and Matroska, moved by the start and cut at the end.
TEST(Chapters, AreKeptMovedAndCut) {
  TMediaOptions options;
  options.DurationSec = 3;
  options.Chapters = 3;
  const std::string source = Media().Clip("chapters.mkv", TMediaKind::Matroska, options);
  const struct {
    const char* Profile;
    const char* Options;
    std::vector<TChapterSeen> Expected;
  } cases[] = {
      {"mkv-av1", "", {{"Chapter 1", 0, 1}, {"Chapter 2", 1, 2}, {"Chapter 3", 2, 3}}},
      {"mp4-h264", "", {{"Chapter 1", 0, 1}, {"Chapter 2", 1, 2}, {"Chapter 3", 2, 3}}},
      {"mkv-av1", "ss=1.5\nt=1", {{"Chapter 2", 0, 0.5}, {"Chapter 3", 0.5, 1}}},
      {"wmv", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Profile) + " " + c.Options);
    const int profile = ProfileByKey(c.Profile);
    const std::string output =
        Media().FilePath(std::string("chapters-") + std::to_string(&c - cases) +
                         ProfileExtension(OutputProfiles()[profile - 1].Caption));
    TProfileJob job;
    ASSERT_TRUE(job.Convert(source, profile, output, clBlack, c.Options));
    const std::vector<TChapterSeen> chapters = Chapters(output);
    ASSERT_EQ(chapters.size(), c.Expected.size());
    for (size_t i = 0; i < chapters.size(); ++i) {
      EXPECT_EQ(chapters[i].Title, c.Expected[i].Title) << i;
      EXPECT_NEAR(chapters[i].StartSec, c.Expected[i].StartSec, 0.01) << i;
      // MP4 keeps starts only: a chapter ends where the next begins.
      if (std::string(c.Profile) != "mp4-h264") {
        EXPECT_NEAR(chapters[i].EndSec, c.Expected[i].EndSec, 0.01) << i;
      }
    }
  }
}

namespace {
// One stream of a file as a player lists it.
struct TTrackSeen {
  std::string Kind;
  std::string Codec;
  std::string Language;
  bool Default = false;
  bool Forced = false;
  int Channels = 0;

  bool operator==(const TTrackSeen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TTrackSeen& track) {
  return out << track.Kind << " " << track.Codec << " " << track.Language
             << (track.Default ? " default" : "") << (track.Forced ? " forced" : "") << " "
             << track.Channels << "ch";
}

// The sound and subtitle tracks, the attached files' bytes, the chapter
// count and each subtitle track's packets.
struct TTracksSeen {
  std::vector<TTrackSeen> Tracks;
  std::vector<std::string> Attachments;
  int ChapterCount = 0;
  std::vector<std::vector<std::string>> SubtitlePackets;
};

std::string Tag(const AVStream* stream, const char* key) {
  const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(stream->metadata, key, nullptr, 0);
  return entry ? entry->value : "";
}

TTracksSeen ReadTracks(const std::string& fileName) {
  TTracksSeen seen;
  AVFormatContext* input = nullptr;
  if (AVFormatApi.avformat_open_input(&input, fileName.c_str(), nullptr, nullptr) < 0) return seen;
  AVFormatApi.avformat_find_stream_info(input, nullptr);
  seen.ChapterCount = static_cast<int>(input->nb_chapters);
  std::map<int, size_t> subtitleOf;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    const AVCodecParameters* codec = stream->codecpar;
    if (codec->codec_type == AVMEDIA_TYPE_ATTACHMENT)
      seen.Attachments.emplace_back(reinterpret_cast<const char*>(codec->extradata),
                                    codec->extradata_size);
    if (codec->codec_type != AVMEDIA_TYPE_AUDIO && codec->codec_type != AVMEDIA_TYPE_SUBTITLE)
      continue;
    const bool sound = codec->codec_type == AVMEDIA_TYPE_AUDIO;
    if (!sound) {
      subtitleOf[static_cast<int>(i)] = seen.SubtitlePackets.size();
      seen.SubtitlePackets.emplace_back();
    }
    seen.Tracks.push_back({sound ? "audio" : "subtitle",
                           AVCodecApi.avcodec_get_name(codec->codec_id), Tag(stream, "language"),
                           (stream->disposition & AV_DISPOSITION_DEFAULT) != 0,
                           (stream->disposition & AV_DISPOSITION_FORCED) != 0,
                           sound ? codec->ch_layout.nb_channels : 0});
  }
  AVPacket* packet = AVCodecApi.av_packet_alloc();
  while (AVFormatApi.av_read_frame(input, packet) >= 0) {
    if (const auto found = subtitleOf.find(packet->stream_index); found != subtitleOf.end())
      seen.SubtitlePackets[found->second].emplace_back(reinterpret_cast<const char*>(packet->data),
                                                       packet->size);
    AVCodecApi.av_packet_unref(packet);
  }
  AVCodecApi.av_packet_free(&packet);
  AVFormatApi.avformat_close_input(&input);
  return seen;
}

TTrackSeen Sound(const char* codec, const char* language, bool isDefault, int channels) {
  return {"audio", codec, language, isDefault, false, channels};
}

TTrackSeen Text(const char* codec, const char* language, bool isDefault, bool forced) {
  return {"subtitle", codec, language, isDefault, forced, 0};
}
}  // namespace

// A film with two languages, SubRip and ASS subtitles, chapters and a font:
// the modern profiles keep every track with its language and flags (Matroska
// the subtitles and the font as they are), the devices and the sound-only
// containers one sound track; "alang" puts the track of that language first.
TEST(Tracks, EveryTrackGoesWhereTheContainerHoldsIt) {
  TMediaOptions options;
  options.DurationSec = 2;
  options.Chapters = 3;
  const std::string source = Media().Clip("film.mkv", TMediaKind::Tracks, options);
  const TTracksSeen original = ReadTracks(source);
  ASSERT_EQ(original.Tracks.size(), 4u);
  ASSERT_EQ(original.Attachments.size(), 1u);
  const struct {
    const char* Profile;
    const char* Options;
    std::vector<TTrackSeen> Expected;
    bool KeepsFont;
    int Chapters;
  } cases[] = {
      // The French track is mono: a further track keeps its own channels
      // unless the first had to give up some of its own.
      {"mkv-av1",
       "",
       {Sound("opus", "eng", false, 2), Sound("opus", "fre", false, 1),
        Text("subrip", "eng", true, false), Text("ass", "fre", false, true)},
       true,
       3},
      {"mp4-h264",
       "",
       {Sound("aac", "eng", true, 2), Sound("aac", "fre", false, 1),
        Text("mov_text", "eng", true, false), Text("mov_text", "fre", false, true)},
       false,
       3},
      {"webm-vp9",
       "",
       {Sound("opus", "eng", false, 2), Sound("opus", "fre", false, 1),
        Text("webvtt", "eng", true, false), Text("webvtt", "fre", false, true)},
       false,
       3},
      {"mp4-h264",
       "alang=fr",
       {Sound("aac", "fre", true, 2), Sound("aac", "eng", false, 2),
        Text("mov_text", "eng", true, false), Text("mov_text", "fre", false, true)},
       false,
       3},
      {"xbox-h264-480",
       "",
       {Sound("aac", "eng", true, 2), Text("mov_text", "eng", true, false)},
       false,
       3},
      {"xbox-h264-480",
       "alang=fre",
       {Sound("aac", "fre", true, 2), Text("mov_text", "eng", true, false)},
       false,
       3},
      // FLAC keeps no language of a track.
      {"flac", "", {Sound("flac", "", false, 2)}, false, 0},
      {"mkv-av1",
       "tracks=one",
       {Sound("opus", "eng", false, 2), Text("subrip", "eng", true, false)},
       false,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Profile) + " " + c.Options);
    const int profile = ProfileByKey(c.Profile);
    const std::string output =
        Media().FilePath(std::string("tracks-") + std::to_string(&c - cases) +
                         ProfileExtension(OutputProfiles()[profile - 1].Caption));
    TProfileJob job;
    ASSERT_TRUE(job.Convert(source, profile, output, clBlack, c.Options));
    const TTracksSeen seen = ReadTracks(output);
    EXPECT_EQ(seen.Tracks, c.Expected);
    EXPECT_EQ(seen.ChapterCount, c.Chapters);
    if (c.KeepsFont) {
      EXPECT_EQ(seen.Attachments, original.Attachments) << "the font, byte for byte";
    } else {
      EXPECT_TRUE(seen.Attachments.empty());
    }
    // Every caption, in every subtitle track (MP4 writes the gaps between
    // them as empty samples of two bytes).
    const auto captions = [](const std::vector<std::string>& packets) {
      return std::ranges::count_if(packets, [](const std::string& p) { return p.size() > 2; });
    };
    for (size_t track = 0; track < seen.SubtitlePackets.size(); ++track)
      EXPECT_EQ(captions(seen.SubtitlePackets[track]), captions(original.SubtitlePackets[0]))
          << track;
    // Matroska keeps the subtitles as they were.
    if (std::string(c.Profile) == "mkv-av1" && seen.SubtitlePackets.size() == 2) {
      EXPECT_EQ(seen.SubtitlePackets, original.SubtitlePackets);
    }
  }
}

// A job that fails before the AV1 encoder got its first picture ends with
// its reason: the encoder, which waits for the end of a stream it never
// began, is given one to close.
TEST(Tracks, AFailureBeforeTheFirstPictureEndsTheJob) {
  TMediaOptions options;
  options.DurationSec = 1;
  const std::string source = Media().Clip("captions.mkv", TMediaKind::Matroska, options);
  TProfileJob job;
  const ::testing::AssertionResult result = job.Convert(
      source, ProfileByKey("mkv-av1"), Media().FilePath("failing.mkv"), clBlack, "scodec=dvdsub");
  ASSERT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("Bitmap subtitle required"), std::string::npos)
      << result.message();
}

// Picture subtitles stay in Matroska as they are; the containers that keep
// none go without them, and the conversion still succeeds.
TEST(Tracks, PictureSubtitlesStayInMatroskaOnly) {
  TMediaOptions options;
  options.DurationSec = 1;
  const std::string source = Media().Clip("dvd.mkv", TMediaKind::DvdSubtitles, options);
  const TTracksSeen original = ReadTracks(source);
  ASSERT_EQ(original.SubtitlePackets.size(), 1u);
  const struct {
    const char* Profile;
    bool Kept;
  } cases[] = {{"mkv-av1", true}, {"mp4-h264", false}, {"webm-vp9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Profile);
    const int profile = ProfileByKey(c.Profile);
    const std::string output = Media().FilePath(
        std::string("dvd-") + c.Profile + ProfileExtension(OutputProfiles()[profile - 1].Caption));
    TProfileJob job;
    std::string lines;
    job.OnJobLog = [&](TCustomFFmpeg*, int, const std::string& text) { lines += text + "\n"; };
    ASSERT_TRUE(job.Convert(source, profile, output));
    const TTracksSeen seen = ReadTracks(output);
    const std::string leftOut = "Subtitle track #0.2 (dvd_subtitle) is left out: the ";
    if (c.Kept) {
      EXPECT_EQ(seen.SubtitlePackets, original.SubtitlePackets);
      EXPECT_EQ(lines.find(leftOut), std::string::npos) << lines;
    } else {
      EXPECT_TRUE(seen.SubtitlePackets.empty());
      EXPECT_NE(lines.find(leftOut), std::string::npos) << lines;
    }
  }
}
