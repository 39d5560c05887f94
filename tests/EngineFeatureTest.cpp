// Engine features end to end on generated clips: two-pass encoding, the
// statistics (vstats, qphist, psnr), subtitle copy and encoding, several
// streams of one kind, metadata maps, audio drift compensation and the
// session description of an RTP output.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "TranscodeTestSupport.h"
#include "platform/Files.h"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {
// Every test in this file goes through this one folder object, built on the first call, so each
// path from Clip and FilePath comes from the same place.
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-features");
  return folder;
}

// The two-pass and command-line tests rely on this length: 75 pictures, and a bit rate reckoned as
// bytes × 8 / 3 seconds. Both callers pass the same name and kind, so they ask for the same clip.
std::string ThreeSecondClip(TMediaKind kind, const char* name) {
  TMediaOptions options;
  options.DurationSec = 3;
  return Media().Clip(name, kind, options);
}

// Lets a test skip itself, rather than fail, when the linked codec library has no encoder of that
// name.
bool EncoderAvailable(const char* name) {
  return AVCodecApi.avcodec_find_encoder_by_name(name) != nullptr;
}

// rfind with position 0 only matches at the start, so this is a starts-with test. The loop keeps
// overwriting the pointer, so the last matching line wins, and the result is nullptr when no line
// matches. The pointer points into job.Lines, so it is only good while the job and its lines stay
// as they are.
const TLogLine* LastLineStartingWith(const TRecordingJob& job, const std::string& prefix) {
  const TLogLine* found = nullptr;
  for (const TLogLine& line : job.Lines)
    if (line.Text.rfind(prefix, 0) == 0) found = &line;
  return found;
}

// One subtitle packet of a file, with what its decoder makes of it.
struct TSubtitlePacket {
  // Seconds, from the packet's pts multiplied by the stream time base.
  double PtsSec = 0;
  double DurationSec = 0;
  bool Decoded = false;  // the decoder gave a subtitle
  unsigned Rects = 0;    // and this many rectangles in it
};

// Only the first subtitle stream of the file is read. The result is empty when the file cannot be
// opened or has no subtitle stream. When no decoder can be opened, packets are still listed, each
// with Decoded false and Rects 0.
std::vector<TSubtitlePacket> SubtitlePackets(const std::string& fileName) {
  std::vector<TSubtitlePacket> result;
  AVFormatContext* input = nullptr;
  if (AVFormatApi.avformat_open_input(&input, fileName.c_str(), nullptr, nullptr) < 0)
    return result;
  // The return value is ignored: the stream parameters found so far are used either way.
  AVFormatApi.avformat_find_stream_info(input, nullptr);
  int index = -1;
  // The `index < 0` condition ends the search at the first subtitle stream, so any later subtitle
  // streams are never examined.
  for (unsigned stream = 0; stream < input->nb_streams && index < 0; ++stream)
    if (input->streams[stream]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE)
      index = static_cast<int>(stream);
  AVCodecContext* decoder = nullptr;
  if (index >= 0) {
    const AVCodecParameters* parameters = input->streams[index]->codecpar;
    const AVCodec* codec = AVCodecApi.avcodec_find_decoder(parameters->codec_id);
    decoder = codec ? AVCodecApi.avcodec_alloc_context3(codec) : nullptr;
    if (decoder) {
      AVCodecApi.avcodec_parameters_to_context(decoder, parameters);
      // Gives the decoder the stream's time base, so it can interpret the packet timestamps it is
      // handed.
      decoder->pkt_timebase = input->streams[index]->time_base;
      // When opening fails, the context is freed and decoder becomes null. The loop below then
      // still records each packet, only without decoding it.
      if (AVCodecApi.avcodec_open2(decoder, codec, nullptr) < 0)
        AVCodecApi.avcodec_free_context(&decoder);
    }
  }
  AVPacket* packet = AVCodecApi.av_packet_alloc();
  // With no subtitle stream (index -1), no packet is read at all.
  while (index >= 0 && AVFormatApi.av_read_frame(input, packet) >= 0) {
    if (packet->stream_index == index) {
      TSubtitlePacket entry;
      const AVRational timeBase = input->streams[index]->time_base;
      // Example: a pts of 900 in a 1/1000 time base gives 0.9 s.
      entry.PtsSec = static_cast<double>(packet->pts) * av_q2d(timeBase);
      entry.DurationSec = static_cast<double>(packet->duration) * av_q2d(timeBase);
      AVSubtitle subtitle{};
      int got = 0;
      // A packet counts as decoded only when the call succeeds and also reports a subtitle. The
      // subtitle is freed only in that case, after its rectangle count has been copied.
      if (decoder && AVCodecApi.avcodec_decode_subtitle2(decoder, &subtitle, &got, packet) >= 0 &&
          got) {
        entry.Decoded = true;
        entry.Rects = subtitle.num_rects;
        AVCodecApi.avsubtitle_free(&subtitle);
      }
      result.push_back(entry);
    }
    // Every packet, including those of other streams, is unreferenced so the same packet can be
    // reused for the next read.
    AVCodecApi.av_packet_unref(packet);
  }
  AVCodecApi.av_packet_free(&packet);
  AVCodecApi.avcodec_free_context(&decoder);
  AVFormatApi.avformat_close_input(&input);
  return result;
}
}  // namespace

