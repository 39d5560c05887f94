#include "FileNamingOptions.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "LibraryLoader.h"
#include "OptionText.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFilterHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryHandles.h"
#include "binding/SwScaleHlpr.h"
#include "platform/Text.h"

namespace {
const char* const NamesFile = "names a file";
const char* const NamesUrl = "names a URL";
const char* const LoadsModule = "loads a module";
const char* const WritesStatistics = "writes a statistics file";

// A name and what an option, filter or key of that name does.
struct TNamedReason {
  const char* Name;
  const char* Reason;
};

// The engine's own options of that kind.
const TNamedReason EngineOptions[] = {
    {"vstats", WritesStatistics},  // beside the program, named after the time
    {"vstats_file", NamesFile},
    {"pass", WritesStatistics},  // in the current folder, unless "passlogfile" says where
    {"passlogfile", NamesFile},
    {"vhook", LoadsModule},
};

// Words by which the libraries describe an option holding a name of that kind.
const TNamedReason OptionWords[] = {
    {"file", NamesFile},      {"files", NamesFile},     {"filename", NamesFile},
    {"filenames", NamesFile}, {"path", NamesFile},      {"paths", NamesFile},
    {"directory", NamesFile}, {"dir", NamesFile},       {"folder", NamesFile},
    {"model", NamesFile},     {"url", NamesUrl},        {"urls", NamesUrl},
    {"uri", NamesUrl},        {"library", LoadsModule}, {"libname", LoadsModule},
    {"plugin", LoadsModule},  {"plugins", LoadsModule}, {"module", LoadsModule},
};
// Name parts such as "fontfile", "passlogfile", "fontsdir"; "profile" is no file.
const char* const FileSuffixes[] = {"filename", "file", "path", "dir", "url"};

// Filters that load code or take orders at run time that may name files.
const TNamedReason RefusedFilters[] = {
    {"frei0r", LoadsModule},
    {"frei0r_src", LoadsModule},
    {"ladspa", LoadsModule},
    {"lv2", LoadsModule},
    {"sendcmd", "takes commands that may name files"},
    {"asendcmd", "takes commands that may name files"},
    {"zmq", "listens on a network port"},
    {"azmq", "listens on a network port"},
    {"asr", NamesFile},  // its log and dictionary files
};

// Keys of the encoders' key=value lists (x264-params, x265-params,
// svtav1-params, aom-params, x264opts, ...) that name files or commands:
// by a part of the key, or the whole key.
const TNamedReason ParameterKeyParts[] = {
    {"file", NamesFile},        {"filename", NamesFile},    {"path", NamesFile},
    {"dir", NamesFile},         {"folder", NamesFile},      {"csv", NamesFile},
    {"stats", NamesFile},       {"stat", NamesFile},        {"recon", NamesFile},
    {"dump", NamesFile},        {"analysis", NamesFile},    {"model", NamesFile},
    {"table", NamesFile},       {"qpfile", NamesFile},      {"zonefile", NamesFile},
    {"cqmfile", NamesFile},     {"clbin", NamesFile},       {"rpu", NamesFile},
    {"pass", WritesStatistics}, {"exec", "runs a command"},
};
const char* const ParameterFileKeys[] = {"scaling-list", "dhdr10-info"};

const char* ReasonOf(const TNamedReason* begin, const TNamedReason* end, std::string_view name) {
  const auto* const found =
      std::find_if(begin, end, [&](const TNamedReason& entry) { return name == entry.Name; });
  return found == end ? nullptr : found->Reason;
}

template <size_t N>
const char* ReasonOf(const TNamedReason (&table)[N], std::string_view name) {
  return ReasonOf(table, table + N, name);
}

// Lower-case runs of letters and digits.
std::vector<std::string> Words(const char* text) {
  std::vector<std::string> words;
  std::string word;
  for (const char* c = text ? text : ""; *c; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

const char* NameWordReason(const std::string& word) {
  if (const char* reason = ReasonOf(OptionWords, word)) return reason;
  if (word == "profile") return nullptr;
  for (const char* suffix : FileSuffixes)
    if (word.size() > std::strlen(suffix) && word.ends_with(suffix))
      return std::string_view(suffix) == "url" ? NamesUrl : NamesFile;
  return nullptr;
}

// What the option's own name and help text say it holds.
const char* DescribedReason(const AVOption& option) {
  for (const std::string& word : Words(option.name))
    if (const char* reason = NameWordReason(word)) return reason;
  for (const std::string& word : Words(option.help))
    if (const char* reason = ReasonOf(OptionWords, word)) return reason;
  return nullptr;
}

bool HoldsText(const AVOption& option) {
  return option.type == AV_OPT_TYPE_STRING || option.type == AV_OPT_TYPE_DICT;
}

const AVOption* FindInClass(const AVClass* optionClass, const char* name) {
  const AVClass* fakeObject = optionClass;
  return AVUtilApi.av_opt_find(&fakeObject, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

// An option holding a file's name, judged with its aliases (the options
// stored at the same place: "f" of "filename").
const char* FileOptionReason(const AVClass* optionClass, const AVOption& option) {
  if (!HoldsText(option)) return nullptr;
  const AVClass* fakeObject = optionClass;
  for (const AVOption* other = nullptr;
       (other = AVUtilApi.av_opt_next(&fakeObject, other)) != nullptr;) {
    if (other->offset != option.offset || other->type == AV_OPT_TYPE_CONST) continue;
    if (const char* reason = DescribedReason(*other)) return reason;
  }
  return DescribedReason(option);
}

// ---- key=value lists of the encoders -------------------------------------

bool IsParameterList(const AVOption& option) {
  std::string name = option.name;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return option.type == AV_OPT_TYPE_DICT || name.ends_with("params") || name.ends_with("opts") ||
         name.ends_with("parameters") || name.ends_with("options");
}

// The key as the encoder reads it: quotes, escapes and blanks gone, "_"
// and "-" alike, letter case ignored.
std::string NormalisedKey(const std::string& key) {
  std::string out;
  for (const char c : key) {
    if (c == '\'' || c == '"' || c == '\\' || std::isspace(static_cast<unsigned char>(c))) continue;
    out += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

const char* KeyReason(const std::string& key) {
  for (const char* fileKey : ParameterFileKeys)
    if (key == fileKey) return NamesFile;
  for (const std::string& part : Words(key.c_str()))
    if (const char* reason = ReasonOf(ParameterKeyParts, part)) return reason;
  return nullptr;
}

// Every ":" counts as a separator, escaped or quoted or not: that can only
// find more keys than the encoder sees, never fewer.
std::string ParameterListReason(const std::string& value) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(':', start);
    if (end == std::string::npos) end = value.size();
    const std::string pair = value.substr(start, end - start);
    const std::string key = NormalisedKey(pair.substr(0, pair.find('=')));
    if (const char* reason = KeyReason(key)) return std::string(reason) + " (key \"" + key + "\")";
    start = end + 1;
  }
  return "";
}

// ---- the libraries' option classes -----------------------------------------

struct TOptionClass {
  const AVClass* Class;
  bool OpensOwnFiles;  // a muxer that opens its files itself, by names of its own
};

std::vector<TOptionClass> OptionClasses() {
  std::vector<TOptionClass> classes = {{AVCodecApi.avcodec_get_class(), false},
                                       {AVFormatApi.avformat_get_class(), false},
                                       {SwScaleApi.sws_get_class(), false}};
  void* iterator = nullptr;
  while (const AVCodec* codec = AVCodecApi.av_codec_iterate(&iterator))
    if (codec->priv_class) classes.push_back({codec->priv_class, false});
  iterator = nullptr;
  while (const AVOutputFormat* muxer = AVFormatApi.av_muxer_iterate(&iterator))
    if (muxer->priv_class)
      classes.push_back({muxer->priv_class, (muxer->flags & AVFMT_NOFILE) != 0});
  iterator = nullptr;
  while (const AVInputFormat* demuxer = AVFormatApi.av_demuxer_iterate(&iterator))
    if (demuxer->priv_class) classes.push_back({demuxer->priv_class, false});
  return classes;
}

std::string ClassOptionReason(const TOptionClass& optionClass, const AVOption& option,
                              const std::string& value) {
  if (!HoldsText(option)) return "";
  if (optionClass.OpensOwnFiles) return NamesFile;
  if (const char* reason = FileOptionReason(optionClass.Class, option)) return reason;
  return IsParameterList(option) ? ParameterListReason(value) : "";
}

// "flags=+pass1" (or its number) has the encoder write a statistics file
// of its own. The codec context reads the value as the job's would.
bool AsksForTwoPasses(const std::string& value) {
  const TCodecContextPtr context(AVCodecApi.avcodec_alloc_context3(nullptr));
  if (!context) return true;  // cannot tell: refused
  if (AVUtilApi.av_opt_set(context.get(), "flags", value.c_str(), 0) < 0) return false;
  return (context->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) != 0;
}

// The codec context's "flags", also by the first-letter rule ("vflags").
bool IsCodecFlags(const std::string& name) {
  return name == "flags" || (name.size() == 6 && std::strchr("avs", name[0]) &&
                             name.compare(1, std::string::npos, "flags") == 0);
}

// A muxer that opens its own files by names it makes up ("f=hls", "f=tee").
std::string FormatReason(const std::string& value) {
  const AVOutputFormat* muxer = AVFormatApi.av_guess_format(value.c_str(), nullptr, nullptr);
  return muxer && (muxer->flags & AVFMT_NOFILE) ? "chooses a muxer that opens files of its own"
                                                : "";
}

// ---- filter chains ---------------------------------------------------------

constexpr std::string_view Blanks = " \n\t\r";

bool IsBlank(char c) {
  return Blanks.find(c) != std::string_view::npos;
}

void SkipBlanks(const std::string& text, size_t& position) {
  while (position < text.size() && IsBlank(text[position])) ++position;
}

// One token up to a character of terms, read as the libraries read it
// (av_get_token): a backslash takes the next character as it is, single
// quotes take everything up to the next quote, and trailing blanks outside
// quotes and escapes are dropped.
std::string Token(const std::string& text, size_t& position, std::string_view terms) {
  SkipBlanks(text, position);
  std::string out;
  size_t kept = 0;  // out's length that trailing blanks may not cut into
  while (position < text.size() && terms.find(text[position]) == std::string_view::npos) {
    const char c = text[position++];
    if (c == '\\' && position < text.size()) {
      out += text[position++];
      kept = out.size();
    } else if (c == '\'') {
      while (position < text.size() && text[position] != '\'') out += text[position++];
      if (position < text.size()) {
        ++position;
        kept = out.size();
      }
    } else {
      out += c;
    }
  }
  while (out.size() > kept && IsBlank(out.back())) out.pop_back();
  return out;
}

void SkipLinkLabels(const std::string& text, size_t& position) {
  SkipBlanks(text, position);
  while (position < text.size() && text[position] == '[') {
    ++position;
    Token(text, position, "]");
    if (position < text.size()) ++position;
    SkipBlanks(text, position);
  }
}

struct TFilterSpec {
  std::string Name;
  std::string Arguments;
};

// The filters of a chain description, as the libraries' graph parser
// splits it: labels, a name, "=" and the arguments, "," or ";" between.
std::vector<TFilterSpec> FiltersOfChain(const std::string& chain) {
  std::vector<TFilterSpec> filters;
  size_t position = 0;
  SkipBlanks(chain, position);
  if (chain.compare(position, 10, "sws_flags=") == 0) {
    const size_t end = chain.find(';', position);
    position = end == std::string::npos ? chain.size() : end + 1;
  }
  while (position < chain.size()) {
    SkipLinkLabels(chain, position);
    TFilterSpec filter;
    filter.Name = Token(chain, position, "=,;[");
    if (position < chain.size() && chain[position] == '=') {
      ++position;
      filter.Arguments = Token(chain, position, "[],;");
    }
    filters.push_back(filter);
    SkipLinkLabels(chain, position);
    SkipBlanks(chain, position);
    if (position >= chain.size() || (chain[position] != ',' && chain[position] != ';')) break;
    ++position;
  }
  return filters;
}

bool IsKeyCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '/' ||
         c == '.';
}

// "key=" at the position: the key, and the position moved past "=".
bool ReadKey(const std::string& text, size_t& position, std::string& key) {
  size_t at = position;
  SkipBlanks(text, at);
  const size_t start = at;
  while (at < text.size() && IsKeyCharacter(text[at])) ++at;
  const size_t end = at;
  SkipBlanks(text, at);
  if (at >= text.size() || text[at] != '=') return false;
  key = text.substr(start, end - start);
  position = at + 1;
  return true;
}

// The names of the options the arguments set, by key or by position, as
// the libraries assign them: a value without a key goes to the next option
// of the class (constants and aliases skipped); after a key the positions
// start again from the first option.
std::vector<std::string> OptionsSetBy(const AVClass* filterClass, const std::string& arguments) {
  std::vector<std::string> names;
  const AVClass* fakeObject = filterClass;
  const AVOption* option = nullptr;
  int offset = -1;
  size_t position = 0;
  while (position < arguments.size()) {
    option = AVUtilApi.av_opt_next(&fakeObject, option);
    const char* positional = nullptr;
    if (option) {
      if (option->type == AV_OPT_TYPE_CONST || option->offset == offset) continue;
      offset = option->offset;
      positional = option->name;
    }
    std::string key;
    const bool keyed = ReadKey(arguments, position, key);
    if (!keyed && !positional) break;  // the libraries refuse such arguments
    Token(arguments, position, ":");
    if (position < arguments.size()) ++position;
    if (keyed) {
      names.push_back(key);
      option = nullptr;
    } else {
      names.emplace_back(positional);
    }
  }
  return names;
}

// An option that names a file even when left alone ("transforms.trf").
bool NamesFileByDefault(const AVClass* filterClass) {
  const AVClass* fakeObject = filterClass;
  for (const AVOption* option = nullptr;
       (option = AVUtilApi.av_opt_next(&fakeObject, option)) != nullptr;)
    if (option->type == AV_OPT_TYPE_STRING && option->default_val.str && *option->default_val.str &&
        FileOptionReason(filterClass, *option))
      return true;
  return false;
}

std::string FilterReason(const TFilterSpec& spec) {
  // "name@instance" names the filter "name".
  const size_t at = spec.Name.find('@');
  const std::string name =
      at != std::string::npos && at + 1 < spec.Name.size() ? spec.Name.substr(0, at) : spec.Name;
  if (const char* reason = ReasonOf(RefusedFilters, name)) return reason;
  const AVFilter* filter = AVFilterApi.avfilter_get_by_name(name.c_str());
  if (!filter || !filter->priv_class) return "";
  if (NamesFileByDefault(filter->priv_class)) return NamesFile;
  for (const std::string& set : OptionsSetBy(filter->priv_class, spec.Arguments)) {
    const AVOption* option = FindInClass(filter->priv_class, set.c_str());
    if (!option) continue;
    if (const char* reason = FileOptionReason(filter->priv_class, *option)) return reason;
  }
  return "";
}

std::string FilterChainReason(const std::string& chain) {
  for (const TFilterSpec& filter : FiltersOfChain(chain)) {
    const std::string reason = FilterReason(filter);
    if (!reason.empty()) return reason + " (filter \"" + filter.Name + "\")";
  }
  return "";
}
}  // namespace

// Every option of every class by name, the first of each name per class
// (as the libraries find it), so that a line costs one look-up.
struct TFileNamingCheck::TIndex {
  struct TClassOption {
    TOptionClass Class;
    const AVOption* Option;
  };
  std::unordered_map<std::string, std::vector<TClassOption>> ByName;
  const AVClass* CodecContext = nullptr;

  TIndex() {
    CodecContext = AVCodecApi.avcodec_get_class();
    for (const TOptionClass& optionClass : OptionClasses()) {
      const AVClass* fakeObject = optionClass.Class;
      std::set<std::string_view> seen;
      for (const AVOption* option = nullptr;
           (option = AVUtilApi.av_opt_next(&fakeObject, option)) != nullptr;)
        if (option->type != AV_OPT_TYPE_CONST && seen.insert(option->name).second)
          ByName[option->name].push_back({optionClass, option});
    }
  }

  std::string Reason(const std::string& name, const std::string& value) const {
    if (IsCodecFlags(name) && AsksForTwoPasses(value)) return WritesStatistics;
    // The first-letter rule: "vb" is the video "b".
    if (name.size() > 1 && std::strchr("avs", name[0])) {
      std::string reason = ReasonIn(name.substr(1), value, CodecContext);
      if (!reason.empty()) return reason;
    }
    return ReasonIn(name, value, nullptr);
  }

  // Over every class that has the name, or over one class only.
  std::string ReasonIn(const std::string& name, const std::string& value,
                       const AVClass* onlyClass) const {
    const auto found = ByName.find(name);
    if (found == ByName.end()) return "";
    for (const TClassOption& entry : found->second) {
      if (onlyClass && entry.Class.Class != onlyClass) continue;
      std::string reason = ClassOptionReason(entry.Class, *entry.Option, value);
      if (!reason.empty()) return reason;
    }
    return "";
  }
};

TFileNamingCheck::TFileNamingCheck() = default;
TFileNamingCheck::~TFileNamingCheck() = default;

std::string TFileNamingCheck::Reason(const std::string& name, const std::string& value) const {
  if (const char* reason = ReasonOf(EngineOptions, name)) return reason;
  if (!LibrariesLoaded()) return "";
  if (!index_) index_ = std::make_unique<TIndex>();
  if (name == "vfilters") return FilterChainReason(value);
  if (name == "f") return FormatReason(value);
  return index_->Reason(name, value);
}

std::optional<TFileNamingCheck::TFinding> TFileNamingCheck::FirstFinding(
    const std::string& optionText) const {
  for (const TOptionLine& line : SplitOptionText(optionText)) {
    std::string reason = Reason(line.Name, line.Value);
    if (reason.empty()) reason = Reason(Trim(line.Name), line.Value);
    if (!reason.empty()) return TFinding{line.Name, reason};
  }
  return std::nullopt;
}
