/*
 * Turns the embedded term list into two results for one transcription: a filtered list of selected
 * terms and an ordered list of prompt candidates. The catalogue is parsed on first use and then
 * shared, as is the lower-cased set of its texts. Selection walks the custom words, the leading
 * general terms, the specialty's terms and then the general list by priority, so earlier sources
 * win when a limit is reached. The prompt is built last and takes a candidate only if the
 * selection kept it.
 */
#include "audio_toolkit/medical_vocabulary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "util/log.h"
#include "util/unicode.h"

namespace corvale::resources {
// Generated at build time from resources/medical_vocabulary.json.
extern const unsigned char medical_vocabulary_json[];
// The array is declared without a bound, so its length has to come from this separate symbol.
extern const std::size_t medical_vocabulary_json_size;
}  // namespace corvale::resources

namespace corvale::audio_toolkit::medical_vocabulary {
namespace {

constexpr std::string_view kGeneral = "general";
// At most 8 custom words and 5 general terms open the prompt candidates, so the specialty's terms
// start no later than 14th place.
constexpr std::size_t kPromptCustomWords = 8;
constexpr std::size_t kPromptLeadingGeneral = 5;
constexpr std::size_t kSelectCustomWords = 40;
constexpr std::size_t kSelectLeadingGeneral = 35;
constexpr std::size_t kMaxTermBytes = 80;
constexpr std::size_t kTermOverheadBytes = 4;
// Each selected term costs its bytes plus 4. Terms of the full 80 bytes cost 84, so 83 of them fit
// (6972) and one more would make 7056; terms averaging 31 bytes reach exactly 7000 at the 200th.
constexpr std::size_t kTermBudgetBytes = 7000;
// The length test in whisper_prompt does not count the ", " about to be added, so 218 plus those 2
// bytes gives kMaxPromptBytes.
constexpr std::size_t kPromptTermLimit = 218;

[[noreturn]] void fatal(const std::string& message) {
  log::get("corvale::audio_toolkit::medical_vocabulary")->critical("{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// The result points into entries, which must outlive it and must not be resized meanwhile. The
// stable sort keeps file order among equals: priorities 1, 3, 3 come out as second, third, first.
std::vector<const Entry*> by_priority(const std::vector<Entry>& entries) {
  std::vector<const Entry*> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(&e);
  std::stable_sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->priority > b->priority; });
  return out;
}

// Whitespace runs become one space and both ends are trimmed.
std::string collapse_white_space(std::string_view text) {
  // Text made only of whitespace gives an empty string, which select_from skips.
  std::string out;
  for (auto piece : unicode::unicode_split(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// Control characters, and the "/" and ":" that the guided decoder cannot spell, keep a text out.
bool selectable(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // The call moves i past the code point it reads, which is why the loop has no step of its own.
    char32_t c = unicode::next_code_point(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == ':') return false;
  }
  return true;
}

}  // namespace

Result<Catalog> parse_catalog(std::string_view json) {
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value
  // instead of being thrown.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return fail("the catalogue is not valid JSON");
  if (!doc.is_object()) return fail("the catalogue is not a JSON object");
  auto terms = doc.find("terms");
  if (terms == doc.end()) return fail("missing field `terms`");
  if (!terms->is_object()) return fail("invalid type for `terms`: expected an object");
  Catalog catalog;
  // The first bad entry fails the whole document; a partly filled catalogue is not returned.
  for (const auto& [specialty, list] : terms->items()) {
    if (!list.is_array()) return fail("invalid type for `terms.{}`: expected an array", specialty);
    std::vector<Entry> entries;
    entries.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& item = list[i];
      if (!item.is_object()) return fail("invalid type for `terms.{}[{}]`: expected an object", specialty, i);
      auto text = item.find("text");
      if (text == item.end()) return fail("missing field `text` in `terms.{}[{}]`", specialty, i);
      if (!text->is_string()) return fail("invalid type for `terms.{}[{}].text`: expected a string", specialty, i);
      auto priority = item.find("priority");
      if (priority == item.end()) return fail("missing field `priority` in `terms.{}[{}]`", specialty, i);
      if (!priority->is_number()) {
        return fail("invalid type for `terms.{}[{}].priority`: expected a number", specialty, i);
      }
      entries.push_back({text->get<std::string>(), priority->get<float>()});
    }
    catalog.terms[specialty] = std::move(entries);
  }
  return catalog;
}

std::string_view bundled_catalog_json() {
  return {reinterpret_cast<const char*>(resources::medical_vocabulary_json), resources::medical_vocabulary_json_size};
}

const Catalog& catalog() {
  // A function-local static is initialised once even if several threads arrive together, and
  // references into it stay valid while the program runs.
  static const Catalog catalog = [] {
    auto parsed = parse_catalog(bundled_catalog_json());
    if (!parsed) fatal(fmt::format("bundled medical catalog: {}", parsed.error().message));
    // select_from would treat a missing general list as an empty one, so its absence has to be
    // caught here.
    if (!parsed->terms.contains(kGeneral)) fatal("bundled medical catalog: no \"general\" list");
    return std::move(*parsed);
  }();
  return catalog;
}

const KnownTermSet& known_terms() {
  static const KnownTermSet known = [] {
    KnownTermSet set;
    for (const auto& [specialty, entries] : catalog().terms) {
      for (const auto& e : entries) set.insert(unicode::unicode_lowercase(e.text));
    }
    return set;
  }();
  return known;
}

MedicalVocabulary MedicalVocabulary::select(std::string_view specialty, std::string_view language,
                                            std::span<const std::string> custom_words) {
  // Tested before catalog() is called, so another language does not set off the parsing.
  if (language != "en") return {};
  return select_from(catalog(), specialty, language, custom_words);
}

MedicalVocabulary MedicalVocabulary::select_from(const Catalog& catalog, std::string_view specialty,
                                                 std::string_view language, std::span<const std::string> custom_words) {
  MedicalVocabulary vocabulary;
  if (language != "en") return vocabulary;

  const auto& terms = catalog.terms;
  // Static, so that the references below stay valid after this call's lookups. An unknown
  // specialty falls back to it and leaves just custom and general terms.
  static const std::vector<Entry> kNone;
  auto general_found = terms.find(kGeneral);
  const std::vector<Entry>& general = general_found == terms.end() ? kNone : general_found->second;
  auto found = terms.find(specialty);
  const std::vector<Entry>& chosen = found == terms.end() ? kNone : found->second;
  auto s_sorted = by_priority(chosen);
  auto g_sorted = by_priority(general);

  auto& candidates = vocabulary.prompt_candidates;
  candidates.reserve(kPromptCustomWords + kPromptLeadingGeneral + s_sorted.size() + g_sorted.size());
  for (std::size_t i = 0; i < std::min(kPromptCustomWords, custom_words.size()); ++i) {
    candidates.push_back(custom_words[i]);
  }
  // These are the first general entries in file order, not by priority. They occur again in
  // g_sorted below; the lower-cased seen sets drop the repeats later.
  for (std::size_t i = 0; i < std::min(kPromptLeadingGeneral, general.size()); ++i) {
    candidates.push_back(general[i].text);
  }
  for (const Entry* e : s_sorted) candidates.push_back(e->text);
  for (const Entry* e : g_sorted) candidates.push_back(e->text);

  // Holds views into custom_words and the catalogue, in the same source order as the candidates
  // but with larger opening shares.
  std::vector<std::string_view> sequence;
  for (std::size_t i = 0; i < std::min(kSelectCustomWords, custom_words.size()); ++i) {
    sequence.push_back(custom_words[i]);
  }
  for (std::size_t i = 0; i < std::min(kSelectLeadingGeneral, general.size()); ++i) {
    sequence.push_back(general[i].text);
  }
  for (const Entry* e : s_sorted) sequence.push_back(e->text);
  for (const Entry* e : g_sorted) sequence.push_back(e->text);

  KnownTermSet seen;
  std::size_t total = 0;
  for (auto raw : sequence) {
    std::string text = collapse_white_space(raw);
    if (text.empty() || text.size() > kMaxTermBytes || !selectable(text)) continue;
    // The first spelling wins: after "Aspirin", a later "aspirin" is dropped at no cost to the
    // budget.
    if (!seen.insert(unicode::unicode_lowercase(text)).second) continue;
    // The first term that does not fit ends the selection; shorter ones after it are not tried.
    if (total + text.size() + kTermOverheadBytes > kTermBudgetBytes ||
        vocabulary.selected_terms.size() >= kMaxSelectedTerms) {
      break;
    }
    total += text.size() + kTermOverheadBytes;
    vocabulary.selected_terms.push_back(std::move(text));
  }
  return vocabulary;
}

std::optional<std::string> MedicalVocabulary::whisper_prompt(const MedicalVocabulary& vocabulary) {
  if (vocabulary.selected_terms.empty() || vocabulary.prompt_candidates.empty()) return std::nullopt;
  // Views into the vocabulary's own strings. The match is by exact bytes, so a candidate "aspirin"
  // is passed over when the selection kept "Aspirin".
  std::unordered_set<std::string_view> selected(vocabulary.selected_terms.begin(), vocabulary.selected_terms.end());
  KnownTermSet seen;
  std::string prompt;
  for (const auto& candidate : vocabulary.prompt_candidates) {
    if (!selected.contains(candidate)) continue;
    if (!seen.insert(unicode::unicode_lowercase(candidate)).second) continue;
    // With 200 bytes in the prompt, an 18-byte term still fits and makes 220 with its separator,
    // while a 19-byte term ends the loop.
    if (prompt.size() + candidate.size() > kPromptTermLimit) break;
    if (!prompt.empty()) prompt += ", ";
    prompt += candidate;
  }
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

}  // namespace corvale::audio_toolkit::medical_vocabulary
