// "tavrelle-cli convert" on damaged variants of generated clips: bits
// flipped, the file cut at a random point, the header zeroed, two chunks
// swapped. Every run must end by itself with exit status 0 or 1; a failure
// names the file and says why, and no empty output is left behind.
//
// TAVRELLE_MUTATIONS sets the number of variants (default 40) and
// TAVRELLE_MUTATION_SEED the first seed (default 1); scripts/mutate.sh runs
// the long form. A variant that breaks the rule is kept in the findings
// folder printed with the failure.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "TranscodeTestSupport.h"

namespace fs = std::filesystem;

namespace {
// Seconds that each run may take before timeout kills it.
constexpr int TimeLimitSec = 60;
// The exit status taken to mean that the KILL signal of the time limit stopped the run, as opposed
// to an exit of the program itself.
constexpr int ExitKilledByTimeout = 128 + 9;

TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-mutation");
  return folder;
}

int EnvironmentNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  // Unset or empty gives the fallback; text that is not a number gives 0, which for the count
  // means no variants.
  return text && *text ? std::atoi(text) : fallback;
}

using TBytes = std::vector<char>;

// Reads the whole file as it is; a file that cannot be opened gives no bytes.
TBytes ReadBytes(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& fileName, const TBytes& bytes) {
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

size_t Below(std::mt19937& random, size_t bound) {
  // Uniform over 0 to bound - 1; a bound of 0 gives 0 instead of an empty range.
  return bound == 0 ? 0 : std::uniform_int_distribution<size_t>(0, bound - 1)(random);
}

enum TMutation { mtBitFlips, mtTruncation, mtZeroedHeader, mtSwappedChunks, mtCount };
const char* const MutationNames[] = {"bit flips", "truncation", "zeroed header", "swapped chunks"};

void Mutate(TBytes& bytes, TMutation mutation, std::mt19937& random) {
  switch (mutation) {
    case mtBitFlips:
      // Between 1 and 16 flips, each turning one random bit of a random byte.
      for (size_t flips = 1 + Below(random, 16); flips > 0; --flips)
        bytes[Below(random, bytes.size())] ^= static_cast<char>(1 << Below(random, 8));
      break;
    case mtTruncation:
      // The new length is below the old, so at least the last byte is cut.
      bytes.resize(Below(random, bytes.size()));
      break;
    case mtZeroedHeader:
      // Zeroes the first 4 to 512 bytes, never more than the file holds.
      std::fill_n(bytes.begin(), std::min(bytes.size(), 4 + Below(random, 509)), 0);
      break;
    case mtSwappedChunks: {
      // The first chunk starts in the first half and ends before its midpoint, the second starts
      // at or after it, so the two ranges never overlap. A 4000-byte clip gives chunks of 16 to
      // 1015 bytes.
      const size_t length = 16 + Below(random, bytes.size() / 4);
      const size_t first = Below(random, bytes.size() / 2 - length);
      const size_t second = bytes.size() / 2 + Below(random, bytes.size() / 2 - length);
      std::swap_ranges(bytes.begin() + first, bytes.begin() + first + length,
                       bytes.begin() + second);
      break;
    }
    default:
      break;
  }
}

struct TSource {
  TMediaKind Kind;
  // The number passed to the command line's --profile option.
  int Profile;
};

// Clips of several containers, each converted with a profile of another
// family; 1 s at 160x120 keeps a run short.
const TSource Sources[] = {
    {TMediaKind::Avi, 7},      {TMediaKind::Mp4, 4},
    {TMediaKind::Matroska, 1}, {TMediaKind::TransportStream, 7},
    {TMediaKind::Mp3, 8},      {TMediaKind::Wav, 9},
    {TMediaKind::Ogg, 4},      {TMediaKind::ProgramStream, 9},
};

struct TOutcome {
  // Also stays -1 when the pipe cannot be opened.
  int Status = -1;  // -1: ended by a signal
  std::string Output;
  std::string Errors;
};

TOutcome ConvertVariant(const std::string& variant, int profile, const std::string& out) {
  const std::string cli = ExecutableFolder() + "/tavrelle-cli";
  // Standard error goes to a file beside the output folder, so the empty-output check never sees
  // it. Standard input comes from /dev/null, so a run never waits for input.
  const std::string errors = out + "/../stderr.txt";
  const std::string command = "timeout -s KILL " + std::to_string(TimeLimitSec) + " '" + cli +
                              "' convert --profile " + std::to_string(profile) + " --out '" + out +
                              "' '" + variant + "' 2>'" + errors + "' </dev/null";
  TOutcome outcome;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return outcome;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) outcome.Output += buffer;
  const int status = ::pclose(pipe);
  // pclose returns a wait status; only a normal exit gives a status number.
  outcome.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  outcome.Errors = text.str();
  return outcome;
}