// ---- Generated clips ------------------------------------------------------------

// The clips the features are checked on hold every picture they were made
// with, also behind an encoder that holds pictures back.
TEST(GeneratedClips, DecodeEveryPicture) {
  // Each kind's first video stream must hold exactly 25 pictures. The kind's name is added to any
  // failure message so the failing clip can be told apart.
  for (const TMediaKind kind : {TMediaKind::Mp4, TMediaKind::UnknownAspect, TMediaKind::Avi,
                                TMediaKind::Matroska, TMediaKind::DvdSubtitles}) {
    const TFileSummary summary = Summarise(Media().Clip(kind));
    ASSERT_TRUE(summary.First(AVMEDIA_TYPE_VIDEO)) << MediaKindInfo(kind).Name;
    EXPECT_EQ(summary.First(AVMEDIA_TYPE_VIDEO)->Frames, 25) << MediaKindInfo(kind).Name;
  }
}

// ---- Two-pass encoding ------------------------------------------------------

struct TTwoPassCase {
  const char* Name;
  const char* Encoder;
  const char* Extension;
  // In bits per second. It is passed as b= after truncation to an integer.
  double TargetBitRate;
};

class TwoPassTest : public ::testing::TestWithParam<TTwoPassCase> {};

// The first pass learns the clip, the second spends the bit rate where it
// is needed: the result lands near the target. libx264 keeps a statistics
// file of its own, which goes under the log file's name all the same.
TEST_P(TwoPassTest, SecondPassLandsNearTheTargetBitRate) {
  const TTwoPassCase& param = GetParam();
  if (!EncoderAvailable(param.Encoder)) {
    GTEST_SKIP() << param.Encoder << " is not installed";
  }
  const std::string clip = ThreeSecondClip(TMediaKind::VideoOnly, "three-seconds.avi");
  // Both passes get the same log base, so the second pass reads what the first pass wrote. The
  // encoder's statistics end up in log + "-0.log".
  const std::string log = Media().FilePath(std::string("stats-") + param.Name);
  const double target = param.TargetBitRate;
  int64_t videoBytes = 0;
  // Pass N writes to "passN-<Name><Extension>". Only the pass-2 file is examined afterwards.
  for (int pass = 1; pass <= 2; ++pass) {
    TTranscodeJob job;
    ASSERT_TRUE(job.Prepare(clip,
                            std::string("vcodec=") + param.Encoder +
                                "\nb=" + std::to_string(static_cast<int>(target)) +
                                "\npass=" + std::to_string(pass) + "\npasslogfile=" + log,
                            Media().FilePath(std::string("pass") + std::to_string(pass) + "-" +
                                             param.Name + param.Extension)));
    ASSERT_TRUE(job.RunInline()) << "pass " << pass;
    if (pass == 1) {
      EXPECT_GT(FileSizeOf(log + "-0.log"), 0) << "the statistics of pass 1";
    }
    // Overwritten on every pass, so only the second pass's video byte count is left for the
    // bit-rate check.
    videoBytes = job.Stats.VideoSize;
  }
  const TFileSummary summary =
      Summarise(Media().FilePath(std::string("pass2-") + param.Name + param.Extension));
  ASSERT_TRUE(summary.First(AVMEDIA_TYPE_VIDEO));
  EXPECT_NEAR(summary.First(AVMEDIA_TYPE_VIDEO)->Frames, 75, 1);
  // Example for mpeg4: the target is 60000 bit/s with a 20% tolerance, so the pass-2 video must be
  // between 48000 × 3 / 8 = 18000 and 72000 × 3 / 8 = 27000 bytes.
  EXPECT_NEAR(static_cast<double>(videoBytes) * 8 / 3, target, target * 0.2);
}

