// Option text, the dispatcher's vocabulary and value conversion, and the
// routing of library options by name.
#include <gtest/gtest.h>

#include <functional>

#include "EngineTestSupport.h"
#include "Src/engine/FFMpegException.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "platform/Exception.h"

namespace {
using TCheck = std::function<void(const TCustomFFmpeg&)>;

// One option text for a fresh recording job, with a name shown through SCOPED_TRACE and a check
// that runs on the job after the text is applied.
struct TTextCase {
  const char* Name;
  const char* Text;
  TCheck Check;
};

// Returns the job's shared codec option context for one media kind; the job keeps ownership, so
// the pointer is only good while the job lives.
AVCodecContext* CodecOptions(const TCustomFFmpeg& job, AVMediaType kind) {
  return job.Generic.CodecOptionContexts[kind].get();
}

// Gives "(none)" when the name has no entry, so a missing entry shows up as a mismatched string
// instead of a null dereference.
std::string DictValue(const TDictionaryPtr& options, const char* name) {
  const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(options.get(), name, nullptr, 0);
  return entry ? entry->value : "(none)";
}

// Runs the action and returns the text of any Exception it raises, or "(nothing raised)" when it
// returns normally, so a missing throw fails a plain string comparison; exceptions of other types
// pass through.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}
}  // namespace

// Covers how option text is split into lines and into name and value, and how integers in decimal
// or hexadecimal are read.
TEST(OptionText, LinesNamesAndValues) {
  // The first three cases share this check because LF, CR LF and a lone CR must all give the same
  // two settings.
  auto audioOffVideoMpeg4 = [](const TCustomFFmpeg& job) {
    EXPECT_EQ(job.Audio.AudioDisable, 1);
    EXPECT_EQ(job.Video.VideoCodecName, "mpeg4");
  };
  const TTextCase cases[] = {
      {"line without '=' has an empty value", "an\nvcodec=mpeg4", audioOffVideoMpeg4},
      {"CR LF and outer blanks", " \t\r\nan\r\nvcodec=mpeg4\r\n  ", audioOffVideoMpeg4},
      {"lone CR", "an\rvcodec=mpeg4", audioOffVideoMpeg4},
      {"blank after '=' belongs to the value", "vcodec= mpeg4",
       [](const TCustomFFmpeg& job) { EXPECT_EQ(job.Video.VideoCodecName, " mpeg4"); }},
      {"split at the first '='", "title=a=b",
       [](const TCustomFFmpeg& job) { EXPECT_EQ(job.Mux.Title, "a=b"); }},
      {"hexadecimal with $", "padcolor=$FF",
       [](const TCustomFFmpeg& job) {
         // "$FF" reads as hexadecimal 255, so this is the same triple that OptPadColor gives for
         // the colour 255.
         EXPECT_EQ(job.Video.PadColor, (std::array{76, 85, 255}));
       }},
      {"hexadecimal with 0x and X", "vol=0x1F\nvdt=X1f",
       [](const TCustomFFmpeg& job) {
         // "0x1F" and "X1f" both read as 31, so the prefix may be "0x" or "X" and the hex digits
         // may be in either case.
         EXPECT_EQ(job.Audio.AudioVolume, 31);
         EXPECT_EQ(job.Video.VideoDiscard, 31);
       }},
      {"leading blanks and sign", "vol=  +300\ntop= -1",
       [](const TCustomFFmpeg& job) {
         // Blanks before the number are skipped and an explicit '+' or '-' is accepted; blanks
         // after it are refused (see the next test).
         EXPECT_EQ(job.Audio.AudioVolume, 300);
         EXPECT_EQ(job.Video.TopFieldFirst, -1);
       }},
      {"64-bit integer", "fs=9000000000",
       [](const TCustomFFmpeg& job) { EXPECT_EQ(job.Timing.FileSizeLimit, 9000000000); }},
      {"empty lines are skipped", "an\n\nsn",
       [](const TCustomFFmpeg& job) { EXPECT_EQ(job.Subtitle.SubtitleDisable, 1); }},
      {"dash options ignore their value", "copyts=no\nshortest=0",
       [](const TCustomFFmpeg& job) {
         // These options take no value: "no" and "0" still switch them on.
         EXPECT_TRUE(job.Timing.CopyTimestamps);
         EXPECT_EQ(job.Timing.Shortest, 1);
       }},
  };
  // Each case gets a new job, so no setting carries over from an earlier case.
  for (const TTextCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecordingJob job;
    job.ApplyOptionText(c.Text);
    c.Check(job);
    // None of these lines may write anything to the log.
    EXPECT_TRUE(job.Lines.empty());
  }
}

