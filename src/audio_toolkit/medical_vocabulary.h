#pragma once
// The built-in medical vocabulary: a catalogue of terms by specialty, compiled into the program,
// from which each transcription draws the terms that guide local recognition and the Whisper prompt.
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/result.h"
#include "util/string_hash.h"

namespace corvale::audio_toolkit::medical_vocabulary {

struct Entry {
  std::string text;
  float priority = 0;
};

struct Catalog {
  std::map<std::string, std::vector<Entry>, std::less<>> terms;  // specialty key -> entries in file order
};

// Reads a catalogue document: {"terms": {specialty: [{"text", "priority"}, ...]}}; other keys are
// ignored. A missing or mistyped "terms", "text" or "priority" is an error.
Result<Catalog> parse_catalog(std::string_view json);

// The embedded catalogue text.
std::string_view bundled_catalog_json();

// The embedded catalogue, parsed on first use. A resource that does not parse, or lacks the
// "general" list, ends the process: it is a fault of the build, not of any input.
const Catalog& catalog();

using KnownTermSet = util::StringSet;

// Every catalogue text, lower-cased and otherwise as written ("kt/v" keeps its slash).
const KnownTermSet& known_terms();

struct MedicalVocabulary {
  static constexpr std::size_t kMaxSelectedTerms = 200;
  static constexpr std::size_t kMaxPromptBytes = 220;

  std::vector<std::string> selected_terms;     // at most 200, whitespace collapsed, unique ignoring case
  std::vector<std::string> prompt_candidates;  // the order in which the Whisper prompt takes terms

  bool operator==(const MedicalVocabulary&) const = default;

  // Empty unless the language is exactly "en". Never fails.
  static MedicalVocabulary select(std::string_view specialty, std::string_view language,
                                  std::span<const std::string> custom_words);
  // The same selection from a given catalogue (the bundled one always holds "general").
  static MedicalVocabulary select_from(const Catalog& catalog, std::string_view specialty, std::string_view language,
                                       std::span<const std::string> custom_words);

  // The selected terms in candidate order, each once, joined by ", ", at most 220 bytes; none when
  // nothing is taken.
  static std::optional<std::string> whisper_prompt(const MedicalVocabulary& vocabulary);
};

}  // namespace corvale::audio_toolkit::medical_vocabulary