// Name also becomes the gtest parameter name and part of the file names. It must stay
// alphanumeric, because gtest rejects other characters in parameter names.
INSTANTIATE_TEST_SUITE_P(Encoders, TwoPassTest,
                         ::testing::Values(TTwoPassCase{"mpeg4", "mpeg4", ".avi", 60000},
                                           TTwoPassCase{"x264", "libx264", ".mp4", 150000}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Statistics ---------------------------------------------------------------

TEST(Statistics, VideoStatisticsLinesCarryPsnrAndTheRunningTotals) {
  const std::string statistics = Media().FilePath("psnr-vstats.log");
  TTranscodeJob job;
  // qscale=8 fixes the quantiser. psnr adds the PSNR column to each statistics line.
  ASSERT_TRUE(job.Prepare(Media().Clip(TMediaKind::VideoOnly),
                          "vcodec=mpeg4\nqscale=8\npsnr\nvstats_file=" + statistics,
                          Media().FilePath("psnr-vstats.avi")));
  ASSERT_TRUE(job.RunInline());
  const std::vector<std::string> lines = FileLines(statistics);
  // One line per picture of the 25-picture default clip.
  ASSERT_EQ(lines.size(), 25u);
  // A number here means optional padding, then digits, a dot and digits.
  const std::string number = " *[0-9]+\\.[0-9]+";
  for (size_t index = 0; index < lines.size(); ++index)
    EXPECT_THAT(lines[index],
                MatchesRegex("frame= +" + std::to_string(index + 1) + " q=" + number + " PSNR=" +
                             number + " f_size= +[0-9]+ s_size= +[0-9]+kB time=" + number +
                             " br=" + number + "kbits/s avg_br=" + number + "kbits/s type= [IP]"));
  // The trailing space stops the match at the end of the time field, before " br=".
  EXPECT_THAT(lines.back(), HasSubstr("time= 1.000 "));
}

TEST(Statistics, AStatisticsFileThatCannotBeCreatedFailsTheJob) {
  // The folder is never created, so opening the statistics file must fail.
  const std::string statistics = Media().FilePath("no-such-folder/vstats.log");
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(Media().Clip(TMediaKind::VideoOnly),
                          "vcodec=mpeg4\nvstats_file=" + statistics,
                          Media().FilePath("vstats-fail.avi")));
  // Start is used instead of RunInline because the job is expected to fail, and the checks below
  // inspect that failure.
  job.Start(false, tpNormal);
  EXPECT_TRUE(job.HasError);
  // The error text must match exactly and must also appear in the log. Terminate must have been
  // called once, and no codec may be left counted as open.
  EXPECT_EQ(job.ErrorMessage, "fopen fail: " + statistics);
  EXPECT_TRUE(job.Logged("fopen fail: " + statistics));
  EXPECT_EQ(job.TerminateCount, 1);
  EXPECT_EQ(job.OpenCodecCount(), 0);
}

// The final text line names the quantiser histogram and the PSNR of every
// plane over the whole clip.
TEST(Statistics, ReportLineShowsQuantiserHistogramAndPsnr) {
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(Media().Clip(TMediaKind::VideoOnly),
                          "vcodec=mpeg4\nqscale=5\nqphist\npsnr", Media().FilePath("qphist.avi")));
  ASSERT_TRUE(job.RunInline());
  // The last "frame=" line is the final report, after all 25 pictures.
  const TLogLine* last = LastLineStartingWith(job, "frame=");
  ASSERT_TRUE(last);
  // PSNR values are expected with exactly two decimals.
  const std::string number = "[0-9]+\\.[0-9][0-9]";
  EXPECT_THAT(last->Text,
              MatchesRegex("frame= +25 fps= *[0-9]+ q=5\\.0 L[0-9A-F]{32}PSNR=Y:" + number +
                           " U:" + number + " V:" + number + " \\*:" + number + " size=.*"));
  // Each report counts the quantiser of the latest picture: always 5 here.
  const std::string histogram = last->Text.substr(last->Text.find('L') + 1, 32);
  // The hex digit at position 5 belongs to quantiser 5. For example, 'F' there reads as 15, which
  // passes.
  EXPECT_GE(std::stoi(histogram.substr(5, 1), nullptr, 16), 1) << histogram;
}

