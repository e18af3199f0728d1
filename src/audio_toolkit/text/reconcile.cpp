/*
 * Merges two transcripts of the same speech: the baseline is kept, and a guided transcript may
 * replace stretches of it with listed terms. Both texts are split into words and aligned by edit
 * distance; equal words become anchors, and the unequal words between them form gaps. A gap is
 * edited only if its words can be paired off into allowed replacements in exactly one way, so
 * doubt leaves the baseline standing. The edits are collected as byte ranges and applied at the
 * end.
 */
#include "audio_toolkit/text/reconcile.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "audio_toolkit/medical_vocabulary.h"
#include "audio_toolkit/text/scan.h"
#include "util/string_hash.h"
#include "util/unicode.h"

namespace corvale::audio_toolkit::text {
namespace {

using util::StringSet;

// Bounds the alignment table to 401 by 401 cells and keeps its distances, at most 400, well within
// 16 bits.
constexpr std::size_t kMaxWords = 400;
constexpr std::size_t kMaxPhraseWords = 8;
constexpr std::size_t kMaxGapBaseline = 12;
constexpr std::size_t kMaxGapGuided = 16;
// One replacement covers at most 4 baseline words and 8 guided ones; a longer gap needs several in
// a row.
constexpr std::size_t kMaxStepBaseline = 4;
constexpr std::size_t kMaxStepGuided = 8;
constexpr std::size_t kMinTermTokenBytes = 4;
constexpr double kMinSimilarity = 0.65;

// Words that carry the meaning of an order or a finding; a guided decode never overrides them.
const StringSet& meaning_words() {
  static const StringSet set = [] {
    constexpr std::string_view kList =
        "no not without denies never stop start increase decrease left right bilateral positive negative "
        "allergic allergy mg mcg ml units milligrams micrograms milliliters grams once twice daily one two "
        "three four five six seven eight nine ten hundred thousand medication medications medicine "
        "medicines tablet tablets capsule capsules dose dosage continue treatment treatments for to with of "
        "and or the from per";
    StringSet s;
    for (auto w : unicode::unicode_split(kList)) s.emplace(w);
    return s;
  }();
  return set;
}

// The phrase must already be lower-cased, because the tokens are compared with lower-cased
// baseline words. Shorter words are left out: the length counts bytes, not characters.
void add_term_tokens(std::string_view phrase, StringSet& out) {
  for (auto w : scan::words(phrase)) {
    if (w.end - w.begin >= kMinTermTokenBytes) out.emplace(phrase.substr(w.begin, w.end - w.begin));
  }
}

// The catalogue's share of the term-token set; the catalogue never changes, so it is gathered once.
const StringSet& catalog_term_tokens() {
  static const StringSet set = [] {
    StringSet s;
    for (const auto& term : medical_vocabulary::known_terms()) add_term_tokens(term, s);
    return s;
  }();
  return set;
}

bool has_number(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (unicode::is_number(unicode::next_code_point(s, i))) return true;
  }
  return false;
}

// The three vectors run in parallel, one element per word. text and the spans refer to the
// caller's string, which must outlive this.
struct TextWords {
  std::string_view text;
  std::vector<scan::Word> spans;
  std::vector<std::string> lower;
  std::vector<bool> numeric;
};

TextWords segment(std::string_view text) {
  TextWords t{text, scan::words(text), {}, {}};
  t.lower.reserve(t.spans.size());
  t.numeric.reserve(t.spans.size());
  for (auto w : t.spans) {
    auto word = text.substr(w.begin, w.end - w.begin);
    t.lower.push_back(unicode::unicode_lowercase(word));
    t.numeric.push_back(has_number(word));
  }
  return t;
}

std::string join(const std::vector<std::string>& words, std::size_t from, std::size_t to, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += words[i];
  }
  return out;
}

struct Replacement {
  std::size_t b_begin, b_end, g_begin, g_end;  // word indices, end exclusive
};

struct Cell {
  int count = 0;  // 0, 1, or 2 for "two or more"
  std::vector<Replacement> path;
};

// A byte range in the baseline and its new text, which is a view into the guided transcript.
struct Edit {
  std::size_t begin, end;
  std::string_view text;
};

bool sentence_punctuation(std::string_view s) { return s.find_first_of(",.:;!?\n") != std::string_view::npos; }

class Reconciler {
 public:
  // Keeps references only, so all five arguments must outlive the reconciler.
  Reconciler(const TextWords& b, const TextWords& g, const StringSet& candidates, const std::vector<bool>& flags,
             const StringSet& term_tokens)
      : b_(b), g_(g), candidates_(candidates), flags_(flags), term_tokens_(term_tokens) {}

