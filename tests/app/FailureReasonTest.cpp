// Plain reasons for failure messages: the texts of the libraries' error
// codes and the engine's refusals, each in a message as the window gets it.
#include <gtest/gtest.h>

#include "app/logic/FailureReason.h"

namespace {
// One row of the table below. Name labels the generated test, Message is the text as the window
// receives it, and Side says whether the failure came while reading a source or writing an output.
// Target is the path a reason may name, and Reason is the sentence PlainFailureReason must return.
struct TCase {
  const char* Name;
  const char* Message;
  TFailureSide Side;
  const char* Target;
  const char* Reason;  // "" when nothing is known
};

// The parameterised test below runs each row once. Target shows up in the expected reason only for
// the permission rows. "WriteDenied" names /srv/a.mp3, while "WriteDeniedWithoutTarget" falls back
// to "the output". The last two rows check that an unknown or empty message gets no made-up
// reason.
const TCase Cases[] = {
    {"FullDisk", "av_interleaved_write_frame(): No space left on device", TFailureSide::Writing,
     "/out/a.mp4", "The disk is full"},
    {"QuotaIsAFullDisk", "avio_open: Disk quota exceeded", TFailureSide::Writing, "",
     "The disk is full"},
    {"WriteDenied", "Could not open '/srv/a.mp3': Permission denied", TFailureSide::Writing,
     "/srv/a.mp3", "No permission to write /srv/a.mp3"},
    {"WriteDeniedWithoutTarget", "avio_open: Permission denied", TFailureSide::Writing, "",
     "No permission to write the output"},
    {"ReadOnlyDisk", "Read-only file system", TFailureSide::Writing, "/mnt/cd",
     "No permission to write /mnt/cd"},
    {"ReadDenied", "a.avi: Permission denied", TFailureSide::Reading, "/home/a.avi",
     "No permission to read /home/a.avi"},
    {"InvalidData", "noise.mp4: Invalid data found when processing input", TFailureSide::Reading,
     "", "Not a media file"},
    {"UnknownFormat", "noise.bin: Unknown format", TFailureSide::Reading, "", "Not a media file"},
    {"CaseDoesNotMatter", "NO SPACE LEFT ON DEVICE", TFailureSide::Writing, "", "The disk is full"},
    {"Gone", "clip.avi: No such file or directory", TFailureSide::Reading, "",
     "The file does not exist"},
    {"TooManyChannels", "The wmav2 encoder takes at most 2 channels; 6 were asked for",
     TFailureSide::Writing, "", "The encoder does not take 6 channels"},
    {"RefusedRate", "The libmp3lame encoder does not take 96000 Hz; it takes 44100, 48000",
     TFailureSide::Writing, "", "The encoder does not take 96000 Hz"},
    {"NoMemory", "av_malloc: Cannot allocate memory", TFailureSide::Writing, "",
     "Not enough memory"},
    {"NameTooLong", "File name too long", TFailureSide::Writing, "",
     "The output's name is too long for the disk"},
    {"NothingTheFormatKeeps", "Output file does not contain any stream", TFailureSide::Writing, "",
     "The file holds nothing this format keeps (a sound format needs sound)"},
    {"UnknownStaysUnexplained", "Error while opening encoder for output stream #0:0",
     TFailureSide::Writing, "", ""},
    {"Empty", "", TFailureSide::Reading, "", ""},
};

// GoogleTest finds this overload through argument lookup, because it sits in the same namespace as
// TCase. It uses it to print a failing parameter, so a report shows the case name rather than the
// raw bytes of the struct.
void PrintTo(const TCase& c, std::ostream* out) {
  *out << c.Name;
}

// The fixture has no state; it only binds TCase as the parameter type of the tests.
class FailureReasonTest : public testing::TestWithParam<TCase> {};

TEST_P(FailureReasonTest, GivesThePlainReason) {
  const TCase& c = GetParam();
  EXPECT_EQ(PlainFailureReason(c.Message, c.Side, c.Target), c.Reason);
  // The explanation puts the reason first and keeps the library's text.
  const std::string explained = ExplainFailure(c.Message, c.Side, c.Target);
  // With no reason known, the explanation must be the message unchanged. Otherwise the reason
  // comes first and a newline joins it to the message. For "FullDisk" that gives "The disk is
  // full\nav_interleaved_write_frame(): No space left on device". If the message were empty, the
  // newline would be left out.
  if (*c.Reason == '\0')
    EXPECT_EQ(explained, c.Message);
  else
    EXPECT_EQ(explained, std::string(c.Reason) + (*c.Message ? "\n" : "") + c.Message);
}

// Each instance is named after its case Name. GoogleTest accepts only letters, digits and
// underscores in these names, and each name here is unique.
INSTANTIATE_TEST_SUITE_P(Messages, FailureReasonTest, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<TCase>& info) {
                           return std::string(info.param.Name);
                         });

// The row's note: the first line, cut at a word when long.
TEST(ShortFailureNote, IsTheFirstLineCutAtAWord) {
  // With no limit given, only the first line is kept: everything from the newline on is dropped.
  EXPECT_EQ(ShortFailureNote("The disk is full\nav_interleaved_write_frame(): No space"),
            "The disk is full");
  EXPECT_EQ(ShortFailureNote("", 10), "");
  // The three dots count toward the limit. With a limit of 12, 9 characters remain, "one two t",
  // and the cut falls back to the last word end, giving "one two..." (10 characters).
  EXPECT_EQ(ShortFailureNote("one two three four", 12), "one two...");
  // A text without spaces is cut mid-word: a limit of 10 leaves 7 letters plus the dots.
  EXPECT_EQ(ShortFailureNote("abcdefghijklmnop", 10), "abcdefg...");
  // A text exactly as long as the limit, 11 characters here, is kept whole and gets no dots.
  EXPECT_EQ(ShortFailureNote("exactly ten", 11), "exactly ten");
}
}  // namespace
