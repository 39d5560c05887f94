/*
 * Helpers that set recorded options on a codec's or format's private data, and that free an output
 * context and remove its file when it stays empty.
 */
#include "FFmpegFiles.h"

#include <string>

#include "binding/AVUtilHlpr.h"
#include "platform/Files.h"

void ApplyPrivateOptions(void* privateData, const AVClass* privateClass,
                         const AVDictionary* options, AVDictionary** taken) {
  if (!privateData || !privateClass) return;
  const AVDictionaryEntry* entry = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry; passing the previous entry
  // continues the walk.
  while ((entry = AVUtilApi.av_dict_get(options, "", entry, AV_DICT_IGNORE_SUFFIX))) {
    if (AVUtilApi.av_opt_set(privateData, entry->key, entry->value, 0) < 0) continue;
    if (taken) AVUtilApi.av_dict_set(taken, entry->key, entry->value, 0);
  }
}

void ReleaseOutputContext(TOutputFormatPtr& output, bool deleteWhenEmpty) {
  if (!output) return;
  // The name is copied first, because the reset frees the context that owns url.
  const std::string fileName = output->url ? output->url : "";
  output.reset();
  if (deleteWhenEmpty && !fileName.empty() && FileSizeOf(fileName) == 0) DeleteFile(fileName);
}
