// A medical vocabulary file, then a selection from it with the input's words as custom words.
#include "audio_toolkit/medical_vocabulary.h"
#include "fuzz/input.h"
#include "util/unicode.h"

namespace mv = corvale::audio_toolkit::medical_vocabulary;

FUZZ_TARGET(data) {
  auto catalog = mv::parse_catalog(data);
  if (!catalog) return 0;
  std::vector<std::string> words;
  for (auto w : corvale::unicode::unicode_split(data.substr(0, 512))) words.emplace_back(w);
  (void)mv::MedicalVocabulary::select_from(*catalog, "general", "en", words);
  return 0;
}
