// tavrelle-mkmedia: writes the project's test clips.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "MediaGen.h"
#include "Src/engine/LibraryLoader.h"
#include "binding/AVUtilHlpr.h"
#include "platform/Environment.h"
#include "platform/Files.h"

namespace {
// Exit codes of main: 0 when every requested file was made, ExitFailed when a clip could not be
// made, ExitUsage for a bad command line or an unknown kind, and ExitLibraries when the libraries
// beside the executable do not load.
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr int ExitLibraries = 3;
// Size of the "random" file when --bytes is absent or negative.
constexpr int64_t DefaultRandomBytes = 4096;
// Bytes no demuxer takes for its own (seed 1 looks like damaged MPEG audio).
constexpr uint32_t DefaultSeed = 2;

// Printed to stdout for --help or -h, and to stderr after a short command line, a bad option or an
// unknown kind.
const char* const Usage =
    "usage: tavrelle-mkmedia KIND OUTPUT [options]\n"
    "       tavrelle-mkmedia all FOLDER [options]\n"
    "kinds: avi mp4 mkv ts two-video wav mp3 mpeg-ps video-only unknown-aspect flac ogg\n"
    "       dvd-subtitles mov mkv-plain m4a opus asf hdr10 hlg tracks (two sound and two\n"
    "       caption tracks, a font) webm\n"
    "       truncated (--source FILE [--bytes N], default half the file)\n"
    "       random ([--bytes N] [--seed N]), empty\n"
    "options: --duration S  --size WxH  --rate N[/D]  --sample-rate N  --channels N\n"
    "         --lang L1,L2,... (by stream index)  --sar N:D  --start S\n"
    "         --video-encoder NAME  --audio-encoder NAME  --pix-fmt NAME  --sample-fmt NAME\n"
    "         --layout NAME (5.1, 7.1, ...)  --audio-bitrate BPS  --video-bitrate BPS\n"
    "         --rotate 0|90|180|270 (clockwise turn for display)  --hflip 0|1\n"
    "         --pattern 0|1 (the orientation picture)  --vfr 0|1 (irregular picture times)\n"
    "         --b-frames N  --decode-order-stamps 0|1 (B-frames timed in decode order)\n"
    "         --audio-delay S (the sound starts later than the picture)\n"
    "         --vbr-mp3-cbr-header 0|1 (variable-rate MP3 in AVI, the header claiming\n"
    "         a constant byte rate)\n"
    "         --master-display G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min) (hdr10's grade, as\n"
    "         libx265 takes it)  --hdr bt709 (hdr10's pictures tagged as SDR)\n"
    "         --cover 0|1 (a JPEG cover art)  --tag KEY=VALUE (a tag of the file; again\n"
    "         for more)  --chapters N (of equal length)\n";

// Bytes stays -1 until --bytes is given; then truncated falls back to half the source and random
// to DefaultRandomBytes. Source is read only by truncated, and Seed only by random.
struct TCommand {
  std::string Kind;
  std::string Output;
  TMediaOptions Media;
  std::string Source;
  int64_t Bytes = -1;
  uint32_t Seed = DefaultSeed;
};

// The whole text must be consumed, so "12x" and "" both fail. So does a value out of the type's
// range, such as "-1" for the uint32_t seed.
template <typename TNumber>
bool ParseNumber(const std::string& text, TNumber& value) {
  const char* end = text.data() + text.size();
  const auto [stop, failure] = std::from_chars(text.data(), end, value);
  return failure == std::errc() && stop == end;
}

// The empty check matters: strtod on "" stops at the terminator and would otherwise pass as 0.
// Trailing junk such as "2s" fails. Value is written even when the parse fails.
bool ParseSeconds(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* stop = nullptr;
  value = std::strtod(text.c_str(), &stop);
  return *stop == '\0';
}

// Only the exact texts "0" and "1" are accepted; "true" or "01" fail the whole command.
bool ParseSwitch(const std::string& text, bool& value) {
  if (text != "0" && text != "1") return false;
  value = text == "1";
  return true;
}

// The field is assigned even when empty, but the empty value still fails the command, so the
// cleared field is never used.
bool SetText(const std::string& text, std::string& value) {
  value = text;
  return !text.empty();
}

// "AxB" style pairs: "320x240", "30000/1001", "4:3". A missing second part
// is 1 when optional.
bool ParsePair(const std::string& text, char separator, bool secondOptional, int& first,
               int& second) {
  // The split is at the first separator: "30000/1001" gives 30000 and 1001. "30" with an optional
  // second part gives 30 and 1, but "320" for --size fails. The second part is set to 1 even on
  // failure.
  const size_t split = text.find(separator);
  if (split == std::string::npos) {
    second = 1;
    return secondOptional && ParseNumber(text, first);
  }
  return ParseNumber(text.substr(0, split), first) && ParseNumber(text.substr(split + 1), second);
}

// Keeps empty items, so the by-index positions of --lang hold. "en,,fr" gives "en", "", "fr", and
// "" gives one empty item. When no comma is left, comma - start is huge, but substr clamps it to
// the rest of the text.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// Any name not matched falls to the final false, which ParseCommand reports as a bad option. Every
// option is accepted for every kind. A repeated scalar option keeps its last value, while each
// --tag appends another pair.
bool ApplyOption(const std::string& name, const std::string& value, TCommand& command) {
  TMediaOptions& media = command.Media;
  if (name == "--duration") return ParseSeconds(value, media.DurationSec);
  if (name == "--start") return ParseSeconds(value, media.StartOffsetSec);
  if (name == "--size") return ParsePair(value, 'x', false, media.Width, media.Height);
  if (name == "--rate") return ParsePair(value, '/', true, media.FrameRateNum, media.FrameRateDen);
  if (name == "--sar")
    return ParsePair(value, ':', false, media.SampleAspectNum, media.SampleAspectDen);
  if (name == "--sample-rate") return ParseNumber(value, media.SampleRate);
  if (name == "--channels") return ParseNumber(value, media.Channels);
  if (name == "--lang") {
    media.Languages = SplitList(value);
    return true;
  }
  if (name == "--video-encoder") return SetText(value, media.VideoEncoder);
  if (name == "--audio-encoder") return SetText(value, media.AudioEncoder);
  if (name == "--pix-fmt") return SetText(value, media.PixelFormat);
  if (name == "--master-display") return SetText(value, media.MasterDisplay);
  if (name == "--hdr") return SetText(value, media.Hdr);
  if (name == "--cover") return ParseSwitch(value, media.Cover);
  if (name == "--chapters") return ParseNumber(value, media.Chapters);
  if (name == "--tag") {
    const size_t equals = value.find('=');
    // A tag needs a non-empty key before the first '='. The value may be empty or may contain
    // further '=' characters.
    if (equals == std::string::npos || equals == 0) return false;
    media.Tags.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    return true;
  }
  if (name == "--sample-fmt") return SetText(value, media.SampleFormat);
  if (name == "--layout") return SetText(value, media.ChannelLayout);
  if (name == "--audio-bitrate") return ParseNumber(value, media.AudioBitRate);
  if (name == "--video-bitrate") return ParseNumber(value, media.VideoBitRate);
  if (name == "--rotate") return ParseNumber(value, media.RotationDegrees);
  if (name == "--hflip") return ParseSwitch(value, media.FlipHorizontal);
  if (name == "--pattern") return ParseSwitch(value, media.OrientationPattern);
  if (name == "--vfr") return ParseSwitch(value, media.VariableFrameRate);
  if (name == "--decode-order-stamps") return ParseSwitch(value, media.DecodeOrderStamps);
  if (name == "--b-frames") return ParseNumber(value, media.BFrames);
  if (name == "--audio-delay") return ParseSeconds(value, media.AudioStartOffsetSec);
  if (name == "--vbr-mp3-cbr-header") return ParseSwitch(value, media.VbrMp3WithConstantRateHeader);
  if (name == "--bytes") return ParseNumber(value, command.Bytes);
  if (name == "--seed") return ParseNumber(value, command.Seed);
  if (name == "--source") {
    command.Source = value;
    return true;
  }
  return false;
}

// The first two arguments are always the kind and the output. The rest are read strictly as name
// and value pairs, so a lone trailing name fails. "--help" after the first position is treated as
// an unknown option.
bool ParseCommand(const std::vector<std::string>& args, TCommand& command) {
  if (args.size() < 2) {
    std::fputs(Usage, stderr);
    return false;
  }
  command.Kind = args[0];
  command.Output = args[1];
  for (size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "tavrelle-mkmedia: %s needs a value\n", args[i].c_str());
      return false;
    }
    if (!ApplyOption(args[i], args[i + 1], command)) {
      std::fprintf(stderr, "tavrelle-mkmedia: bad option %s %s\n%s", args[i].c_str(),
                   args[i + 1].c_str(), Usage);
      return false;
    }
  }
  return true;
}

