#pragma once
// Languages of tracks as files tag them (ISO 639-2, three letters, in the
// bibliographic or the terminological form) and as people ask for them
// (also the two-letter ISO 639-1 codes).
#include <string>
#include <string_view>
#include <vector>

// Whether a track tagged "tag" is in the language asked for: "fr", "fre"
// and "fra" all ask for the track tagged "fre" or "fra". Case does not
// matter; an empty request or tag matches nothing.
bool SameLanguage(std::string_view tag, std::string_view wanted);

// The order in which tracks of these languages go into an output: the
// first track in the language asked for leads, the others follow in the
// source's order. Indexes into languages.
std::vector<int> TrackOrder(const std::vector<std::string>& languages, std::string_view wanted);