  // Edits for one gap, empty unless exactly one covering exists.
  std::vector<Replacement> gap(std::size_t b0, std::size_t m, std::size_t g0, std::size_t k) const {
    // Cell (x, y) tells in how many ways the first x baseline and y guided words of the gap can be
    // covered. With two words on each side, one 2-to-2 replacement and two 1-to-1 ones are rival
    // coverings; if both are allowed the count is 2 and nothing is edited.
    std::vector<Cell> cells((m + 1) * (k + 1));
    auto at = [&](std::size_t x, std::size_t y) -> Cell& { return cells[x * (k + 1) + y]; };
    at(0, 0).count = 1;
    for (std::size_t x = 0; x < m; ++x) {
      for (std::size_t y = 0; y < k; ++y) {
        // Steps always increase both x and y, so this cell is complete when it is visited, and dst
        // is never the same cell.
        const Cell& src = at(x, y);
        if (src.count == 0) continue;
        for (std::size_t x2 = x + 1; x2 <= std::min(m, x + kMaxStepBaseline); ++x2) {
          for (std::size_t y2 = y + 1; y2 <= std::min(k, y + kMaxStepGuided); ++y2) {
            Replacement r{b0 + x, b0 + x2, g0 + y, g0 + y2};
            if (!allowed(r)) continue;
            Cell& dst = at(x2, y2);
            // A later arrival overwrites the path, which does no harm because a path is used only
            // when the count is 1.
            dst.path = src.path;
            dst.path.push_back(r);
            dst.count = std::min(dst.count + src.count, 2);
          }
        }
      }
    }
    const Cell& end = at(m, k);
    // A count of 0 means that some word found no place in any covering; then the whole gap keeps
    // its baseline text.
    if (end.count != 1) return {};
    return end.path;
  }

 private:
  bool allowed(const Replacement& r) const {
    std::string g_phrase = join(g_.lower, r.g_begin, r.g_end, " ");
    // A single guided word may also be one part of a longer term found in the guided text, since
    // its neighbours may have become anchors and lie outside the gap.
    bool term = candidates_.contains(g_phrase) || (r.g_end - r.g_begin == 1 && flags_[r.g_begin]);
    if (!term) return false;
    // A baseline phrase that is already a catalogue term is not exchanged for another.
    if (medical_vocabulary::known_terms().contains(join(b_.lower, r.b_begin, r.b_end, " "))) return false;
    for (std::size_t i = r.b_begin; i < r.b_end; ++i) {
      const auto& w = b_.lower[i];
      // One number, meaning word or term token among the baseline words blocks the replacement,
      // however similar the two sides sound.
      if (b_.numeric[i] || meaning_words().contains(w) || term_tokens_.contains(w) || catalog_term_tokens().contains(w)) {
        return false;
      }
    }
    for (std::size_t j = r.g_begin; j < r.g_end; ++j) {
      if (g_.numeric[j]) return false;
    }
    std::string bj = join(b_.lower, r.b_begin, r.b_end, "");
    std::string gj = join(g_.lower, r.g_begin, r.g_end, "");
    // The words are joined without spaces, so a negation written apart or as a prefix is caught
    // alike: "non tender" may not become a text that lacks the opening "non".
    for (std::string_view neg : {"no", "not", "non", "without"}) {
      if (bj.starts_with(neg) && !gj.starts_with(neg)) return false;
    }
    auto from = b_.spans[r.b_begin].begin;
    auto to = b_.spans[r.b_end - 1].end;
    // Looks at the original text between the first and last word, so that a replacement cannot
    // swallow a comma, a sentence end or a line break.
    if (sentence_punctuation(b_.text.substr(from, to - from))) return false;
    if (unicode::code_point_count(bj) < 4 || unicode::code_point_count(gj) < 6) return false;
    // For "fibrilation" against "fibrillation" the distance is 1 over 12 characters, giving about
    // 0.92. Comparing without spaces lets a term split into several words still match.
    return normalized_levenshtein(bj, gj) >= kMinSimilarity;
  }

  const TextWords& b_;
  const TextWords& g_;
  const StringSet& candidates_;
  const std::vector<bool>& flags_;
  const StringSet& term_tokens_;
};

}  // namespace

double normalized_levenshtein(std::string_view a, std::string_view b) {
  std::u32string x = unicode::to_code_points(a), y = unicode::to_code_points(b);
  // Without this test two empty strings would divide by zero. One empty side gives 0.
  if (x.empty() && y.empty()) return 1.0;
  // A single row serves as both previous and current row; diag saves the upper-left value before
  // it is overwritten. "kitten" and "sitting" differ by 3 over 7 characters, which gives about
  // 0.57.
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  double longer = static_cast<double>(std::max(x.size(), y.size()));
  return 1.0 - static_cast<double>(row[y.size()]) / longer;
}