// Prints only on failure and passes the result through, so callers can return Report(...)
// directly.
bool Report(bool made, const std::string& error) {
  if (!made) std::fprintf(stderr, "tavrelle-mkmedia: %s\n", error.c_str());
  return made;
}

bool MakeTruncated(const TCommand& command) {
  if (command.Source.empty()) return Report(false, "truncated needs --source FILE");
  // An unset --bytes halves the source size with integer division, so a 1001-byte source gives
  // 500.
  const int64_t bytes = command.Bytes >= 0 ? command.Bytes : FileSizeOf(command.Source) / 2;
  std::string error;
  return Report(MakeTruncatedCopy(command.Source, command.Output, bytes, error), error);
}

// Checked in main before the libraries load, so a misspelt kind exits with ExitUsage without
// needing them.
bool IsKnownKind(const std::string& name) {
  TMediaKind kind;
  return FindMediaKind(name, kind) || name == "truncated" || name == "random" || name == "empty" ||
         name == "all";
}

// After media kinds, truncated and random, every other kind falls through to the empty file. This
// relies on IsKnownKind and on main sending "all" to MakeAll.
bool MakeOne(const TCommand& command) {
  std::string error;
  TMediaKind kind;
  if (FindMediaKind(command.Kind, kind))
    return Report(MakeMedia(kind, command.Output, command.Media, error), error);
  if (command.Kind == "truncated") return MakeTruncated(command);
  if (command.Kind == "random") {
    const int64_t bytes = command.Bytes >= 0 ? command.Bytes : DefaultRandomBytes;
    return Report(MakeRandomFile(command.Output, bytes, command.Seed, error), error);
  }
  return Report(MakeEmptyFile(command.Output, error), error);
}

