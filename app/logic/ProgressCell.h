#pragma once
// The text of a running task's Status cell: "{|" followed by the
// percentage done, which the list draws as a bar. A source without a known
// duration gives "{|" alone, drawn as a moving bar.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TCopiedTrack;
struct TQualityFigures;
struct TOutputFacts;
struct TOutputReport;

inline constexpr const char* ProgressCellPrefix = "{|";

// 0 to 100, truncated; -1 when the total is unknown (0 or less). Computed in
// 64 bits: long sources overflow a 32-bit product.
int ProgressPercent(int64_t currentMs, int64_t totalMs);
std::string ProgressCellText(int64_t currentMs, int64_t totalMs);

// True for a progress cell; percent is -1 for the moving bar.
bool ParseProgressCell(const std::string& text, int& percent);

// A length in whole seconds as a clock: "1:05", "1:02:05".
std::string ClockText(int64_t seconds);

// "1:05 left" (or "1:02:05 left") extrapolated from the time the task has
// run so far; empty until there is something to extrapolate from.
std::string RemainingTimeText(int64_t elapsedMs, int64_t currentMs, int64_t totalMs);

// The batch as a whole: "3 of 12, 2:15 left". position is the task being
// converted (tasks ended plus those running, at least 1, at most total);
// the time left is extrapolated from the media time converted so far over
// the media time of the whole batch, and left out until there is some.
struct TBatchProgress {
  int Ended = 0;
  int Running = 0;
  int Total = 0;
  int64_t ElapsedMs = 0;  // the batch's running time without its pauses
  int64_t DoneMs = 0;     // media time converted, the ended tasks' in full
  int64_t TotalMs = 0;    // media time of the whole batch; 0 when unknown
};
std::string BatchProgressText(const TBatchProgress& batch);

// What a finished task copied as it was: "copied: audio aac, subtitle
// subrip"; empty when nothing.
std::string CopiedTracksText(const std::vector<TCopiedTrack>& tracks);

// What a finished output is: "12.3 MB, 1:05, video 2400 kbit/s, audio 160
// kbit/s" (a kind it has none of is left out).
std::string OutputFactsText(const TOutputFacts& facts);

// The measured quality of an output: "SSIM 0.982, PSNR 41.2 dB".
std::string QualityText(const TQualityFigures& quality);
// Below this SSIM an output is marked as poor.
inline constexpr double PoorSsim = 0.90;

// The loudness before and after normalising: "loudness -30.0 -> -16.0 LUFS";
// the source's alone when the output's was not measured.
std::string LoudnessChangeText(const TOutputReport& report);

// What a Done row and a "done:" line add: the copied tracks, the quality and
// the loudness, "; " between them; empty when none.
std::string OutputNotesText(const TOutputReport& report);