// ---- Subtitles -----------------------------------------------------------------

TEST(Subtitles, CopiedBitmapSubtitlesKeepEveryPacket) {
  const std::string input = Media().Clip(TMediaKind::DvdSubtitles);
  const std::string output = Media().FilePath("subtitle-copy.mkv");
  TTranscodeJob job;
  // Video and audio are re-encoded while the subtitle packets are copied untouched.
  ASSERT_TRUE(job.Prepare(input, "vcodec=mpeg4\nacodec=mp2\nscodec=copy", output));
  ASSERT_TRUE(job.RunInline());
  const std::vector<TSubtitlePacket> source = SubtitlePackets(input);
  const std::vector<TSubtitlePacket> copied = SubtitlePackets(output);
  // The DvdSubtitles clip holds two captions. The copy must keep both, in order, because entries
  // are compared pairwise by index.
  ASSERT_EQ(source.size(), 2u);
  ASSERT_EQ(copied.size(), source.size());
  for (size_t index = 0; index < copied.size(); ++index) {
    // The audio encoder's priming delays the whole copy by a few milliseconds.
    EXPECT_NEAR(copied[index].PtsSec, source[index].PtsSec, 0.03) << index;
    // Each copied packet must still decode to exactly one bitmap rectangle.
    EXPECT_TRUE(copied[index].Decoded && copied[index].Rects == 1) << index;
  }
}

// A DVB subtitle goes out as two packets: one that shows it at its start and
// one that clears the display at its end.
TEST(Subtitles, DvbSubtitlesAreShownAndCleared) {
  const std::string input = Media().Clip(TMediaKind::DvdSubtitles);
  const std::string output = Media().FilePath("subtitle-dvb.ts");
  TTranscodeJob job;
  // MPEG-2 video and MP2 audio in a transport stream, with the bitmap captions re-encoded as DVB
  // subtitles.
  ASSERT_TRUE(job.Prepare(input, "vcodec=mpeg2video\nacodec=mp2\nscodec=dvbsub", output));
  ASSERT_TRUE(job.RunInline());
  const std::vector<TSubtitlePacket> packets = SubtitlePackets(output);
  // Two captions, each becoming a show packet and a clear packet, gives 4.
  ASSERT_EQ(packets.size(), 4u);
  for (size_t caption = 0; caption < 2; ++caption) {
    // Packets come in order: show, clear, show, clear.
    const TSubtitlePacket& show = packets[2 * caption];
    const TSubtitlePacket& clear = packets[2 * caption + 1];
    EXPECT_TRUE(show.Decoded && show.Rects == 1) << caption;
    EXPECT_EQ(clear.Rects, 0u) << caption;
    EXPECT_NEAR(clear.PtsSec - show.PtsSec, 0.4, 0.01) << caption;
  }
  EXPECT_NEAR(packets[2].PtsSec - packets[0].PtsSec, 0.5, 0.01);
}

TEST(Subtitles, TextCaptionsAreEncodedAgain) {
  const std::string input = Media().Clip(TMediaKind::Matroska);
  const std::string output = Media().FilePath("subtitle-ass.mkv");
  TTranscodeJob job;
  // The Matroska clip's captions are SubRip text (copying them yields AV_CODEC_ID_SUBRIP in the
  // next test), so here they are re-encoded as ASS.
  ASSERT_TRUE(job.Prepare(input, "vcodec=mpeg4\nacodec=mp2\nscodec=ass", output));
  ASSERT_TRUE(job.RunInline());
  const std::vector<TSubtitlePacket> packets = SubtitlePackets(output);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_NEAR(packets[1].PtsSec - packets[0].PtsSec, 0.5, 0.01);
  for (const TSubtitlePacket& packet : packets) {
    EXPECT_TRUE(packet.Decoded && packet.Rects == 1);
    // Taken from the packet duration: the caption's 0.4 s length must survive to within 2 ms.
    EXPECT_NEAR(packet.DurationSec, 0.4, 0.002) << "each caption keeps its end";
  }
}