// One file of each kind, and the damaged ones. The damaged files end in
// ".bin": some demuxers claim a file by extension alone, even an empty one.
bool MakeAll(const TCommand& command) {
  std::error_code failure;
  // Uses the error_code overload, so a failure is reported rather than thrown. A folder that
  // already exists is not an error.
  std::filesystem::create_directories(command.Output, failure);
  if (failure)
    return Report(false, command.Output + ": cannot create the folder: " + failure.message());
  // Appending an empty element leaves a trailing separator, so "out" becomes "out/" and file names
  // can be concatenated.
  const std::string folder = (std::filesystem::path(command.Output) / "").string();
  bool allMade = true;
  for (const TMediaKindInfo& info : MediaKinds()) {
    TCommand one = command;
    one.Kind = info.Name;
    one.Output = folder + info.Name + info.Extension;
    // MakeOne comes first in the && so a failure still makes the remaining files instead of
    // short-circuiting them. Each copy inherits the shared options.
    allMade = MakeOne(one) && allMade;
  }
  // Must run after the loop, because its source is the mp4.mp4 written there. It inherits
  // command.Bytes, so one --bytes sets the length of both truncated.mp4 and random.bin.
  TCommand truncated = command;
  truncated.Kind = "truncated";
  truncated.Source = folder + "mp4.mp4";
  truncated.Output = folder + "truncated.mp4";
  TCommand random = command;
  random.Kind = "random";
  random.Output = folder + "random.bin";
  TCommand empty = command;
  empty.Kind = "empty";
  empty.Output = folder + "empty.bin";
  for (const TCommand* damaged : {&truncated, &random, &empty})
    allMade = MakeOne(*damaged) && allMade;
  return allMade;
}

bool LoadLibrariesBesideExecutable() {
  const std::string folder = LibraryFolderBesideExecutable();
  // On failure the loader's own message is printed, and main returns ExitLibraries.
  if (!LoadAllLibraries(folder, true)) {
    std::fprintf(stderr, "tavrelle-mkmedia: %s\n", LoadAllError().c_str());
    return false;
  }
  // Called only after loading succeeds. Only errors from the libraries are logged, which keeps
  // warnings and informational output off the console.
  AVUtilApi.av_log_set_level(AV_LOG_ERROR);
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  // Skips the program name. --help and -h are recognised only as the first argument.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(Usage, stdout);
    return 0;
  }
  TCommand command;
  if (!ParseCommand(args, command)) return ExitUsage;
  if (!IsKnownKind(command.Kind)) {
    std::fprintf(stderr, "tavrelle-mkmedia: unknown kind '%s'\n%s", command.Kind.c_str(), Usage);
    return ExitUsage;
  }
  if (!LoadLibrariesBesideExecutable()) return ExitLibraries;
  // For "all", the output argument is a folder, not a file.
  const bool made = command.Kind == "all" ? MakeAll(command) : MakeOne(command);
  return made ? 0 : ExitFailed;
}
