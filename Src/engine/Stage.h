#pragma once
// The base of the stages of a running transcode: a part of the job (its
// settings, statistics, log and error policy by the job's names) that also
// reaches the transcode it belongs to. What a stage keeps of its own per
// output or per input stream is private to it, in records made by RecordOf.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "JobPart.h"

class TTranscode;

class TStage : protected TJobPart {
 protected:
  TStage(TCustomFFmpeg& job, TTranscode& transcode) : TJobPart(job), Transcode(transcode) {}
  ~TStage() = default;

  // The job's error policy: see TCustomFFmpeg.
  void ThrowOnLibraryError(int code, std::string_view message) const;
  [[noreturn]] static void FailTranscode(const std::string& message);

  // The record of a stream at index in a table of tableSize streams. The
  // records are made for the whole table at once, so that none moves while
  // a reference to another is held.
  template <typename TRecord>
  static TRecord& RecordOf(std::vector<TRecord>& records, int index, size_t tableSize) {
    if (index >= static_cast<int>(records.size()))
      records.resize(std::max<size_t>(index + 1, tableSize));
    return records[index];
  }

  TTranscode& Transcode;
};
