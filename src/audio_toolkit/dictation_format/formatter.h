#pragma once
// Turns recognised words into typed text, incrementally: spoken macros (longest trigger wins),
// custom-word correction (also of a word the recogniser split in two or three), spoken
// punctuation tags, glued-punctuation repair, spacing, capitals after a sentence end and a closing
// full stop. Words that may still begin a trigger or a split custom word are held back until more
// words arrive or flush() is called. Output is only ever appended to, so a caller can type each
// returned piece as it comes.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audio_toolkit/dictation_format/macros.h"
#include "audio_toolkit/dictation_format/matcher.h"

namespace corvale::audio_toolkit::dictation_format {

struct TrieNode {
  std::unordered_map<std::string, std::unique_ptr<TrieNode>> children;  // by normalised word
  std::optional<DictationMacro> macro;                                  // the macro whose whole trigger ends here
};

class StreamingDictationFormatter {
 public:
  StreamingDictationFormatter(const std::vector<DictationMacro>& macros, const std::vector<std::string>& custom_words);

  // Exactly the text this call appended to output(), leading blank included; may be empty.
  std::string push(std::string_view text);
  // Emits everything still held back, then the closing full stop when one is due.
  std::string flush();

  const std::string& output() const { return output_; }

 private:
  std::string drain(bool final);
  void apply_macro(const DictationMacro& macro, size_t words, std::string& result);
  bool try_split_custom_word(std::string& result);
  bool should_wait_for_split_word() const;
  std::string append_resolved_word(std::string_view word);
  static std::string join_piece(std::string_view output, std::string_view piece, bool no_leading_space);
  std::shared_ptr<const DictionaryMatcher> matcher_;
  // A word waiting, with its facts from the shared matcher.
  struct Pending {
    std::string word;
    std::shared_ptr<const WordFacts> facts;
  };
  std::deque<Pending> pending_;
  std::string output_;
  TrieNode trie_;
  bool capitalize_next_ = false;
};

}  // namespace corvale::audio_toolkit::dictation_format