// ---- Several streams of one kind ------------------------------------------------

// Streams added after the output was created start from fresh settings: each
// takes its own encoder and size, and finds its source like the first ones.
TEST(NewStreams, OutputGetsASecondStreamOfEveryKind) {
  const std::string input = Media().Clip(TMediaKind::Matroska);
  const std::string output = Media().FilePath("new-streams.mkv");
  TTranscodeJob job;
  // This sets up the first three output streams: video #0.0, audio #0.1 and subtitle #0.2.
  ASSERT_TRUE(job.Prepare(input, "vcodec=mpeg4\nacodec=mp2\nscodec=copy", output));
  // Options listed before newaudio or newvideo apply to that new stream. PCM audio becomes #0.3,
  // and the 80x60 MPEG-4 video becomes #0.4.
  job.ApplyOptionText("acodec=pcm_s16le\nnewaudio\nvcodec=mpeg4\ns=80x60\nnewvideo");
  // This adds the sixth stream, #0.5, whose captions are encoded as ASS.
  job.ApplyOptionText("scodec=ass\nnewsubtitle");
  ASSERT_TRUE(job.RunInline());
  // The input order is video 0, audio 1, subtitle 2, so each new stream finds the source of its
  // kind: 1 → 3, 0 → 4, 2 → 5.
  EXPECT_TRUE(job.Logged("  Stream #0.1 -> #0.3"));
  EXPECT_TRUE(job.Logged("  Stream #0.0 -> #0.4"));
  EXPECT_TRUE(job.Logged("  Stream #0.2 -> #0.5"));
  const TFileSummary summary = Summarise(output);
  ASSERT_EQ(summary.Streams.size(), 6u);
  const std::vector<AVCodecID> codecs{AV_CODEC_ID_MPEG4,     AV_CODEC_ID_MP2,   AV_CODEC_ID_SUBRIP,
                                      AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_MPEG4, AV_CODEC_ID_ASS};
  for (size_t index = 0; index < codecs.size(); ++index)
    EXPECT_EQ(summary.Streams[index].CodecId, codecs[index]) << index;
  const int64_t sourceSamples = Summarise(input).First(AVMEDIA_TYPE_AUDIO)->Samples;
  // The MP2 stream (1) and the PCM stream (3) may each differ from the source by at most 1152
  // samples, the length of one MP2 frame.
  for (size_t index : {1u, 3u})
    EXPECT_NEAR(summary.Streams[index].Samples, sourceSamples, 1152) << index;
  EXPECT_EQ(summary.Streams[0].Frames, 25);
  EXPECT_EQ(summary.Streams[4].Width, 80);
  EXPECT_EQ(summary.Streams[4].Height, 60);
  // SubtitlePackets stops at the first subtitle stream, so this counts the copied stream #0.2
  // only.
  EXPECT_EQ(SubtitlePackets(output).size(), 2u) << "the first subtitle stream";
}

// ---- Metadata maps ----------------------------------------------------------------

TEST(MetaDataMaps, OutputTakesTheTextsOfTheMappedInput) {
  // The first job makes a file carrying a known title and comment. The loop below then copies it
  // with and without the map.
  const std::string tagged = Media().FilePath("tagged.mkv");
  {
    TTranscodeJob job;
    ASSERT_TRUE(job.Prepare(Media().Clip(TMediaKind::VideoOnly),
                            "vcodec=mpeg4\ntitle=Source title\ncomment=Source comment", tagged));
    ASSERT_TRUE(job.RunInline());
  }
  // Returns the container's title and comment. A key that is missing, or a file that cannot be
  // opened, gives empty strings.
  const auto textsOf = [](const std::string& fileName) {
    std::pair<std::string, std::string> texts;
    AVFormatContext* input = nullptr;
    if (AVFormatApi.avformat_open_input(&input, fileName.c_str(), nullptr, nullptr) < 0)
      return texts;
    const auto text = [input](const char* key) {
      const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(input->metadata, key, nullptr, 0);
      return std::string(entry ? entry->value : "");
    };
    texts = {text("title"), text("comment")};
    AVFormatApi.avformat_close_input(&input);
    return texts;
  };
  // This guards the precondition: without the source texts, the checks below would prove nothing.
  ASSERT_EQ(textsOf(tagged),
            std::make_pair(std::string("Source title"), std::string("Source comment")));
  // With map_meta_data=0:0, output 0 takes input 0's texts. Without it, both texts must come out
  // empty, so nothing is carried over by default.
  for (const bool mapped : {true, false}) {
    const std::string output = Media().FilePath(mapped ? "mapped-meta.mkv" : "unmapped-meta.mkv");
    TTranscodeJob job;
    ASSERT_TRUE(job.Prepare(
        tagged, std::string("vcodec=mpeg4") + (mapped ? "\nmap_meta_data=0:0" : ""), output));
    ASSERT_TRUE(job.RunInline());
    const auto texts = textsOf(output);
    EXPECT_EQ(texts.first, mapped ? "Source title" : "") << mapped;
    EXPECT_EQ(texts.second, mapped ? "Source comment" : "") << mapped;
  }
}

