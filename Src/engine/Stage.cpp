/*
 * Library error codes go to the job's policy, and plain failures become FFMpegException.
 */
#include "Stage.h"

#include "FFMpegException.h"

void TStage::ThrowOnLibraryError(int code, std::string_view message) const {
  Job.ThrowOnLibraryError(code, message);
}

void TStage::FailTranscode(const std::string& message) {
  throw FFMpegException(message);
}
