// Owned library objects and the transcode's error policy: a handle owns what
// a library call leaves it and nothing the call freed; a failure the job goes
// on after is logged, and with "xerror" it ends the job with the same text.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "TranscodeTestSupport.h"
#include "binding/AVFilterHlpr.h"
#include "binding/LibraryHandles.h"

namespace {
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-library-failures");
  return folder;
}

std::string Tone(int rate) {
  TMediaOptions options;
  options.SampleRate = rate;
  options.Channels = 2;
  return Media().Clip("tone-" + std::to_string(rate) + ".wav", TMediaKind::Wav, options);
}

// Swaps one entry of a binding table for a refusing stand-in while it lives.
template <typename TEntry>
class TEntryOverride {
 public:
  TEntryOverride(TEntry& entry, TEntry standIn) : entry_(entry), library_(entry) {
    entry = standIn;
  }
  ~TEntryOverride() { entry_ = library_; }
  TEntryOverride(const TEntryOverride&) = delete;
  TEntryOverride& operator=(const TEntryOverride&) = delete;

 private:
  TEntry& entry_;
  TEntry library_;
};

decltype(AVCodecApi.avcodec_send_packet) LibrarySendPacket = nullptr;

// The sound graph refuses every frame it is given.
using TAddFrame = int (*)(AVFilterContext*, AVFrame*, int);
int RefuseConversion(AVFilterContext*, AVFrame*, int) {
  return AVERROR(EIO);
}

// Packets decode; the empty packet that starts the drain is refused.
int RefuseDrainPacket(AVCodecContext* decoder, const AVPacket* packet) {
  return packet ? LibrarySendPacket(decoder, packet) : AVERROR(EIO);
}

enum class TRefusal { Conversion, DecoderDrain };

// The stand-in of the refusal, for as long as it lives.
class TRefused {
 public:
  explicit TRefused(TRefusal refusal) {
    if (refusal == TRefusal::Conversion) {
      conversion_.emplace(AVFilterApi.av_buffersrc_add_frame_flags, RefuseConversion);
    } else {
      LibrarySendPacket = AVCodecApi.avcodec_send_packet;
      drain_.emplace(AVCodecApi.avcodec_send_packet, RefuseDrainPacket);
    }
  }

 private:
  std::optional<TEntryOverride<TAddFrame>> conversion_;
  std::optional<TEntryOverride<decltype(AVCodecApi.avcodec_send_packet)>> drain_;
};
}  // namespace

TEST(LibraryHandles, TheHandleOwnsWhatTheCallLeftAndNothingItFreed) {
  TDictionaryPtr options;
  AVUtilApi.av_dict_set(InOut(options), "first", "1", 0);
  ASSERT_TRUE(options);
  AVUtilApi.av_dict_set(InOut(options), "second", "2", 0);
  EXPECT_STREQ(AVUtilApi.av_dict_get(options.get(), "second", nullptr, 0)->value, "2");
  // Removing the last entries frees the dictionary: the handle lets go of it.
  AVUtilApi.av_dict_set(InOut(options), "first", nullptr, 0);
  AVUtilApi.av_dict_set(InOut(options), "second", nullptr, 0);
  EXPECT_FALSE(options);

  // A failed open frees the context it was given.
  TInputFormatPtr input(AVFormatApi.avformat_alloc_context());
  ASSERT_TRUE(input);
  EXPECT_LT(AVFormatApi.avformat_open_input(InOut(input), Media().FilePath("missing.wav").c_str(),
                                            nullptr, nullptr),
            0);
  EXPECT_FALSE(input);
}

// Each refusal in turn: logged while the job goes on and succeeds, the job's
// failure with the same text under "xerror".
TEST(ErrorPolicy, LoggedFailuresEndTheJobOnlyWithXerror) {
  const struct {
    const char* Name;
    int SourceRate;
    const char* Options;
    TRefusal Refusal;
    TLogLine Line;
  } cases[] = {
      {"resampling",
       22050,
       "acodec=pcm_s16le\nar=44100",
       TRefusal::Conversion,
       {0, "Audio resampling failed: Input/output error"}},
      {"sample-format",
       44100,
       "acodec=pcm_f32le",
       TRefusal::Conversion,
       {0, "av_audio_convert() failed"}},
      // The end of input drains the decoder: its refusal is no longer dropped.
      {"decoder-drain",
       44100,
       "acodec=pcm_s16le",
       TRefusal::DecoderDrain,
       {1, "Error while decoding stream #0.0"}},
  };
  for (const auto& c : cases) {
    const std::string source = Tone(c.SourceRate);  // made before the refusal
    for (const bool exitOnError : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (exitOnError ? " with xerror" : ""));
      const TRefused refused(c.Refusal);
      TTranscodeJob job;
      ASSERT_TRUE(job.Prepare(source, std::string(c.Options) + (exitOnError ? "\nxerror" : ""),
                              Media().FilePath(std::string(c.Name) + ".wav")));
      job.Start(false, tpNormal);
      EXPECT_EQ(job.TerminateCount, 1);
      EXPECT_EQ(job.OpenCodecCount(), 0);
      if (exitOnError) {
        EXPECT_TRUE(job.HasError);
        EXPECT_EQ(job.ErrorMessage, c.Line.Text);
      } else {
        // The job goes on to the end; when every block was refused it has
        // nothing to show for it, which is a failure of its own.
        if (c.Refusal == TRefusal::DecoderDrain)
          EXPECT_FALSE(job.HasError) << job.ErrorMessage;
        else
          EXPECT_EQ(job.ErrorMessage, "Output file is empty, nothing was encoded");
        EXPECT_NE(std::find(job.Lines.begin(), job.Lines.end(), c.Line), job.Lines.end());
      }
    }
  }
}