// ---- Audio drift compensation -----------------------------------------------------

// Audio timestamps that run 2% fast against the samples (882 samples a
// second): with -async 1000 the resampler stretches the sound by up to 1000
// samples a second in proportion to the drift: the drift levels off below a
// second's worth of it (1764 samples by the end without compensation) and
// the output is stretched towards the timestamps. Encoders of fixed frame
// sizes get the stretched sound cut into their frames.
struct TDriftCase {
  const char* Name;
  const char* Options;
  const char* Extension;
};

class DriftTest : public ::testing::TestWithParam<TDriftCase> {};

TEST_P(DriftTest, SteadyDriftIsCompensatedByTheResampler) {
  TMediaOptions options;
  options.DurationSec = 2;
  // A two-second WAV, kept under its own name so that it does not share a file with the other WAV
  // clips.
  const std::string input = Media().Clip("drift.wav", TMediaKind::Wav, options);
  const std::string output =
      Media().FilePath(std::string("drift-") + GetParam().Name + GetParam().Extension);
  TTranscodeJob job;
  // Scaling input 0's timestamps by 1.02 stretches the 2 s of samples over 2.04 s of timestamps.
  job.SetOption("itsscale", "0:1.02");
  ASSERT_TRUE(job.Prepare(input, std::string(GetParam().Options) + "\nasync=1000", output));
  // The loop below only finds the drift lines if they appear in job.Lines at this verbosity.
  job.Diagnostics.Verbosity = 3;
  ASSERT_TRUE(job.RunInline());
  int compensations = 0;
  double largestDrift = 0;
  for (const TLogLine& line : job.Lines) {
    double drift = 0;
    int compensation = 0;
    int rate = 0;
    // Lines are counted only when all three fields parse. Every other line is skipped.
    if (std::sscanf(line.Text.c_str(),
                    "compensating audio timestamp drift:%lf compensation:%d in:%d", &drift,
                    &compensation, &rate) != 3)
      continue;
    ++compensations;
    largestDrift = std::max(largestDrift, std::fabs(drift));
    // The compensation asked of the resampler must follow the measured drift to within one sample.
    EXPECT_NEAR(compensation, drift, 1) << line.Text;
    EXPECT_EQ(rate, 44100);
  }
  EXPECT_GT(compensations, 10);
  // 882 samples is the 2% drift per second, 44100 × 0.02.
  EXPECT_LT(largestDrift, 882);
  const TFileSummary summary = Summarise(output);
  ASSERT_TRUE(summary.First(AVMEDIA_TYPE_AUDIO));
  // 2 × 44100 + 600 = 88800. The output must be stretched more than 600 samples beyond the 88200
  // samples of the source, towards the 89964 samples that 2.04 s of timestamps would hold.
  EXPECT_GT(summary.First(AVMEDIA_TYPE_AUDIO)->Samples, 2 * 44100 + 600);
}

