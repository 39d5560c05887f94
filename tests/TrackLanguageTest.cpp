// Languages as people ask for them against the tags files carry.
#include <gtest/gtest.h>

#include "Src/engine/TrackLanguage.h"

// Rows cover two- and three-letter codes, both three-letter forms of French and German, and upper
// case; "und", an empty side and a code that is only a prefix ("tl" against "tlh") must not match.
TEST(TrackLanguage, EveryCodeOfALanguageMatchesItsTags) {
  const struct {
    const char* Tag;
    const char* Wanted;
    bool Same;
  } cases[] = {
      {"fre", "fr", true},  {"fra", "fre", true}, {"FRE", "fra", true}, {"ger", "de", true},
      {"deu", "ger", true}, {"eng", "en", true},  {"eng", "fr", false}, {"und", "en", false},
      {"", "", false},      {"eng", "", false},   {"tlh", "tlh", true}, {"tlh", "tl", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SameLanguage(c.Tag, c.Wanted), c.Same) << c.Tag << " / " << c.Wanted;
}

TEST(TrackLanguage, TheTrackAskedForLeadsTheOthersKeepTheirOrder) {
  const std::vector<std::string> languages = {"eng", "", "fre", "ger", "fra"};
  // Only the first French track, index 2, moves to the front, while "fra" at index 4 keeps its
  // place; a language no track has, or an empty request, leaves the order unchanged.
  EXPECT_EQ(TrackOrder(languages, "fr"), (std::vector<int>{2, 0, 1, 3, 4}));
  EXPECT_EQ(TrackOrder(languages, "deu"), (std::vector<int>{3, 0, 1, 2, 4}));
  EXPECT_EQ(TrackOrder(languages, "jpn"), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(TrackOrder(languages, ""), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(TrackOrder({}, "fr").empty());
}
