/*
 * Turns conversion progress and the figures of a finished output into the short texts shown in the
 * list and on "done:" lines. ProgressPercent feeds ProgressCellText, and ParseProgressCell reads
 * that "{|"-prefixed text back into a percentage, so the two must use the same prefix.
 * RemainingTimeText extrapolates linearly from the time spent so far and formats the result with
 * ClockText; BatchProgressText applies the same extrapolation to the whole batch. OutputNotesText
 * joins the copied-track, quality and loudness texts, each of which is empty when it has nothing
 * to say.
 */
#include "ProgressCell.h"

#include "Src/engine/FFmpeg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

int ProgressPercent(int64_t currentMs, int64_t totalMs) {
  if (totalMs <= 0) return -1;
  // Integer division truncates, so 59,999 of 60,000 ms gives 99, not 100; a current time past the
  // total, or a negative one, is clamped into 0..100.
  const int64_t percent = currentMs * 100 / totalMs;
  return static_cast<int>(std::clamp<int64_t>(percent, 0, 100));
}

std::string ProgressCellText(int64_t currentMs, int64_t totalMs) {
  const int percent = ProgressPercent(currentMs, totalMs);
  std::string text = ProgressCellPrefix;
  // An unknown total (-1) leaves the bare prefix, which ParseProgressCell reads back as the moving
  // bar.
  if (percent >= 0) text += std::to_string(percent);
  return text;
}

bool ParseProgressCell(const std::string& text, int& percent) {
  const std::string prefix = ProgressCellPrefix;
  // A text shorter than the prefix compares only what it has and fails, so it returns false
  // without throwing.
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  // Set before parsing so that a bare prefix, or a prefix followed by anything that is not wholly
  // a number, reports the moving bar.
  percent = -1;
  const char* first = text.data() + prefix.size();
  const char* last = text.data() + text.size();
  int value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  // end == last rejects trailing characters such as "{|50x"; a number out of int range makes
  // from_chars report an error, so it also leaves -1.
  if (error == std::errc() && end == last) percent = std::clamp(value, 0, 100);
  return true;
}

std::string RemainingTimeText(int64_t elapsedMs, int64_t currentMs, int64_t totalMs) {
  // There is no rate before anything is done, and a current time past the total would give a
  // negative remainder.
  if (totalMs <= 0 || currentMs <= 0 || elapsedMs <= 0 || currentMs > totalMs) return {};
  // Double: elapsed times the remaining media time can exceed 64 bits.
  const double remainingMs = static_cast<double>(elapsedMs) *
                             static_cast<double>(totalMs - currentMs) /
                             static_cast<double>(currentMs);
  // Example: 30,000 ms elapsed for 10,000 of 40,000 ms gives 30,000 × 30,000 / 10,000 = 90,000 ms,
  // which prints as "1:30 left".
  return ClockText(std::llround(remainingMs / 1000.0)) + " left";
}

std::string ClockText(int64_t seconds) {
  char text[48];
  // 3,725 s gives "1:02:05"; below an hour the minutes are not padded, so 65 s gives "1:05".
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  return text;
}

std::string BatchProgressText(const TBatchProgress& batch) {
  if (batch.Total <= 0) return {};
  // Ended plus Running counts the task in progress; the lower bound shows "1 of N" before any task
  // starts, and the upper bound stops the count from passing Total.
  const int position = std::clamp(batch.Ended + batch.Running, 1, batch.Total);
  std::string text = std::to_string(position) + " of " + std::to_string(batch.Total);
  const std::string remaining = RemainingTimeText(batch.ElapsedMs, batch.DoneMs, batch.TotalMs);
  if (!remaining.empty()) text += ", " + remaining;
  return text;
}

std::string OutputFactsText(const TOutputFacts& facts) {
  char text[128];
  const double megabytes = static_cast<double>(facts.SizeBytes) / 1e6;
  // Below 1 MB the size is rounded up to whole kB, so 1 byte shows "1 kB" and 0 bytes "0 kB".
  int used = megabytes >= 1 ? std::snprintf(text, sizeof text, "%.1f MB", megabytes)
                            : std::snprintf(text, sizeof text, "%lld kB",
                                            static_cast<long long>((facts.SizeBytes + 999) / 1000));
  // Each append writes at text + used with the space that is left; the duration is rounded to the
  // nearest second.
  used += std::snprintf(text + used, sizeof text - used, ", %s",
                        ClockText((facts.DurationMs + 500) / 1000).c_str());
  if (facts.VideoKbps > 0)
    used += std::snprintf(text + used, sizeof text - used, ", video %d kbit/s", facts.VideoKbps);
  if (facts.AudioKbps > 0)
    std::snprintf(text + used, sizeof text - used, ", audio %d kbit/s", facts.AudioKbps);
  return text;
}

std::string QualityText(const TQualityFigures& quality) {
  char text[64];
  std::snprintf(text, sizeof text, "SSIM %.3f, PSNR %.1f dB", quality.SsimAll, quality.PsnrDb);
  return text;
}

std::string LoudnessChangeText(const TOutputReport& report) {
  // Without the source's loudness nothing is shown, even when the output's loudness was measured.
  if (!report.LoudnessIn) return "";
  char text[64];
  if (report.LoudnessOut)
    std::snprintf(text, sizeof text, "loudness %.1f -> %.1f LUFS",
                  report.LoudnessIn->IntegratedLufs, report.LoudnessOut->IntegratedLufs);
  else
    std::snprintf(text, sizeof text, "loudness %.1f LUFS", report.LoudnessIn->IntegratedLufs);
  return text;
}

std::string OutputNotesText(const TOutputReport& report) {
  std::string text;
  // The parts are built in a fixed order (copied tracks, quality, loudness), and empty ones are
  // skipped so that no stray "; " appears.
  for (const std::string& part :
       {CopiedTracksText(report.CopiedTracks),
        report.Quality ? QualityText(*report.Quality) : std::string(), LoudnessChangeText(report)})
    if (!part.empty()) text += (text.empty() ? "" : "; ") + part;
  return text;
}

std::string CopiedTracksText(const std::vector<TCopiedTrack>& tracks) {
  std::string text;
  for (const TCopiedTrack& track : tracks)
    text += (text.empty() ? "copied: " : ", ") + track.Kind + " " + track.Codec;
  return text;
}
