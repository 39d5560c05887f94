// Library options given by name: routing over the job's option contexts,
// the private classes of codecs and formats, and the copy of recorded
// options into the contexts the job opens.
#include <algorithm>
#include <cctype>
#include <string>

#include "FFMpegException.h"
#include "FFmpeg.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LogLevels.h"
#include "platform/Format.h"
#include "platform/Text.h"

namespace {
// The option flags a codec option needs to count for each media kind:
// video, audio, data (any option), subtitle, attachment (any option).
constexpr std::array<int, MediaKindCount> KindOptionFlags{
    AV_OPT_FLAG_VIDEO_PARAM, AV_OPT_FLAG_AUDIO_PARAM, 0, AV_OPT_FLAG_SUBTITLE_PARAM, 0};

// The option that took the value, or none.
const AVOption* SetOnContext(void* context, const char* name, const std::string& value) {
  if (!context || AVUtilApi.av_opt_set(context, name, value.c_str(), 0) < 0) return nullptr;
  return AVUtilApi.av_opt_find(context, name, nullptr, 0, 0);
}

bool ContextKnows(void* context, const char* name) {
  return context && AVUtilApi.av_opt_find(context, name, nullptr, 0, 0);
}

// "ab" is the audio "b", "vb" the video "b", "sbt" the subtitle "bt".
AVCodecContext* FirstLetterContext(const TGenericOptions& generic, const std::string& name) {
  if (name.size() < 2) return nullptr;
  switch (name[0]) {
    case 'a':
      return generic.CodecOptionContexts[AVMEDIA_TYPE_AUDIO].get();
    case 'v':
      return generic.CodecOptionContexts[AVMEDIA_TYPE_VIDEO].get();
    case 's':
      return generic.CodecOptionContexts[AVMEDIA_TYPE_SUBTITLE].get();
    default:
      return nullptr;
  }
}

// The codec kinds first, then the container, then the scaler, then the
// first-letter rule.
const AVOption* SetOnCommonContexts(TGenericOptions& generic, const std::string& name,
                                    const std::string& value) {
  const AVOption* result = nullptr;
  AVCodecContext* lookup = generic.CodecOptionContexts[AVMEDIA_TYPE_VIDEO].get();
  for (int kind = 0; kind < MediaKindCount; ++kind) {
    if (lookup && AVUtilApi.av_opt_find(lookup, name.c_str(), nullptr, KindOptionFlags[kind], 0))
      result = SetOnContext(generic.CodecOptionContexts[kind].get(), name.c_str(), value);
  }
  if (!result) result = SetOnContext(generic.FormatOptionContext.get(), name.c_str(), value);
  if (!result) result = SetOnContext(generic.ScalerOptionContext.get(), name.c_str(), value);
  if (!result) result = SetOnContext(FirstLetterContext(generic, name), name.c_str() + 1, value);
  return result;
}

bool KnownToCommonContexts(const TGenericOptions& generic, const std::string& name) {
  return ContextKnows(generic.CodecOptionContexts[AVMEDIA_TYPE_VIDEO].get(), name.c_str()) ||
         ContextKnows(generic.FormatOptionContext.get(), name.c_str()) ||
         ContextKnows(generic.ScalerOptionContext.get(), name.c_str()) ||
         ContextKnows(FirstLetterContext(generic, name), name.c_str() + 1);
}

bool ClassKnows(const AVClass* privateClass, const char* name) {
  if (!privateClass) return false;
  const AVClass* fakeObject = privateClass;
  return AVUtilApi.av_opt_find(&fakeObject, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

// Whether an object of the class would take the value. Setting an option
// touches only the class pointer at the start of an object and the fields
// at the options' offsets, so a zeroed block holding those stands in for
// the codec's or format's private context.
// A word such as "medium" for a number option without a constant of that
// name: the class cannot take it. Asking the library would only have it
// log a parse error for every such class.
bool WordForNumber(const AVClass* privateClass, const char* name, const std::string& value) {
  const AVClass* fakeObject = privateClass;
  const AVOption* option =
      AVUtilApi.av_opt_find(&fakeObject, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  if (!option || value.empty() || !std::isalpha(static_cast<unsigned char>(value[0]))) return false;
  switch (option->type) {
    case AV_OPT_TYPE_INT:
    case AV_OPT_TYPE_INT64:
    case AV_OPT_TYPE_UINT64:
    case AV_OPT_TYPE_DOUBLE:
    case AV_OPT_TYPE_FLOAT:
      break;
    default:
      return false;
  }
  if (value == "default" || value == "min" || value == "max") return false;
  return !option->unit || !AVUtilApi.av_opt_find(&fakeObject, value.c_str(), option->unit, 0,
                                                 AV_OPT_SEARCH_FAKE_OBJ);
}

bool ClassTakesValue(const AVClass* privateClass, const char* name, const std::string& value) {
  constexpr size_t LargestField = 64;
  if (WordForNumber(privateClass, name, value)) return false;
  const AVClass* fakeObject = privateClass;
  size_t size = sizeof(const AVClass*);
  for (const AVOption* option = nullptr;
       (option = AVUtilApi.av_opt_next(&fakeObject, option)) != nullptr;)
    size = std::max(size, static_cast<size_t>(option->offset) + LargestField);
  const TOptionBlockPtr object(AVUtilApi.av_mallocz(size));
  if (!object) return false;
  *static_cast<const AVClass**>(object.get()) = privateClass;
  return AVUtilApi.av_opt_set(object.get(), name, value.c_str(), 0) >= 0;
}

// Records the value for one private class that knows the name; true when
// the class takes it.
bool RecordForClass(const AVClass* privateClass, TDictionaryPtr* options, const std::string& name,
                    const std::string& value) {
  if (!ClassKnows(privateClass, name.c_str())) return false;
  const AVDictionaryEntry* recorded =
      AVUtilApi.av_dict_get(options->get(), name.c_str(), nullptr, AV_DICT_MATCH_CASE);
  if (!(recorded && value == recorded->value) &&
      !ClassTakesValue(privateClass, name.c_str(), value))
    return false;
  AVUtilApi.av_dict_set(InOut(*options), name.c_str(), value.c_str(), AV_DICT_MATCH_CASE);
  return true;
}

TDictionaryPtr* CodecOptionsFor(TGenericOptions& generic, const AVCodec* codec) {
  if (!IsMediaKind(codec->type)) return nullptr;
  return AVCodecApi.av_codec_is_encoder(codec) ? &generic.EncoderPrivateOptions[codec->type]
                                               : &generic.DecoderPrivateOptions[codec->type];
}

// Calls visit (private class, dictionary its values go to) for every codec,
// muxer and demuxer that has a private class, until visit returns true.
template <typename TVisit>
void ForEachPrivateClass(TGenericOptions& generic, TVisit visit) {
  void* iterator = nullptr;
  while (const AVCodec* codec = AVCodecApi.av_codec_iterate(&iterator)) {
    TDictionaryPtr* options = CodecOptionsFor(generic, codec);
    if (codec->priv_class && options && visit(codec->priv_class, options)) return;
  }
  iterator = nullptr;
  while (const AVOutputFormat* muxer = AVFormatApi.av_muxer_iterate(&iterator))
    if (muxer->priv_class && visit(muxer->priv_class, &generic.MuxerPrivateOptions)) return;
  iterator = nullptr;
  while (const AVInputFormat* demuxer = AVFormatApi.av_demuxer_iterate(&iterator))
    if (demuxer->priv_class && visit(demuxer->priv_class, &generic.DemuxerPrivateOptions)) return;
}

bool KnownToPrivateClasses(TGenericOptions& generic, const std::string& name) {
  bool known = false;
  ForEachPrivateClass(generic, [&](const AVClass* privateClass, TDictionaryPtr*) {
    return known = ClassKnows(privateClass, name.c_str());
  });
  return known;
}

// Records the value for every private class that knows the name and takes
// the value; true when at least one did.
bool SetOnPrivateClasses(TGenericOptions& generic, const std::string& name,
                         const std::string& value) {
  bool recorded = false;
  ForEachPrivateClass(generic, [&](const AVClass* privateClass, TDictionaryPtr* options) {
    recorded = RecordForClass(privateClass, options, name, value) || recorded;
    return false;
  });
  return recorded;
}

// Bit rates by kind. The installed libraries flag "b" for audio and video
// alike; here it is the video bit rate, as "vb" is, and "ab" the audio one.
// Such an option is recorded with its kind's mark, so that it reaches only
// the encoders of that kind.
struct TKindOption {
  const char* Name;
  AVMediaType Kind;
  const char* Option;
};
const TKindOption KindOptions[] = {{"b", AVMEDIA_TYPE_VIDEO, "b"},
                                   {"vb", AVMEDIA_TYPE_VIDEO, "b"},
                                   {"ab", AVMEDIA_TYPE_AUDIO, "b"}};
constexpr char KindMarkSeparator = ':';

std::string KindMark(AVMediaType kind) {
  return std::string(1, kind == AVMEDIA_TYPE_AUDIO ? 'a' : 'v') + KindMarkSeparator;
}

// The kind of a recorded name with a kind's mark; the name without it.
bool SplitKindMark(const std::string& recorded, AVMediaType& kind, std::string& name) {
  if (recorded.size() < 3 || recorded[1] != KindMarkSeparator) return false;
  kind = recorded[0] == 'a' ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
  name = recorded.substr(2);
  return true;
}

const TKindOption* FindKindOption(const std::string& name) {
  for (const TKindOption& option : KindOptions)
    if (name == option.Name) return &option;
  return nullptr;
}

// A name no common context knows goes to the private classes; the name of
// the option that took the value is recorded.
bool RouteGenericOption(TGenericOptions& generic, const std::string& name,
                        const std::string& value) {
  if (const TKindOption* kindOption = FindKindOption(name)) {
    if (!SetOnContext(generic.CodecOptionContexts[kindOption->Kind].get(), kindOption->Option,
                      value))
      return false;
    generic.RecordedOptionNames.push_back(KindMark(kindOption->Kind) + kindOption->Option);
    return true;
  }
  if (const AVOption* option = SetOnCommonContexts(generic, name, value)) {
    generic.RecordedOptionNames.emplace_back(option->name);
    return true;
  }
  if (KnownToCommonContexts(generic, name) || !SetOnPrivateClasses(generic, name, value))
    return false;
  generic.RecordedOptionNames.push_back(name);
  return true;
}

// Options of the older library generation that the installed one renamed.
struct TRenamedOption {
  const char* OldName;
  const char* OldValue;  // none: any value
  const char* NewName;
  const char* NewValue;  // none: the value as given
};

const TRenamedOption RenamedOptions[] = {
    {"gop", nullptr, "g", nullptr},
    // The scan offset flag became a private option of the MPEG-1/2 encoders.
    {"flags", "+scan_offset", "scan_offset", "1"},
};

// The new form applies when the installed libraries refused the old one; a
// renamed name only when they do not know the old name at all.
const TRenamedOption* ApplicableRename(TGenericOptions& generic, const std::string& name,
                                       const std::string& value) {
  for (const TRenamedOption& rename : RenamedOptions) {
    if (name != rename.OldName) continue;
    if (rename.OldValue
            ? value == rename.OldValue
            : !KnownToCommonContexts(generic, name) && !KnownToPrivateClasses(generic, name))
      return &rename;
  }
  return nullptr;
}
// Why no context took the option: its name is unknown, it has no value,
// or the value is not one the option takes.
std::string RefusalOf(TGenericOptions& generic, const std::string& name, const std::string& value) {
  const bool known = KnownToCommonContexts(generic, name) || KnownToPrivateClasses(generic, name) ||
                     ApplicableRename(generic, name, value);
  if (!known) return Format("Unrecognized option '%s'", {name});
  if (Trim(value).empty()) return Format("Missing value for option '%s'", {name});
  return Format("Invalid value '%s' for option '%s'", {value, name});
}
}  // namespace

void TCustomFFmpeg::SetLibraryOption(const std::string& name, const std::string& value) {
  if (Trim(name).empty() || SetGenericOption(name, value)) return;
  throw FFMpegException(RefusalOf(Generic, name, value));
}

bool TCustomFFmpeg::SetGenericOption(const std::string& name, const std::string& value) {
  if (Trim(name).empty() || Trim(value).empty()) return false;
  bool accepted = RouteGenericOption(Generic, name, value);
  if (!accepted) {
    if (const TRenamedOption* rename = ApplicableRename(Generic, name, value))
      accepted =
          RouteGenericOption(Generic, rename->NewName, rename->NewValue ? rename->NewValue : value);
  }
  if (accepted) RaiseVerbosityOnDebug();
  return accepted;
}

bool TCustomFFmpeg::SetGenericOptionInt(const std::string& name, int value) {
  return SetGenericOption(name, std::to_string(value));
}

// Library debugging output needs the debug log level, for every job.
void TCustomFFmpeg::RaiseVerbosityOnDebug() {
  const AVCodecContext* video = Generic.CodecOptionContexts[AVMEDIA_TYPE_VIDEO].get();
  const AVFormatContext* format = Generic.FormatOptionContext.get();
  if (!(video && video->debug) && !(format && format->debug)) return;
  OptVerbosity(LevelNumber(TEngineLogLevel::Debug));
}

void TCustomFFmpeg::ApplyGenericOptions(void* target, void* source, int flags) {
  if (!target || !source) return;
  for (const std::string& recorded : Generic.RecordedOptionNames) {
    std::string name = recorded;
    AVMediaType kind = AVMEDIA_TYPE_UNKNOWN;
    if (SplitKindMark(recorded, kind, name) && source != Generic.CodecOptionContexts[kind].get())
      continue;
    const AVOption* option = AVUtilApi.av_opt_find(source, name.c_str(), nullptr, 0, 0);
    if (!option || (option->flags & flags) != flags) continue;
    TLibraryMemoryPtr<uint8_t> value;
    const int got = AVUtilApi.av_opt_get(source, name.c_str(), 0, InOut(value));
    if (got < 0 || !value) continue;
    AVUtilApi.av_opt_set(target, name.c_str(), reinterpret_cast<const char*>(value.get()), 0);
  }
}
