#include "TrackLanguage.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {
// One language under each of its codes: ISO 639-1, 639-2/B, 639-2/T (empty
// where it is the same as /B). The languages people most often find in
// their files; others match by their tag as it is.
struct TLanguageCodes {
  std::string_view Short;
  std::string_view Bibliographic;
  std::string_view Terminological;
};

constexpr std::array<TLanguageCodes, 44> Languages{{
    {"ar", "ara", ""},    {"bg", "bul", ""},    {"ca", "cat", ""},    {"cs", "cze", "ces"},
    {"cy", "wel", "cym"}, {"da", "dan", ""},    {"de", "ger", "deu"}, {"el", "gre", "ell"},
    {"en", "eng", ""},    {"es", "spa", ""},    {"et", "est", ""},    {"eu", "baq", "eus"},
    {"fa", "per", "fas"}, {"fi", "fin", ""},    {"fr", "fre", "fra"}, {"ga", "gle", ""},
    {"he", "heb", ""},    {"hi", "hin", ""},    {"hr", "hrv", ""},    {"hu", "hun", ""},
    {"hy", "arm", "hye"}, {"id", "ind", ""},    {"is", "ice", "isl"}, {"it", "ita", ""},
    {"ja", "jpn", ""},    {"ka", "geo", "kat"}, {"ko", "kor", ""},    {"lt", "lit", ""},
    {"lv", "lav", ""},    {"mk", "mac", "mkd"}, {"ms", "may", "msa"}, {"nl", "dut", "nld"},
    {"no", "nor", ""},    {"pl", "pol", ""},    {"pt", "por", ""},    {"ro", "rum", "ron"},
    {"ru", "rus", ""},    {"sk", "slo", "slk"}, {"sl", "slv", ""},    {"sr", "srp", ""},
    {"sv", "swe", ""},    {"th", "tha", ""},    {"tr", "tur", ""},    {"zh", "chi", "zho"},
}};

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The language's bibliographic code, or the text itself when it is none
// of the table's.
std::string CanonicalCode(std::string_view code) {
  std::string lower = Lower(code);
  for (const TLanguageCodes& language : Languages)
    if (lower == language.Short || lower == language.Bibliographic ||
        lower == language.Terminological)
      return std::string(language.Bibliographic);
  return lower;
}
}  // namespace

bool SameLanguage(std::string_view tag, std::string_view wanted) {
  return !tag.empty() && !wanted.empty() && CanonicalCode(tag) == CanonicalCode(wanted);
}

std::vector<int> TrackOrder(const std::vector<std::string>& languages, std::string_view wanted) {
  std::vector<int> order;
  const auto chosen = std::find_if(languages.begin(), languages.end(), [&](const std::string& tag) {
    return SameLanguage(tag, wanted);
  });
  if (chosen != languages.end()) order.push_back(static_cast<int>(chosen - languages.begin()));
  for (int index = 0; index < static_cast<int>(languages.size()); ++index)
    if (order.empty() || index != order.front()) order.push_back(index);
  return order;
}