std::string reconcile_medical(std::string_view baseline, std::string_view guided,
                              const std::vector<std::string>& terms) {
  if (baseline == guided || unicode::unicode_trim(baseline).empty()) return std::string(baseline);
  TextWords b = segment(baseline);
  TextWords g = segment(guided);
  const std::size_t nb = b.spans.size(), ng = g.spans.size();
  if (nb == 0 || ng == 0 || nb > kMaxWords || ng > kMaxWords) return std::string(baseline);

  StringSet candidates;
  for (const auto& term : terms) {
    std::vector<std::string> parts;
    for (auto w : scan::words(term))
      parts.push_back(unicode::unicode_lowercase(std::string_view(term).substr(w.begin, w.end - w.begin)));
    // Joined with single spaces, the same form in which guided phrases are built below, so that
    // lookups match.
    if (!parts.empty()) candidates.insert(join(parts, 0, parts.size(), " "));
  }

  // Marks each guided word that lies inside a listed term of up to 8 words. Overlapping terms
  // simply mark more words.
  std::vector<bool> flags(ng, false);
  for (std::size_t s = 0; s < ng; ++s) {
    std::string phrase;
    for (std::size_t len = 1; len <= kMaxPhraseWords && s + len <= ng; ++len) {
      if (len > 1) phrase += ' ';
      phrase += g.lower[s + len - 1];
      if (candidates.contains(phrase)) std::fill(flags.begin() + s, flags.begin() + s + len, true);
    }
  }

  // Catalogue tokens are shared; only the tokens of this call's terms are gathered here.
  StringSet term_tokens;
  for (const auto& phrase : candidates) add_term_tokens(phrase, term_tokens);

  // Words as small ids, so the table compares integers rather than strings.
  std::unordered_map<std::string_view, int> ids;
  auto intern = [&](const TextWords& t) {
    std::vector<int> out;
    out.reserve(t.lower.size());
    // The keys are views into b.lower and g.lower, which must stay unchanged while ids is in use.
    // A word already present keeps its first id.
    for (const auto& w : t.lower) out.push_back(ids.emplace(w, static_cast<int>(ids.size())).first->second);
    return out;
  };
  const std::vector<int> bid = intern(b), gid = intern(g);

  // Word edit distances from the end: d[i][j] aligns baseline words i.. with guided words j..
  const std::size_t width = ng + 1;
  std::vector<std::uint16_t> d((nb + 1) * width);
  auto D = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return d[i * width + j]; };
  // When one side is used up, each word left on the other costs one step.
  for (std::size_t i = 0; i <= nb; ++i) D(i, ng) = static_cast<std::uint16_t>(nb - i);
  for (std::size_t j = 0; j <= ng; ++j) D(nb, j) = static_cast<std::uint16_t>(ng - j);
  // Filled from the end, so the walk below can run forwards and read the remaining cost at each
  // position.
  for (std::size_t i = nb; i-- > 0;) {
    for (std::size_t j = ng; j-- > 0;) {
      if (bid[i] == gid[j]) {
        D(i, j) = D(i + 1, j + 1);
      } else {
        D(i, j) = static_cast<std::uint16_t>(1 + std::min({D(i + 1, j), D(i, j + 1), D(i + 1, j + 1)}));
      }
    }
  }

  std::vector<std::pair<std::size_t, std::size_t>> anchors;
  for (std::size_t i = 0, j = 0; i < nb && j < ng;) {
    if (bid[i] == gid[j]) {
      anchors.emplace_back(i++, j++);
    } else if (D(i, j) == D(i + 1, j + 1) + 1) {
      ++i, ++j;
    } else if (D(i, j) == D(i + 1, j) + 1) {
      ++i;
    } else {
      ++j;
    }
  }
  // A closing anchor just past both texts, so the words after the last match form a gap as well.
  anchors.emplace_back(nb, ng);

  Reconciler reconciler(b, g, candidates, flags, term_tokens);
  std::vector<Edit> edits;
  std::size_t p = 0, q = 0;
  for (auto [a, c] : anchors) {
    std::size_t m = a - p, k = c - q;
    // A gap needs words on both sides; guided words with no baseline counterpart are never
    // inserted.
    if (m >= 1 && m <= kMaxGapBaseline && k >= 1 && k <= kMaxGapGuided) {
      for (const auto& r : reconciler.gap(p, m, q, k)) {
        auto g_from = g.spans[r.g_begin].begin;
        auto g_to = g.spans[r.g_end - 1].end;
        // Takes the guided text as written, with its own case and inner punctuation, not the
        // lower-cased words.
        edits.push_back({b.spans[r.b_begin].begin, b.spans[r.b_end - 1].end, guided.substr(g_from, g_to - g_from)});
      }
    }
    p = a + 1;
    q = c + 1;
  }

  std::string out(baseline);
  // Edits were gathered from left to right without overlap, so applying them backwards keeps the
  // earlier byte offsets valid even when lengths change.
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) out.replace(it->begin, it->end - it->begin, it->text);
  return out;
}

}  // namespace corvale::audio_toolkit::text