// One case writes raw PCM. The other two cut the stretched sound into fixed-size MP2 or AAC
// frames.
INSTANTIATE_TEST_SUITE_P(AudioSync, DriftTest,
                         ::testing::Values(TDriftCase{"Pcm", "acodec=pcm_s16le", ".wav"},
                                           TDriftCase{"Mp2Frames", "acodec=mp2", ".mp2"},
                                           TDriftCase{"AacFrames", "acodec=aac", ".m4a"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Bitstream filters ------------------------------------------------------------

// A filter that cannot take the stream it is attached to: logged and passed
// by, so the packets arrive unchanged, or with -xerror the end of the job.
TEST(BitstreamFilters, AFilterForAnotherCodecIsPassedByOrEndsTheJob) {
  const std::string input = Media().Clip(TMediaKind::VideoOnly);
  for (const bool exitOnError : {false, true}) {
    const std::string output = Media().FilePath(exitOnError ? "bsf-xerror.avi" : "bsf-wrong.avi");
    TTranscodeJob job;
    // The stream is copied MPEG-4, so the H.264 filter cannot take it. The null filter follows it
    // in the same chain.
    ASSERT_TRUE(job.Prepare(input,
                            std::string("vcodec=copy\nvbsf=h264_mp4toannexb\nvbsf=null") +
                                (exitOnError ? "\nxerror" : ""),
                            output));
    job.Start(false, tpNormal);
    const std::string prefix = "h264_mp4toannexb failed for stream 0, codec copy";
    const TLogLine* failure = LastLineStartingWith(job, prefix);
    ASSERT_TRUE(failure) << exitOnError;
    // Without -xerror, the failure is logged at level 0 and the job goes on. With -xerror, it is
    // logged at level -1.
    EXPECT_EQ(failure->Level, exitOnError ? -1 : 0);
    EXPECT_EQ(job.HasError, exitOnError);
    if (exitOnError) {
      // With -xerror, the job's error is the logged failure itself. No output is examined, since
      // the job ended.
      EXPECT_EQ(job.ErrorMessage, failure->Text);
      continue;
    }
    const TFileSummary copied = Summarise(output);
    ASSERT_TRUE(copied.First(AVMEDIA_TYPE_VIDEO));
    // The packets pass through unchanged: still MPEG-4, with all 25 pictures.
    EXPECT_EQ(copied.First(AVMEDIA_TYPE_VIDEO)->CodecId, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(copied.First(AVMEDIA_TYPE_VIDEO)->Frames, 25);
  }
}

// ---- Decoding errors ---------------------------------------------------------------

// Sound read with a decoder of the wrong kind fails packet after packet:
// logged and skipped, or, with -xerror, the end of the job.
TEST(DecodingErrors, AreLoggedOrEndTheJobWithXerror) {
  for (const bool exitOnError : {false, true}) {
    TTranscodeJob job;
    // acodec set here picks the decoder for the WAV input, which is why every packet fails. The
    // acodec in the option text applies to the output.
    job.SetOption("acodec", "mp3");
    ASSERT_TRUE(job.Prepare(Media().Clip(TMediaKind::Wav),
                            std::string("acodec=pcm_s16le") + (exitOnError ? "\nxerror" : ""),
                            Media().FilePath(exitOnError ? "xerror.wav" : "no-xerror.wav")));
    job.Start(false, tpNormal);
    const std::string message = "Error while decoding stream #0.0";
    // Both runs end in error, each with a single terminate.
    EXPECT_TRUE(job.HasError);
    EXPECT_EQ(job.TerminateCount, 1);
    if (exitOnError) {
      EXPECT_EQ(job.ErrorMessage, message);
      // With -xerror, the job stops at the first failing packet, so the message appears exactly
      // once, at level -1.
      EXPECT_EQ(std::count(job.Lines.begin(), job.Lines.end(), TLogLine{-1, message}), 1);
    } else {
      // Every packet was logged and passed over; with nothing decoded, the
      // output is empty, which fails the job at its end.
      EXPECT_GT(std::count(job.Lines.begin(), job.Lines.end(), TLogLine{1, message}), 1);
      // The job's final error is the empty output, not the decoding errors.
      EXPECT_EQ(job.ErrorMessage, "Output file is empty, nothing was encoded");
    }
    EXPECT_EQ(job.OpenCodecCount(), 0);
  }
}

// ---- RTP output -------------------------------------------------------------------

// A UDP socket on the loopback address that the RTP output sends to.
class TLoopbackReceiver {
 public:
  // The port is left 0 in the address, so bind takes a free port and getsockname reads it back. On
  // any failure Port() stays 0, which the tests assert against.
  TLoopbackReceiver() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) < 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) < 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~TLoopbackReceiver() {
    if (socket_ >= 0) ::close(socket_);
  }
  int Port() const { return port_; }
  // Drains every queued datagram without blocking and counts them. The datagrams are consumed, so
  // a later call only counts new arrivals. 65536 bytes holds any UDP datagram.
  int PendingDatagrams() const {
    int count = 0;
    char buffer[65536];
    while (::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++count;
    return count;
  }

 private:
  int socket_ = -1;
  int port_ = 0;
};

TEST(RtpOutput, AllRtpOutputsLogTheirSessionDescription) {
  // The receiver is bound before the job runs, so the datagrams queue in its socket until
  // PendingDatagrams reads them after the run.
  TLoopbackReceiver receiver;
  ASSERT_GT(receiver.Port(), 0);
  const std::string url = "rtp://127.0.0.1:" + std::to_string(receiver.Port());
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(Media().Clip(TMediaKind::VideoOnly), "vcodec=mpeg4\nf=rtp", url));
  ASSERT_TRUE(job.RunInline());
  // The session description is logged as a single line starting with "SDP: ".
  const TLogLine* sdp = LastLineStartingWith(job, "SDP: ");
  ASSERT_TRUE(sdp);
  EXPECT_EQ(sdp->Level, 1);
  EXPECT_THAT(sdp->Text, StartsWith("SDP: v=0"));
  EXPECT_THAT(sdp->Text, HasSubstr("c=IN IP4 127.0.0.1"));
  EXPECT_THAT(sdp->Text, HasSubstr("m=video " + std::to_string(receiver.Port()) + " RTP/AVP"));
  // An MPEG-4 stream uses dynamic payload type 96 with the 90 kHz video clock.
  EXPECT_THAT(sdp->Text, HasSubstr("a=rtpmap:96 MP4V-ES/90000"));
  // The description is logged without a trailing newline.
  EXPECT_NE(sdp->Text.back(), '\n');
  // At least one datagram per picture of the 25-picture clip.
  EXPECT_GE(receiver.PendingDatagrams(), 25) << "every picture was sent";
}

TEST(RtpOutput, AnOutputOfAnotherFormatSuppressesTheDescription) {
  TLoopbackReceiver receiver;
  ASSERT_GT(receiver.Port(), 0);
  TTranscodeJob job;
  // Options applied before each OpenOutputFile go to that output: the first output is RTP and the
  // second is AVI.
  ASSERT_TRUE(job.OpenInputFile(Media().Clip(TMediaKind::VideoOnly)));
  job.ApplyOptionText("vcodec=mpeg4\nf=rtp");
  ASSERT_TRUE(job.OpenOutputFile("rtp://127.0.0.1:" + std::to_string(receiver.Port())));
  job.ApplyOptionText("vcodec=mpeg4");
  ASSERT_TRUE(job.OpenOutputFile(Media().FilePath("beside-rtp.avi")));
  ASSERT_TRUE(job.RunInline());
  // With an output of another format in the same job, no description may be logged at all.
  EXPECT_FALSE(LastLineStartingWith(job, "SDP: "));
}

// ---- The command line ---------------------------------------------------------------

// Options given with --option reach the engine: two passes with their log
// file and the video statistics file.
TEST(CommandLine, TwoPassAndStatisticsOptionsReachTheEngine) {
  // The command-line tool is expected next to the test executable.
  const std::string cli = ExecutableFolder() + "/tavrelle-cli";
  const std::string clip = ThreeSecondClip(TMediaKind::VideoOnly, "three-seconds.avi");
  const std::string log = Media().FilePath("cli-pass");
  const std::string statistics = Media().FilePath("cli-vstats.log");
  for (int pass = 1; pass <= 2; ++pass) {
    const std::string out = Media().FilePath("cli-pass" + std::to_string(pass));
    // Each pass writes into a folder of its own, which is created first.
    std::filesystem::create_directories(out);
    // Paths are wrapped in single quotes for the shell. All output is discarded, so only the exit
    // status counts.
    const std::string command =
        "'" + cli + "' convert --profile 4 --out '" + out +
        "' --option pass=" + std::to_string(pass) + " --option 'passlogfile=" + log +
        "' --option 'vstats_file=" + statistics + "' '" + clip + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The statistics written by pass 1 are still there after pass 2.
    EXPECT_GT(FileSizeOf(log + "-0.log"), 0) << "pass " << pass;
    // 75 lines after each pass, one per picture of the three-second clip. After pass 2 the count
    // is 75, not 150, so the statistics file is written afresh rather than appended to.
    EXPECT_EQ(FileLines(statistics).size(), 75u) << "pass " << pass;
  }
}