// What is wrong with one run, or an empty text.
std::string Verdict(const TOutcome& outcome, const std::string& variant, const std::string& out) {
  // Checks run in this order: the time limit, a status other than 0 or 1, any empty file in the
  // output folder, and only then what success or failure must show.
  if (outcome.Status == ExitKilledByTimeout) return "did not end within the time limit";
  if (outcome.Status != 0 && outcome.Status != 1)
    return "exit status " + std::to_string(outcome.Status);
  for (const auto& entry : fs::directory_iterator(out))
    if (entry.is_regular_file() && entry.file_size() == 0)
      return "left an empty output " + entry.path().string();
  if (outcome.Status == 0) {
    // On success the first line of standard output must be the path of a written, non-empty file.
    std::string path = outcome.Output.substr(0, outcome.Output.find('\n'));
    if (path.empty() || !fs::exists(path) || fs::file_size(path) == 0)
      return "exit status 0 without a written output";
    return "";
  }
  const std::string prefix = "failed: " + variant;
  const size_t at = outcome.Errors.find(prefix);
  if (at == std::string::npos) return "exit status 1 without a failure line";
  const std::string rest = outcome.Errors.substr(at + prefix.size());
  // At least 4 characters must follow "failed: <variant>" on the same line, for example ": bad"
  // after the path.
  if (rest.substr(0, rest.find('\n')).size() < 4) return "a failure line without a reason";
  return "";
}
}  // namespace

TEST(CliMutation, DamagedMediaEndWithSuccessOrAClearFailure) {
  const int count = EnvironmentNumber("TAVRELLE_MUTATIONS", 40);
  const int firstSeed = EnvironmentNumber("TAVRELLE_MUTATION_SEED", 1);
  std::vector<TBytes> originals;
  for (const TSource& source : Sources) originals.push_back(ReadBytes(Media().Clip(source.Kind)));
  const std::string findings = Media().FilePath("findings");
  fs::create_directories(findings);
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const int seed = firstSeed + i;
    // The source advances with every variant and the mutation every 8: i = 9 is the MP4 clip
    // truncated, and the default 40 variants give bit flips in two rounds.
    const size_t pick = static_cast<size_t>(i) % std::size(Sources);
    const auto mutation = static_cast<TMutation>((i / std::size(Sources)) % mtCount);
    // Only the random choices inside Mutate depend on the seed; the source and the kind of damage
    // depend on i.
    std::mt19937 random(static_cast<uint32_t>(seed));
    TBytes bytes = originals[pick];
    Mutate(bytes, mutation, random);
    // The name carries the seed and the source container's extension.
    const std::string variant = Media().FilePath("variant-" + std::to_string(seed) +
                                                 MediaKindInfo(Sources[pick].Kind).Extension);
    WriteBytes(variant, bytes);
    const std::string out = Media().FilePath("out");
    // Emptied before each run, so the verdict sees only this run's files.
    fs::remove_all(out);
    fs::create_directories(out);
    const TOutcome outcome = ConvertVariant(variant, Sources[pick].Profile, out);
    const std::string verdict = Verdict(outcome, variant, out);
    if (!verdict.empty()) {
      ++failures;
      const std::string kept = findings + "/" + fs::path(variant).filename().string();
      // Copied before the variant is removed below.
      fs::copy_file(variant, kept, fs::copy_options::overwrite_existing);
      ADD_FAILURE() << MutationNames[mutation] << ", seed " << seed << ", profile "
                    << Sources[pick].Profile << ": " << verdict << "\nkept as " << kept
                    << "\nstderr:\n"
                    << outcome.Errors;
    }
    fs::remove(variant);
  }
  std::printf("%d variants, %d broke the rule\n", count, failures);
  if (failures > 0) {
    // Keep the findings beyond the test folder's life.
    const fs::path keep = fs::temp_directory_path() / "tavrelle-mutation-findings";
    fs::create_directories(keep);
    for (const auto& entry : fs::directory_iterator(findings))
      fs::copy_file(entry.path(), keep / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    std::printf("findings copied to %s\n", keep.string().c_str());
  }
}

// Damage that leaves a video stream of unknown picture format once stopped
// the whole program inside the scaler's set-up.
TEST(CliMutation, AVideoOfUnknownPictureFormatFailsOnlyItsTask) {
  const std::string noise = Media().FilePath("noise-video.mkv");
  std::string error;
  // A clip whose video stream has a picture format that is not known.
  ASSERT_TRUE(MakeNoiseVideo(noise, 5, error)) << error;
  const std::string out = Media().FilePath("out");
  fs::remove_all(out);
  fs::create_directories(out);
  const TOutcome outcome = ConvertVariant(noise, 4, out);
  // The run must fail, with a failure line and no empty output, and not end by a signal.
  EXPECT_EQ(outcome.Status, 1) << outcome.Errors;
  EXPECT_EQ(Verdict(outcome, noise, out), "") << outcome.Errors;
}
