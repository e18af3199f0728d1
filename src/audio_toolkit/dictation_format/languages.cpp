/*
 * Maps a free-form language setting to what a speech endpoint accepts. Both functions trim and
 * lowercase the setting, take an empty, "auto" or "multi" setting as automatic detection, then
 * look up the part before the region in a fixed table. The tables differ: "ja" is in the live one
 * alone, "el" in the batch one alone.
 */
#include "audio_toolkit/dictation_format/languages.h"

#include <algorithm>
#include <array>

#include "util/unicode.h"

namespace corvale::audio_toolkit::dictation_format {

namespace {

constexpr std::array<std::string_view, 25> kBatchCodes = {"bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr",
                                                          "de", "el", "hu", "it", "lv", "lt", "mt", "pl", "pt",
                                                          "ro", "ru", "sk", "sl", "es", "sv", "uk"};

constexpr std::array<std::string_view, 30> kLiveCodes = {"multi", "en", "es", "fr", "pt", "de", "it", "nl", "ru", "tr",
                                                         "ar",    "hi", "ja", "ko", "vi", "uk", "zh", "pl", "sv", "cs",
                                                         "da",    "fi", "hu", "ro", "nb", "no", "bg", "hr", "sk", "et"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Without a separator the whole tag is kept; "pt_br" gives "pt". The view points into the tag,
// which must outlive it.
std::string_view primary_part(std::string_view tag) { return tag.substr(0, tag.find_first_of("_-")); }

}  // namespace

bool is_batch_dictation_language(std::string_view language) {
  const auto tag = unicode::ascii_lowercase(unicode::unicode_trim(language));
  if (tag.empty() || tag == "auto" || tag == "multi") return true;
  const auto primary = primary_part(tag);
  // "multi" is not in the batch table, so a tag such as "multi-x" needs this extra test.
  return contains(kBatchCodes, primary) || primary == "multi";
}

std::optional<std::string> normalize_nemotron_language(std::string_view language) {
  const auto tag = unicode::ascii_lowercase(unicode::unicode_trim(language));
  if (tag.empty() || tag == "multi" || tag == "auto") return "multi";
  const auto primary = primary_part(tag);
  // The copy is needed because primary points into the local tag.
  if (contains(kLiveCodes, primary)) return std::string(primary);
  return std::nullopt;
}

}  // namespace corvale::audio_toolkit::dictation_format
