/*
 * Formats dictated text as it streams in: push turns it into pending words, and drain settles them
 * from the front into output_. At each step a macro trigger is tried first, then a custom word
 * heard as several words, then the single word with its correction. Without the final flag, drain
 * stops when later words could still change the outcome, and flush settles what is left. Each call
 * returns exactly what it appended to output_, so a caller that joins the returned pieces holds
 * the same text.
 */
#include "audio_toolkit/dictation_format/formatter.h"

#include <algorithm>
#include <array>

#include "audio_toolkit/dictation_format/punctuation.h"
#include "util/unicode.h"

namespace corvale::audio_toolkit::dictation_format {

namespace {

constexpr std::string_view kClosingPunctuation = "!),.:;?]}";
constexpr std::string_view kSentenceEnd = ".!?";

// Words that a sentence or a name is unlikely to end on: flush adds no full stop after them, and a
// split custom word may not have one as its last part.
constexpr std::array<std::string_view, 21> kConnectiveWords = {"a",   "an",  "as",  "at",   "by",   "in",   "is",
                                                               "of",  "on",  "or",  "to",   "and",  "are",  "but",
                                                               "for", "the", "was", "from", "that", "were", "with"};

bool is_connective(std::string_view normalised) {
  return std::find(kConnectiveWords.begin(), kConnectiveWords.end(), normalised) != kConnectiveWords.end();
}

bool ends_with_one_of(std::string_view text, std::string_view set) {
  return !text.empty() && set.find(text.back()) != std::string_view::npos;
}

bool is_single_closing_mark(std::string_view trimmed) {
  return trimmed.size() == 1 && kClosingPunctuation.find(trimmed.front()) != std::string_view::npos;
}

// Spoken-punctuation tags: "{comma}" and friends become marks, other all-letter tags vanish, and
// anything else in braces is kept as written.
std::string convert_punctuation_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const size_t close = text.find('}', open + 1);
    // A brace that is not closed within this text is kept with everything after it.
    if (close == std::string_view::npos) {
      pos = open;
      break;
    }
    const auto content = text.substr(open + 1, close - open - 1);
    // Empty braces count as no tag and stay as written, which all_of alone would get wrong since
    // it is true for an empty range.
    const bool letters = !content.empty() && std::all_of(content.begin(), content.end(), [](char c) {
      return unicode::is_ascii_letter(static_cast<unsigned char>(c));
    });
    if (letters) {
      const auto tag = unicode::ascii_lowercase(content);
      if (tag == "comma")
        out += ',';
      else if (tag == "colon")
        out += ':';
      else if (tag == "question")
        out += '?';
      else if (tag == "period")
        out += '.';
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

// Upper-cases the word's first letter when the word begins, past any brackets or quotes, with a
// letter; a word that begins with a number is left as it is ("3rd" must not become "3Rd").
std::string capitalize_word(std::string_view word) {
  for (size_t pos = 0; pos < word.size();) {
    const size_t start = pos;
    const char32_t c = unicode::next_code_point(word, pos);
    if (unicode::is_number(c)) break;
    if (unicode::is_letter(c)) {
      std::string out(word.substr(0, start));
      out += unicode::unicode_uppercase(word.substr(start, pos - start));
      out.append(word.substr(pos));
      return out;
    }
  }
  return std::string(word);
}

// The letters of the words' cores run together, lower-cased: all that their phonetic key reads.
std::string joined_letters(auto begin, auto end) {
  std::string joined;
  for (auto it = begin; it != end; ++it) joined.append(it->facts->letters);
  return joined;
}

std::string lower_letters(std::string_view word) {
  std::string out;
  for (const char c : word)
    if (unicode::is_ascii_letter(static_cast<unsigned char>(c))) out.push_back(unicode::ascii_lower(c));
  return out;
}

}  // namespace

// Builds a trie with one level per trigger word, so triggers that begin alike share nodes and
// drain can follow them all in one walk. If two enabled macros have the same normalised trigger,
// the later one replaces the earlier.
StreamingDictationFormatter::StreamingDictationFormatter(const std::vector<DictationMacro>& macros,
                                                         const std::vector<std::string>& custom_words)
    : matcher_(DictionaryMatcher::shared_for(custom_words)) {
  for (const auto& m : macros) {
    if (!m.enabled) continue;
    std::vector<std::string> words;
    for (const auto w : unicode::unicode_split(m.trigger)) {
      auto normal = normalize_trigger_word(w);
      if (!normal.empty()) words.push_back(std::move(normal));
    }
    // A trigger without usable words would land on the root, whose macro drain does not look at.
    if (words.empty()) continue;
    TrieNode* node = &trie_;
    for (auto& w : words) {
      auto& child = node->children[std::move(w)];
      if (!child) child = std::make_unique<TrieNode>();
      node = child.get();
    }
    node->macro = m;
  }
}

// Tags are converted and glued punctuation is repaired before splitting, since both change where
// words end. Each call's text is treated alone: a tag cut between two calls is not recognised. An
// empty result can simply mean that words are waiting in pending_.
std::string StreamingDictationFormatter::push(std::string_view text) {
  const std::string repaired = normalize_glued_punctuation(convert_punctuation_tags(text));
  const auto trimmed = unicode::unicode_trim(repaired);
  if (trimmed.empty()) return {};
  for (const auto w : unicode::unicode_split(trimmed)) pending_.push_back({std::string(w), matcher_->facts(w)});
  return drain(false);
}

std::string StreamingDictationFormatter::flush() {
  std::string result = drain(true);

  // A long last sentence that stops on a word gets its full stop. Only when the output itself
  // ends on that word: after a trailing line break the mark would land alone on the new line.
  const auto trimmed = unicode::unicode_trim_end(output_);
  if (trimmed.empty() || trimmed.size() != output_.size() ||
      !unicode::is_ascii_alnum(static_cast<unsigned char>(trimmed.back()))) {
    return result;
  }
  const size_t boundary = trimmed.find_last_of(".!?\n");
  const auto last_sentence = boundary == std::string_view::npos ? trimmed : trimmed.substr(boundary + 1);
  const auto words = unicode::unicode_split(last_sentence);
  // Short endings may be fragments or headings. "patient reports mild pain since yesterday" has
  // six words and gets its full stop; without "mild" it would not.
  if (words.size() < 6) return result;
  const auto last = normalize_trigger_word(words.back());
  if (last.empty() || is_connective(last)) return result;
  output_ += '.';
  result += '.';
  return result;
}

// Each pass settles at least one word from the front or returns. With final set it does not wait,
// so pending_ is empty afterwards.
std::string StreamingDictationFormatter::drain(bool final) {
  std::string result;
  while (!pending_.empty()) {
    const TrieNode* node = &trie_;
    const DictationMacro* matched = nullptr;
    size_t matched_words = 0;
    bool incomplete = false;
    for (size_t i = 0; i < pending_.size(); ++i) {
      const auto& normal = pending_[i].facts->normal;
      if (normal.empty()) break;
      const auto it = node->children.find(normal);
      if (it == node->children.end()) break;
      node = it->second.get();
      // Noted without ending the walk, so the longest trigger wins: with "new line" and "new line
      // break" both defined, three matching words take the second.
      if (node->macro) {
        matched = &*node->macro;
        matched_words = i + 1;
      }
      // Reached on the last pending word with the trie going on, so the next push could complete a
      // longer trigger. A mismatch breaks out earlier and leaves this false.
      if (i + 1 == pending_.size()) incomplete = !node->children.empty();
    }
    if (!final && incomplete) return result;  // a longer trigger may still complete

    if (matched) {
      apply_macro(*matched, matched_words, result);
      continue;
    }
    if (try_split_custom_word(result)) continue;
    if (!final && should_wait_for_split_word()) return result;

    // Moved out first, because pop_front destroys the entry that holds it.
    const auto facts = std::move(pending_.front().facts);
    pending_.pop_front();
    result += append_resolved_word(facts->corrected);
  }
  return result;
}

void StreamingDictationFormatter::apply_macro(const DictationMacro& macro, size_t words, std::string& result) {
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(words));
  const std::string& replacement = macro.replacement;
  const auto trimmed = unicode::unicode_trim(replacement);
  // The macro's own setting wins. Without one, a replacement that starts with a line break or is a
  // single closing mark joins the text directly, and any other gets a space as needed.
  const bool no_leading_space =
      macro.noLeadingSpace.value_or(replacement.starts_with('\n') || is_single_closing_mark(trimmed));
  // A dictated mark right after the same mark from the recogniser is dropped.
  const bool repeated_mark = no_leading_space && is_single_closing_mark(trimmed) && output_.ends_with(replacement);
  if (!repeated_mark) {
    const auto piece = join_piece(output_, replacement, no_leading_space);
    output_ += piece;
    result += piece;
  }
  // Checked even when a repeated mark was dropped. A paragraph break also starts a sentence, while
  // a single line break leaves the case of the next word alone.
  if (ends_with_one_of(unicode::unicode_trim_end(replacement), kSentenceEnd) ||
      (replacement.size() > 1 && replacement.ends_with("\n\n"))) {
    capitalize_next_ = true;
  }
}

// Tries to read the first two or three pending words as one custom word that was heard in pieces.
// On success it removes them, appends the custom word and returns true; otherwise it leaves
// pending_ untouched for drain to go on with.
bool StreamingDictationFormatter::try_split_custom_word(std::string& result) {
  if (pending_.size() < 2 || matcher_->phonetic_entries().empty()) return false;
  const auto& facts = *pending_.front().facts;
  if (!facts.opens_split || facts.changed) return false;

  const size_t longest = std::min<size_t>(3, pending_.size());
  // Three words are tried before two, so a name heard in three parts is not cut short by a match
  // on its first two.
  for (size_t span = longest; span >= 2; --span) {
    const auto begin = pending_.begin();
    const auto end = begin + static_cast<std::ptrdiff_t>(span);
    if (is_connective((end - 1)->facts->normal)) continue;
    // Every word but the last is checked: a break inside the span separates its words, while one
    // after the last word does no harm.
    if (std::any_of(begin, end - 1, [](const Pending& p) { return p.facts->ends_with_break; })) continue;
    if (!std::all_of(begin, end, [](const Pending& p) { return p.facts->has_core; })) continue;
    // A word that corrects on its own ("Eloquis") is not swallowed into another custom word.
    if (std::any_of(begin + 1, end, [](const Pending& p) { return p.facts->changed; })) continue;
    const auto joined = joined_letters(begin, end);
    const auto word = matcher_->match_letters_phonetic(joined);
    if (!word) continue;
    // Words all spelled right are what was said ("and Eliquis" is not anaphylaxis): they join
    // only into the custom word they spell ("dr nguyen", "cor vale").
    if (std::all_of(begin, end, [](const Pending& p) { return p.facts->correct; }) && lower_letters(*word) != joined)
      continue;

    // Marks around the span survive: an opening bracket before the first word and a comma after
    // the last are put back around the custom word.
    std::string text(split_token_affixes(begin->word)->prefix);
    text += *word;
    text += split_token_affixes((end - 1)->word)->suffix;
    pending_.erase(begin, end);
    result += append_resolved_word(text);
    return true;
  }
  return false;
}

// Tells drain whether the pending words could be the start of a custom word that the next push
// completes. At most two words wait, since a split spans no more than three.
bool StreamingDictationFormatter::should_wait_for_split_word() const {
  if (pending_.empty() || pending_.size() > 2 || matcher_->phonetic_entries().empty()) return false;
  if (pending_.back().facts->ends_with_break) return false;
  if (pending_.size() == 1 && pending_.front().facts->changed) return false;

  const auto key = phonetic_key(joined_letters(pending_.begin(), pending_.end()));
  const auto* slots = matcher_->entries_with_prefix(key);
  if (!slots) return false;
  const auto skeleton = consonant_skeleton(key);
  for (const uint32_t slot : *slots) {  // the entries sharing the key's first two letters
    const auto& entry = matcher_->phonetic_entries()[slot];
    const size_t n = entry.key.size();
    // A key two or more characters longer than the entry's has outgrown it: for an entry key of 4,
    // a key of 5 is still compared and one of 6 is not.
    if (key.size() >= n + 2) continue;
    // Compares at most four characters, fewer if either key is shorter: a key of 3 against an
    // entry of 7 must agree in all 3.
    const size_t shared = std::min({size_t{4}, key.size(), n});
    if (entry.key.compare(0, shared, key, 0, shared) == 0) return true;
    // The second chance allows one edit between the consonants so far and the same length of the
    // entry's. At least two are required, because a single consonant is within one edit of any
    // other.
    if (skeleton.size() >= 2 && entry.skeleton.size() >= skeleton.size() &&
        levenshtein_bounded(skeleton, std::string_view(entry.skeleton).substr(0, skeleton.size()), 1) < 2) {
      return true;
    }
  }
  return false;
}

std::string StreamingDictationFormatter::append_resolved_word(std::string_view word) {
  const auto trimmed = unicode::unicode_trim(word);
  std::string piece;
  // A lone mark is dropped when the output already ends with it. It leaves capitalize_next_ as it
  // was, so the capital still goes to the next real word.
  if (is_single_closing_mark(trimmed)) {
    if (!output_.ends_with(word)) piece = join_piece(output_, word, true);
  } else if (capitalize_next_) {
    capitalize_next_ = false;
    piece = join_piece(output_, capitalize_word(word), false);
  } else {
    piece = join_piece(output_, word, false);
  }
  output_ += piece;
  // Tested on the word as given, so a full stop dropped as a repeat still starts a new sentence.
  if (ends_with_one_of(unicode::unicode_trim_end(word), kSentenceEnd)) capitalize_next_ = true;
  return piece;
}

// The space belongs to the returned piece, so callers append it unchanged: "pain" then "mild"
// gives " mild", while after "(" , "/" , "[" or white space it gives "mild".
std::string StreamingDictationFormatter::join_piece(std::string_view output, std::string_view piece,
                                                    bool no_leading_space) {
  if (piece.empty()) return {};
  if (no_leading_space || output.empty()) return std::string(piece);
  const char32_t last = unicode::last_code_point(output);
  if (unicode::is_white_space(last) || last == '(' || last == '/' || last == '[') return std::string(piece);
  return " " + std::string(piece);
}

}  // namespace corvale::audio_toolkit::dictation_format