TEST(OptionText, ConversionErrorsStopTheText) {
  // Each bad line sits between "an" and "sn", which shows that the text is applied line by line
  // and stops at the first conversion error. 2147483648 is one past the 32-bit maximum,
  // "$100000000" needs 33 bits, and 9223372036854775808 is one past the 64-bit maximum.
  const struct {
    const char* Line;
    const char* Message;
  } cases[] = {
      {"croptop=abc", "'abc' is not a valid integer value"},
      {"croptop=12 ", "'12 ' is not a valid integer value"},
      {"vol=", "'' is not a valid integer value"},
      {"vol=2147483648", "'2147483648' is not a valid integer value"},
      {"vol=$100000000", "'$100000000' is not a valid integer value"},
      {"fs=9223372036854775808", "'9223372036854775808' is not a valid integer value"},
      {"vol=0x", "'0x' is not a valid integer value"},
      {"qscale=abc", "'abc' is not a valid floating point value"},
      {"muxdelay=1e", "'1e' is not a valid floating point value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    TRecordingJob job;
    try {
      // Only an EConvertError is caught here; any other exception type escapes and fails the test.
      job.ApplyOptionText(std::string("an\n") + c.Line + "\nsn");
      ADD_FAILURE() << "nothing raised";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
    EXPECT_EQ(job.Audio.AudioDisable, 1) << "earlier lines stay applied";
    EXPECT_EQ(job.Subtitle.SubtitleDisable, 0) << "later lines are not applied";
  }
}

// "$FFFFFFFF" fills all 32 bits and is taken as -1 rather than refused as too large, while a
// negative decimal goes into the 64-bit field as it stands.
TEST(OptionText, HexadecimalUsesAllBits) {
  TRecordingJob job;
  job.ApplyOptionText("vol=$FFFFFFFF\nfs=-2147483648");
  EXPECT_EQ(job.Audio.AudioVolume, -1);
  EXPECT_EQ(job.Timing.FileSizeLimit, -2147483648LL);
}

// Each name here is accepted with any value and only logs "Do nothing" at level 1; even "i" adds
// no input file and records no generic option.
TEST(OptionText, IgnoredNamesOnlyLog) {
  for (const char* name :
       {"L", "h", "version", "formats", "i", "y", "benchmark", "apre", "vpre", "spre"}) {
    TRecordingJob job;
    job.SetOption(name, "input.avi");
    EXPECT_EQ(job.Lines, (std::vector<TLogLine>{{1, std::string("Do nothing: option - ") + name}}));
    EXPECT_EQ(job.Files.InputFileCount, 0);
    EXPECT_TRUE(job.Generic.RecordedOptionNames.empty());
  }
  // A plain TCustomFFmpeg, not the recording test job, must also take an ignored name without
  // throwing.
  TCustomFFmpeg silent;
  silent.Reset();
  EXPECT_NO_THROW(silent.SetOption("i", "input.avi"));
}

TEST(OptionText, UnsupportedNamesAreRefused) {
  TRecordingJob job;
  EXPECT_EQ(MessageOf([&] { job.ApplyOptionText("threads=4\nan"); }), "TODO: option - threads");
  EXPECT_EQ(job.Runtime.ThreadCount, 1);
  EXPECT_EQ(job.Audio.AudioDisable, 0);
  EXPECT_THROW(job.SetOption("threads", "4"), FFMpegException);
}

// Reals are read with the current locale's decimal separator: under the default locale "." and
// exponent notation work; under a comma locale "2,5" is read and "3.5" is refused.
TEST(OptionText, RealsUseTheLocaleSeparator) {
  {
    TRecordingJob job;
    job.ApplyOptionText("qscale=2.5\nadrift_threshold=1e-1");
    EXPECT_FLOAT_EQ(job.Video.VideoQScale, 2.5f);
    EXPECT_FLOAT_EQ(job.Audio.AudioDriftThreshold, 0.1f);
  }
  TCommaLocale comma;
  // The second half needs a locale whose separator is a comma; where one cannot be made, the test
  // is skipped instead of failing.
  if (!comma.Available()) GTEST_SKIP() << "cannot compile a locale with a comma separator";
  TRecordingJob job;
  job.ApplyOptionText("qscale=2,5\naspect=1,5");
  EXPECT_FLOAT_EQ(job.Video.VideoQScale, 2.5f);
  EXPECT_FLOAT_EQ(job.Video.FrameAspectRatio, 1.5f);
  EXPECT_EQ(MessageOf([&] { job.SetOption("qscale", "3.5"); }),
            "'3.5' is not a valid floating point value");
  // The refused "3.5" leaves the value read before.
  EXPECT_FLOAT_EQ(job.Video.VideoQScale, 2.5f);
}

TEST(GenericOptions, RoutingOverTheCommonContexts) {
  TRecordingJob job;
  // Taken before any option is set, so the check below shows that "ab" left the video context
  // alone.
  const int64_t defaultVideoRate = CodecOptions(job, AVMEDIA_TYPE_VIDEO)->bit_rate;
  // "ab" sets the bit rate on the audio context only.
  EXPECT_TRUE(job.SetGenericOption("ab", "128000"));
  EXPECT_EQ(CodecOptions(job, AVMEDIA_TYPE_AUDIO)->bit_rate, 128000);
  EXPECT_EQ(CodecOptions(job, AVMEDIA_TYPE_VIDEO)->bit_rate, defaultVideoRate);

  // Video options reach the video context and, as options of any kind,
  // the data and attachment contexts; never the audio one.
  EXPECT_TRUE(job.SetGenericOption("g", "30"));
  EXPECT_EQ(CodecOptions(job, AVMEDIA_TYPE_VIDEO)->gop_size, 30);
  EXPECT_EQ(CodecOptions(job, AVMEDIA_TYPE_DATA)->gop_size, 30);
  EXPECT_EQ(CodecOptions(job, AVMEDIA_TYPE_ATTACHMENT)->gop_size, 30);
  EXPECT_NE(CodecOptions(job, AVMEDIA_TYPE_AUDIO)->gop_size, 30);

  // "packetsize" goes to the format context; "sws_flags" is accepted, though no context is checked
  // for it here.
  EXPECT_TRUE(job.SetGenericOption("packetsize", "2324"));
  EXPECT_EQ(job.Generic.FormatOptionContext->packet_size, 2324u);
  EXPECT_TRUE(job.SetGenericOption("sws_flags", "bilinear"));

  // The first-letter rule: names no context knows as they stand.
  EXPECT_TRUE(job.SetGenericOption("vb", "900000"));
  // "vb" is unknown as it stands: the leading 'v' picks the video context and the rest, "b", is
  // set there, recorded as "v:b".
  EXPECT_EQ(CodecOptions(job, AVMEDIA_TYPE_VIDEO)->bit_rate, 900000);
  // "abt" sets bit_rate_tolerance on the audio context the same way, but the recorded name is
  // plain "bt".
  EXPECT_TRUE(job.SetGenericOption("abt", "4000"));
  EXPECT_EQ(CodecOptions(job, AVMEDIA_TYPE_AUDIO)->bit_rate_tolerance, 4000);
  // Setting the same name again appends it a second time: the recorded names keep call order and
  // repeats.
  EXPECT_TRUE(job.SetGenericOption("vb", "950000"));

  // The name "gop" is absent because "g" is the name recorded for it.
  EXPECT_EQ(job.Generic.RecordedOptionNames,
            (std::vector<std::string>{"a:b", "g", "packetsize", "sws_flags", "v:b", "bt", "v:b"}));
}

// Each refused call returns false and changes nothing: a value that does not parse, a name with a
// trailing blank, an unknown name, a blank value, an empty name, and a word where a flag value is
// needed.
TEST(GenericOptions, RefusedNamesAndValuesChangeNothing) {
  TRecordingJob job;
  const int64_t videoRate = CodecOptions(job, AVMEDIA_TYPE_VIDEO)->bit_rate;
  EXPECT_FALSE(job.SetGenericOption("b", "abc"));
  EXPECT_FALSE(job.SetGenericOption("b ", "1000"));
  EXPECT_FALSE(job.SetGenericOption("nosuchoption", "1"));
  EXPECT_FALSE(job.SetGenericOption("b", " \t"));
  EXPECT_FALSE(job.SetGenericOption("", "1000"));
  EXPECT_FALSE(job.SetGenericOption("scan_offset", "maybe"));
  EXPECT_EQ(CodecOptions(job, AVMEDIA_TYPE_VIDEO)->bit_rate, videoRate);
  EXPECT_TRUE(job.Generic.RecordedOptionNames.empty());
  // A refused private option does not create the video encoder's private dictionary either.
  EXPECT_EQ(job.Generic.EncoderPrivateOptions[AVMEDIA_TYPE_VIDEO], nullptr);
  // No name, or a bit rate without a value: no option at all.
  job.ApplyOptionText("b=\n=5");
  EXPECT_TRUE(job.Generic.RecordedOptionNames.empty());
  // The text quietly drops both lines: nothing is recorded and nothing is logged.
  EXPECT_TRUE(job.Lines.empty());
}

// In option text, a name no context and no private class knows, and a
// value none of them takes, stop the text with a message naming the option.
TEST(GenericOptions, OptionTextRefusesWhatNoLibraryTakes) {
  // Each line follows "g=30" and comes before "an", so the test shows what stays applied and where
  // the text stops.
  const struct {
    const char* Line;
    const char* Message;
  } cases[] = {
      {"nosuchoption=1", "Unrecognized option 'nosuchoption'"},
      {"vcodec =mpeg4", "Unrecognized option 'vcodec '"},  // the blank belongs to the name
      {"nosuchflag", "Unrecognized option 'nosuchflag'"},
      {"AN", "Unrecognized option 'AN'"},  // names keep their letter case
      {"g=abc", "Invalid value 'abc' for option 'g'"},
      {"g", "Missing value for option 'g'"},
      {"gop=abc", "Invalid value 'abc' for option 'gop'"},  // the older name of "g"
      {"b=fast", "Invalid value 'fast' for option 'b'"},
      {"ab=fast", "Invalid value 'fast' for option 'ab'"},
      {"crf=abc", "Invalid value 'abc' for option 'crf'"},  // private options only
      {"movflags=+nosuchflag", "Invalid value '+nosuchflag' for option 'movflags'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    TRecordingJob job;
    EXPECT_EQ(MessageOf([&] { job.ApplyOptionText(std::string("g=30\n") + c.Line + "\nan"); }),
              c.Message);
    EXPECT_EQ(job.Generic.RecordedOptionNames, std::vector<std::string>{"g"})
        << "earlier lines stay applied";
    EXPECT_EQ(job.Audio.AudioDisable, 0) << "later lines are not applied";
  }
  TRecordingJob job;
  // Outside option text, SetOption raises FFMpegException for an unknown name.
  EXPECT_THROW(job.SetOption("nosuchoption", "1"), FFMpegException);
}

// Private options are kept as text in one dictionary per role: per media kind for encoders, one
// for muxers and one for demuxers. A name known to both muxers and demuxers, like "loop", goes
// into both, and "muxrate" only into the muxer one; each name is recorded once.
TEST(GenericOptions, PrivateClassOptionsAreRecordedPerRole) {
  TRecordingJob job;
  job.ApplyOptionText("preset=slow\nmuxrate=1411200\nloop=0");
  EXPECT_EQ(DictValue(job.Generic.EncoderPrivateOptions[AVMEDIA_TYPE_VIDEO], "preset"), "slow");
  EXPECT_EQ(DictValue(job.Generic.MuxerPrivateOptions, "muxrate"), "1411200");
  EXPECT_EQ(DictValue(job.Generic.MuxerPrivateOptions, "loop"), "0");    // GIF muxer
  EXPECT_EQ(DictValue(job.Generic.DemuxerPrivateOptions, "loop"), "0");  // image sequences
  EXPECT_EQ(DictValue(job.Generic.DemuxerPrivateOptions, "muxrate"), "(none)");
  EXPECT_EQ(job.Generic.RecordedOptionNames,
            (std::vector<std::string>{"preset", "muxrate", "loop"}));

  // A value the classes refuse keeps what was recorded before.
  EXPECT_TRUE(job.SetGenericOption("scan_offset", "1"));
  EXPECT_FALSE(job.SetGenericOption("scan_offset", "maybe"));
  // The refused "maybe" left the earlier "1" in place.
  EXPECT_EQ(DictValue(job.Generic.EncoderPrivateOptions[AVMEDIA_TYPE_VIDEO], "scan_offset"), "1");
}

TEST(GenericOptions, RenamedNamesOfTheOlderGeneration) {
  TRecordingJob job;
  // "gop" is taken as "g" and sets gop_size.
  EXPECT_TRUE(job.SetGenericOption("gop", "18"));
  EXPECT_EQ(CodecOptions(job, AVMEDIA_TYPE_VIDEO)->gop_size, 18);
  // "+scan_offset" in "flags" becomes the private option scan_offset with value "1", recorded
  // under its own name.
  EXPECT_TRUE(job.SetGenericOption("flags", "+scan_offset"));
  EXPECT_EQ(DictValue(job.Generic.EncoderPrivateOptions[AVMEDIA_TYPE_VIDEO], "scan_offset"), "1");
  EXPECT_EQ(job.Generic.RecordedOptionNames, (std::vector<std::string>{"g", "scan_offset"}));
  // Flags the installed generation still knows are set as they stand.
  EXPECT_TRUE(job.SetGenericOption("flags", "+qscale"));
  // "+qscale" sets the AV_CODEC_FLAG_QSCALE bit in the video context's flags.
  EXPECT_TRUE(CodecOptions(job, AVMEDIA_TYPE_VIDEO)->flags & AV_CODEC_FLAG_QSCALE);
}

TEST(GenericOptions, DebugRaisesTheVerbosityForTheProcess) {
  // The library log level and LogFilterLevel are process-wide, and this test changes both;
  // keepLevels is held for the whole test.
  TLogLevelGuard keepLevels;
  for (const char* option : {"debug=1", "fdebug=ts"}) {
    SCOPED_TRACE(option);
    TRecordingJob job;
    // Verbosity starts at 0, so the raise to 2 by "debug" or "fdebug" can be seen.
    job.ApplyOptionText("v=0");
    job.ApplyOptionText(option);
    EXPECT_EQ(job.Diagnostics.Verbosity, 2);
    EXPECT_EQ(AVUtilApi.av_log_get_level(), AV_LOG_DEBUG);
    EXPECT_EQ(LogFilterLevel, 2);
  }
}

// Verbosity -1, 0, 1 and 3 map to AV_LOG_QUIET, AV_LOG_ERROR, AV_LOG_INFO and AV_LOG_TRACE, and
// LogFilterLevel follows the verbosity as given. The same job is reused, so each case overrides
// the one before.
TEST(GenericOptions, VerbositySetsTheLibraryLevel) {
  TLogLevelGuard keepLevels;
  TRecordingJob job;
  const struct {
    int Level;
    int LibraryLevel;
  } cases[] = {{-1, AV_LOG_QUIET}, {0, AV_LOG_ERROR}, {1, AV_LOG_INFO}, {3, AV_LOG_TRACE}};
  for (const auto& c : cases) {
    job.SetOption("v", std::to_string(c.Level));
    EXPECT_EQ(job.Diagnostics.Verbosity, c.Level);
    EXPECT_EQ(AVUtilApi.av_log_get_level(), c.LibraryLevel);
    EXPECT_EQ(LogFilterLevel, c.Level);
  }
}

// ApplyGenericOptions copies only the recorded options whose flags match the given mask, from a
// source context to a target.
TEST(GenericOptions, ApplyCopiesRecordedOptionsByFlags) {
  TRecordingJob job;
  job.ApplyOptionText("g=30\nab=64000\npacketsize=2324");
  auto copyInto = [&](AVMediaType kind, int flags) {
    // The target is allocated without a codec, so it starts with library defaults and is freed
    // below.
    AVCodecContext* target = AVCodecApi.avcodec_alloc_context3(nullptr);
    job.ApplyGenericOptions(target, CodecOptions(job, kind), flags);
    return target;
  };
  // 1 is AV_OPT_FLAG_ENCODING_PARAM in libavutil; with the audio flag, bit_rate is copied but
  // gop_size is not, and the reverse holds for video.
  AVCodecContext* audio = copyInto(AVMEDIA_TYPE_AUDIO, AV_OPT_FLAG_AUDIO_PARAM | 1);
  AVCodecContext* video = copyInto(AVMEDIA_TYPE_VIDEO, AV_OPT_FLAG_VIDEO_PARAM | 1);
  EXPECT_EQ(audio->bit_rate, 64000);
  EXPECT_NE(audio->gop_size, 30);
  EXPECT_EQ(video->gop_size, 30);
  EXPECT_NE(video->bit_rate, 64000);
  AVCodecApi.avcodec_free_context(&audio);
  AVCodecApi.avcodec_free_context(&video);

  // Flag 1 (encoding) copies packet_size 2324 into a new format context; flag 2
  // (AV_OPT_FLAG_DECODING_PARAM) copies nothing and leaves it 0.
  for (const auto& [flags, expected] : {std::pair{1, 2324u}, std::pair{2, 0u}}) {
    AVFormatContext* format = AVFormatApi.avformat_alloc_context();
    job.ApplyGenericOptions(format, job.Generic.FormatOptionContext.get(), flags);
    EXPECT_EQ(format->packet_size, expected) << "flags " << flags;
    AVFormatApi.avformat_free_context(format);
  }
}
