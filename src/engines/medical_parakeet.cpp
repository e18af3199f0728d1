/*
 * Turns a window of audio samples into text, with an optional second decode that leans towards
 * chosen medical terms. The networks give one frame matrix, and the greedy pass walks it into a
 * token list, a text and restart points. For a final window, the baseline text decides which terms
 * are worth searching for. Those terms become a character automaton, and a beam search replays the
 * same frames from each restart point, adding automaton rewards to model log probabilities. Both
 * decodes share one step function and one token table, and the greedy pass must come first because
 * the search takes its segment bounds, decoder states and token prefixes from it.
 */
#include "engines/medical_parakeet.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "audio_toolkit/text/reconcile.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::medical_parakeet {
namespace {

namespace uni = unicode;
using parakeet_model::ParakeetModel;

auto logger() { return log::get("corvale::engines::medical_parakeet"); }

// Lengths here are UTF-8 bytes after spaces are removed, not characters, so a term with accented
// letters reaches the minimum with fewer letters.
constexpr std::size_t kMinTermBytes = 6;
constexpr std::size_t kMaxWindowWords = 4;
constexpr std::size_t kMinWindowBytes = 4;
constexpr double kSimilarity = 0.65;
constexpr float kPrefixCredit = 1.5f;
// Caps the credit for an unfinished term at 12 * 1.5 = 18.0, equal to kTermBonus. Completing a
// term swaps the credit for the bonus, so with this cap the last character never lowers the score.
// Change the three values together.
constexpr std::size_t kMaxCreditedChars = 12;
constexpr float kTermBonus = 18.0f;
// Measured in raw logit units below the best token of a step, the blank included.
constexpr float kCandidateWindow = 8.0f;
constexpr std::size_t kCandidatesPerHypothesis = 4;
constexpr std::size_t kHypothesesKept = 4;

// Used both to normalise terms and to walk token pieces through the lexicon. The two must split
// text at the same characters, or decoded pieces would not follow the paths built from the terms.
bool is_word_char(char32_t c) { return uni::is_alphabetic(c) || uni::is_number(c); }

// A key under which larger floats sort later and equal bit patterns compare equal: the total
// order of IEEE floats (negative NaN first, positive NaN last).
std::int32_t total_order_key(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  // For a negative float the shift gives all ones, then 0x7fffffff, so every bit but the sign
  // flips and larger magnitudes sort lower. For example, -0.0 becomes -1 and +0.0 stays 0, which
  // puts -0.0 just below +0.0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// The index of the largest value; among equal values the highest index.
std::size_t argmax_last(std::span<const float> v) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    // The >= lets a later equal value win, so between two equally likely durations the longer one
    // is taken. An empty span would answer 0, so callers must pass at least one value.
    if (total_order_key(v[i]) >= total_order_key(v[best])) best = i;
  }
  return best;
}

std::string join(const std::vector<std::string>& words, std::size_t b, std::size_t e, std::string_view sep) {
  std::string out;
  for (std::size_t i = b; i < e; ++i) {
    if (i > b) out += sep;
    out += words[i];
  }
  return out;
}

// Pruning after each insertion keeps a frame's list sorted, free of equal token lists and bounded,
// however many paths arrive at that frame.
void insert_pruned(std::vector<Hypothesis>& list, Hypothesis h) {
  list.push_back(std::move(h));
  prune(list);
}

}  // namespace

// ---------------------------------------------------------------- text forms and term selection

std::string normalized(std::string_view text) {
  // Lower-cases first, then blanks out the other characters, then splits and rejoins to collapse
  // the gaps. "Co-Amoxiclav, 500mg" becomes "co amoxiclav 500mg".
  const std::string lower = uni::unicode_lowercase(text);
  std::string spaced;
  spaced.reserve(lower.size());
  for (std::size_t pos = 0; pos < lower.size();) {
    const std::size_t start = pos;
    const char32_t c = uni::next_code_point(lower, pos);
    if (is_word_char(c)) {
      spaced.append(lower, start, pos - start);
    } else {
      spaced.push_back(' ');
    }
  }
  std::string out;
  for (auto piece : uni::unicode_split(spaced)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::vector<std::string> select_terms(const std::vector<std::string>& terms, std::string_view baseline) {
  const std::string normal = normalized(baseline);
  std::vector<std::string> words;
  for (auto w : uni::unicode_split(normal)) words.emplace_back(w);
  // The windows that may select anything, joined without spaces; the same for every term.
  std::vector<std::string> windows;
  const auto& known = audio_toolkit::medical_vocabulary::known_terms();
  for (std::size_t s = 0; s < words.size(); ++s) {
    // Each start takes windows of one to four words, cut short at the end of the text. Five words
    // give 4 + 4 + 3 + 2 + 1 = 14 windows.
    for (std::size_t e = s + 1; e <= std::min(words.size(), s + kMaxWindowWords); ++e) {
      // A window that already spells a known term is not a mishearing, so it may not pull in a
      // similar term. The lookup uses the spaced form, while the comparison below uses the joined
      // one.
      if (known.contains(join(words, s, e, " "))) continue;
      std::string joined = join(words, s, e, "");
      if (joined.size() >= kMinWindowBytes) windows.push_back(std::move(joined));
    }
  }
  std::vector<std::string> selected;
  for (const auto& term : terms) {
    std::string compact = normalized(term);
    // Removing spaces on both sides lets a term match when the baseline split it into several
    // words or ran its words together.
    std::erase(compact, ' ');
    if (compact.size() < kMinTermBytes) continue;
    const bool near_miss = std::ranges::any_of(windows, [&](const std::string& joined) {
      // An exact match is no near miss, but the test rules out only this window. Another window
      // holding the same word plus a neighbour can still select the term.
      return joined != compact && audio_toolkit::text::normalized_levenshtein(joined, compact) >= kSimilarity;
    });
    if (near_miss) selected.push_back(term);
  }
  return selected;
}

// ---------------------------------------------------------------- lexicon

Lexicon::Lexicon(const std::vector<std::string>& terms) {
  // The root must exist before any term is inserted. Nodes refer to each other by index because
  // this vector grows during the build, which would invalidate pointers.
  nodes.emplace_back();
  for (const auto& term : terms) {
    std::size_t at = 0;
    // The leading space ties each term to the start of a word, so the root has at most one child,
    // the space. Terms sharing a beginning share nodes: "metformin" and "metoprolol" part after "
    // met".
    for (char32_t c : uni::to_code_points(" " + normalized(term))) {
      auto it = nodes[at].children.find(c);
      if (it == nodes[at].children.end()) {
        LexiconNode child;
        child.depth = nodes[at].depth + 1;
        nodes.push_back(std::move(child));
        it = nodes[at].children.emplace(c, nodes.size() - 1).first;
      }
      at = it->second;
    }
    nodes[at].terminal = true;
  }
  // Fail links are set breadth first, since a node's link is found through the links of shallower
  // nodes. Nodes directly under the root keep the default link to the root.
  std::deque<std::size_t> queue;
  for (const auto& [c, child] : nodes[0].children) queue.push_back(child);
  while (!queue.empty()) {
    const std::size_t n = queue.front();
    queue.pop_front();
    for (const auto& [c, x] : nodes[n].children) {
      std::size_t f = nodes[n].fail;
      while (f != 0 && !nodes[f].children.contains(c)) f = nodes[f].fail;
      auto it = nodes[f].children.find(c);
      // The link leads to the longest proper suffix that also begins some term. With the terms
      // "folic acid" and "acarbose", the node for " folic ac" links to the one for " ac".
      nodes[x].fail = it != nodes[f].children.end() ? it->second : 0;
      queue.push_back(x);
    }
  }
}

// Starting on the space node treats the first character of a segment as the start of a word, even
// when its piece has no leading space.
std::size_t Lexicon::start() const {
  auto it = nodes[0].children.find(U' ');
  return it != nodes[0].children.end() ? it->second : 0;
}

std::pair<std::size_t, float> Lexicon::advance(std::size_t u, std::string_view piece) const {
  auto potential = [&](std::size_t v) {
    if (nodes[v].terminal) return 0.0f;
    // The leading space earns nothing, hence depth less one. A terminal node has no credit because
    // its bonus has already been paid.
    const std::size_t matched = nodes[v].depth > 0 ? nodes[v].depth - 1 : 0;
    return kPrefixCredit * static_cast<float>(std::min(matched, kMaxCreditedChars));
  };
  float bonus = 0.f;
  std::size_t v = u;
  for (char32_t ch : uni::to_code_points(uni::unicode_lowercase(piece))) {
    // Punctuation counts as a word break, as it does in the normal form of the terms.
    if (!is_word_char(ch)) ch = U' ';
    while (v != 0 && !nodes[v].children.contains(ch)) v = nodes[v].fail;
    auto it = nodes[v].children.find(ch);
    v = it != nodes[v].children.end() ? it->second : 0;
    if (nodes[v].terminal) bonus += kTermBonus;
  }
  // Adding the credit of the new node and removing that of the old one makes partial credit cancel
  // over a path. From the start node, "met" gains 3 * 1.5 = 4.5, and falling back to the root
  // later takes 4.5 away. A ten-letter term holds 13.5 after nine letters, and its last letter
  // adds 18.0 - 13.5 = 4.5, for 18.0 in total.
  return {v, bonus + potential(v) - potential(u)};
}

void prune(std::vector<Hypothesis>& hyps) {
  std::ranges::stable_sort(hyps, [](const Hypothesis& a, const Hypothesis& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  std::vector<Hypothesis> kept;
  for (auto& h : hyps) {
    if (kept.size() == kHypothesesKept) break;
    // The same tokens can be reached with different blanks and durations. As the list is already
    // sorted, the copy kept is the best scoring one, and the others do not take up beam places.
    if (std::ranges::any_of(kept, [&](const Hypothesis& k) { return k.tokens == h.tokens; })) continue;
    kept.push_back(std::move(h));
  }
  hyps = std::move(kept);
}

// ---------------------------------------------------------------- loading

Result<std::pair<std::vector<std::string>, std::optional<std::int32_t>>> read_token_table(std::string_view text) {
  std::vector<std::pair<std::size_t, std::string>> entries;
  std::optional<std::int32_t> blank;
  std::size_t largest = 0;
  // The <= handles a last line without a newline. After a trailing newline it gives one empty
  // line, which is skipped for having no space.
  for (std::size_t begin = 0; begin <= text.size();) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = uni::unicode_trim_end(text.substr(begin, end - begin));
    begin = end + 1;
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    auto id = parakeet_model::parse_token_id(line.substr(space + 1));
    if (!id) return std::unexpected(id.error());
    std::string piece(line.substr(0, space));
    if (piece == "<blk>") blank = static_cast<std::int32_t>(*id);
    // U+2581 takes three bytes in UTF-8, hence the 3. The space that replaces it marks a word
    // start for the checkpoint test and the lexicon, and gives the output its word gaps.
    for (std::size_t at = 0; (at = piece.find("\u2581", at)) != std::string::npos;) piece.replace(at, 3, " ");
    largest = std::max(largest, *id);
    entries.emplace_back(*id, std::move(piece));
  }
  if (entries.empty()) return fail("Empty Parakeet vocabulary");
  // Ids index the table directly. Ids 0, 1 and 4 give five entries with 2 and 3 left empty, and
  // when an id occurs twice the later line wins.
  std::vector<std::string> table(largest + 1);
  for (auto& [id, piece] : entries) table[id] = std::move(piece);
  return std::pair{std::move(table), blank};
}

// The blank id must be a valid index into the table, because the guided pass reads the blank's
// logit by it without a check.
MedicalParakeet::MedicalParakeet(std::vector<std::string> vocab, std::int32_t blank_id, DecodeStep step)
    : vocab_(std::move(vocab)), blank_id_(blank_id), step_(std::move(step)) {}

MedicalParakeet::~MedicalParakeet() = default;

void MedicalParakeet::set_interrupted(bool interrupted) {
  if (model_) model_->set_interrupted(interrupted);
}

Result<std::unique_ptr<MedicalParakeet>> MedicalParakeet::load(const std::filesystem::path& model_dir,
                                                               const thread_policy::ThreadPolicy& policy) {
  auto text = parakeet_model::read_vocab_text(model_dir / "vocab.txt");
  if (!text) return std::unexpected(text.error());
  auto table = read_token_table(*text);
  if (!table) return std::unexpected(table.error());
  auto model = ParakeetModel::open(model_dir, policy);
  if (!model) {
    logger()->warn("Failed to open Parakeet model in {}: {}", model_dir.string(), model.error().debug());
    return std::unexpected(model.error().to_error());
  }
  if (!table->second) return fail("Missing blank token");
  // The step captures the raw pointer because ownership moves into the engine below. The move does
  // not relocate the model, and the engine holds both, so the pointer stays valid as long as the
  // step.
  ParakeetModel* layer = model->get();
  auto engine =
      std::make_unique<MedicalParakeet>(std::move(table->first), *table->second,
                                        [layer](std::span<const float> frame, std::span<const std::int32_t> tokens,
                                                const DecoderState& state) -> Result<DecodeOutput> {
                                          auto out = layer->decode_step(tokens, frame, state);
                                          if (!out) {
                                            logger()->debug("Parakeet decoder step failed: {}", out.error().debug());
                                            return std::unexpected(out.error().to_error());
                                          }
                                          return std::move(*out);
                                        });
  engine->model_ = std::move(*model);
  return engine;
}

// ---------------------------------------------------------------- transcription

Result<std::string> MedicalParakeet::transcribe(std::vector<float> samples,
                                                const audio_toolkit::medical_vocabulary::MedicalVocabulary& vocabulary,
                                                bool final) {
  if (!model_) return fail("Parakeet model not loaded");
  auto model_error = [](const parakeet_model::ParakeetError& e) {
    logger()->debug("Parakeet model call failed: {}", e.debug());
    return std::unexpected(e.to_error());
  };
  // Read before the samples are moved into the tensor, since both the shape and the length input
  // need it.
  const auto n = static_cast<std::int64_t>(samples.size());
  auto features = model_->preprocess(onnx::Tensor::f32({1, n}, std::move(samples)), onnx::Tensor::i64({1}, {n}));
  if (!features) return model_error(features.error());
  auto encoded = model_->encode(features->first, features->second);
  if (!encoded) return model_error(encoded.error());

  const auto& shape = encoded->first.shape;  // [batch, time, dimension]
  Frames frames;
  if (!shape.empty() && shape[0] > 0) {
    frames.count = static_cast<std::size_t>(shape[1]);
    frames.width = static_cast<std::size_t>(shape[2]);
    const auto& all = *encoded->first.floats();
    // Copies only the first batch entry. An empty batch leaves zero frames, which is accepted only
    // with an encoded length of 0.
    frames.values.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(frames.count * frames.width));
  }
  if (encoded->second.empty()) return fail("Missing encoded length");
  // The unsigned cast turns a negative length into a huge one, so the single comparison below
  // rejects it too.
  const auto length = static_cast<std::uint64_t>(encoded->second.front());
  if (length > frames.count) return fail("Invalid encoder length");

  auto initial = model_->create_decoder_state();
  if (!initial) return model_error(initial.error());
  auto baseline = greedy_decode(frames, static_cast<std::size_t>(length), *initial);
  if (!baseline) return std::unexpected(baseline.error());
  return finish(frames, static_cast<std::size_t>(length), *baseline, vocabulary.selected_terms, final);
}

// Cannot fail: each early exit and any error of the guided pass answers the baseline text. The
// cheap tests come first, so the second decode runs only when some term was selected.
std::string MedicalParakeet::finish(const Frames& frames, std::size_t encoded_length, const Baseline& baseline,
                                    const std::vector<std::string>& terms, bool final) const {
  if (!final || terms.empty()) return baseline.text;
  const auto selected = select_terms(terms, baseline.text);
  if (selected.empty()) return baseline.text;
  const Lexicon lexicon(selected);
  auto guided_text = guided(frames, encoded_length, lexicon, baseline);
  if (!guided_text) {
    logger()->warn("Medical decoding unavailable; retaining baseline: {}", guided_text.error().message);
    return baseline.text;
  }
  return audio_toolkit::text::reconcile_medical(baseline.text, *guided_text, selected);
}

// The answered span views the storage of the output passed in, so that output must outlive it.
Result<std::span<const float>> MedicalParakeet::logits(const DecodeOutput& out) const {
  const auto* values = out.joint.floats();
  // Our tensors are row-major by construction; one whose values do not fill its shape is not.
  if (!values || out.joint.element_count() != static_cast<std::int64_t>(values->size()))
    return fail("Noncontiguous decoder output");
  // One flat vector holds the token logits first and the duration logits after them, which is how
  // both decodes slice it.
  if (values->size() != vocab_.size() + kDurationHead) return fail("Unsupported Parakeet TDT duration head");
  if (!std::ranges::all_of(*values, [](float v) { return std::isfinite(v); })) return fail("Nonfinite Parakeet logits");
  return std::span<const float>(*values);
}

Result<Baseline> MedicalParakeet::greedy_decode(const Frames& frames, std::size_t encoded_length,
                                                const DecoderState& initial) const {
  Baseline b;
  DecoderState state = initial;
  // This first checkpoint lets the guided pass cover the window from frame 0 and means the spacing
  // test below has an entry to measure from.
  b.checkpoints.push_back({initial, 0, 0});
  const std::size_t v = vocab_.size();
  std::size_t t = 0, emitted_here = 0;
  std::optional<std::size_t> last_emitted_frame;
  while (t < encoded_length) {
    auto out = step_(frames.row(t), b.tokens, state);
    if (!out) return std::unexpected(out.error());
    auto checked = logits(*out);
    if (!checked) return std::unexpected(checked.error());
    const std::size_t duration = argmax_last(checked->subspan(v, kDurationHead));
    const std::size_t token = argmax_last(checked->first(v));
    std::size_t skip = 0;
    if (static_cast<std::int64_t>(token) == blank_id_) {
      // The index in the duration head is the number of frames to skip, 0 to 4. A blank changes
      // neither tokens nor state, so a skip of 0 would repeat the same step forever.
      skip = std::max<std::size_t>(duration, 1);
    } else {
      const std::string& piece = vocab_[token];
      // The token must also be the first emitted at this frame. The guided segment before a
      // checkpoint stops short of its frame, so tokens emitted earlier at that frame would belong
      // to neither segment.
      if (t - b.checkpoints.back().frame >= kCheckpointSpacing && last_emitted_frame != t && !piece.empty() &&
          piece.front() == ' ')
        b.checkpoints.push_back({state, t, b.tokens.size()});
      b.tokens.push_back(static_cast<std::int32_t>(token));
      state = std::move(out->state);
      ++emitted_here;
      last_emitted_frame = t;
      skip = duration;
      // A duration of 0 keeps the decoder on the same frame for another token. The tenth token in
      // a row there forces a move of at least one frame, which bounds the loop.
      if (emitted_here >= kMaxSymbolsPerFrame) skip = std::max<std::size_t>(duration, 1);
    }
    if (skip > 0) emitted_here = 0;
    t += skip;
  }
  b.text = text(b.tokens);
  return b;
}

// Word gaps come from the spaces inside the pieces, so plain concatenation is enough. Ids outside
// the table are skipped.
std::string MedicalParakeet::text(std::span<const std::int32_t> tokens) const {
  std::string out;
  for (std::int32_t id : tokens) {
    if (id >= 0 && static_cast<std::size_t>(id) < vocab_.size()) out += vocab_[static_cast<std::size_t>(id)];
  }
  return std::string(uni::unicode_trim(out));
}

// Searches each stretch between checkpoints on its own and joins the winners. A segment starts
// from the baseline's tokens and state, not from the previous segment's winner, so a changed word
// does not affect later segments.
Result<std::string> MedicalParakeet::guided(const Frames& frames, std::size_t encoded_length, const Lexicon& lexicon,
                                            const Baseline& baseline) const {
  const std::size_t v = vocab_.size();
  const std::size_t s0 = lexicon.start();
  std::vector<std::int32_t> output;
  for (std::size_t ci = 0; ci < baseline.checkpoints.size(); ++ci) {
    const Checkpoint& c = baseline.checkpoints[ci];
    const std::size_t end = ci + 1 < baseline.checkpoints.size() ? baseline.checkpoints[ci + 1].frame : encoded_length;
    const std::size_t prefix = std::min(c.token_count, baseline.tokens.size());
    // Indexed by absolute frame: each list holds the hypotheses due to be decoded at that frame,
    // and the one at end collects the finished ones.
    std::vector<std::vector<Hypothesis>> lists(end + 1);
    if (c.frame > end) return fail("Medical decoder returned no hypothesis");
    lists[c.frame].push_back(
        {std::vector<std::int32_t>(baseline.tokens.begin(), baseline.tokens.begin() + prefix), c.state, s0, 0.f});

    for (std::size_t j = c.frame; j < end; ++j) {
      // Paths leaving frame j go to a later list, so this one can be emptied for good.
      std::vector<Hypothesis> hyps = std::move(lists[j]);
      lists[j].clear();
      prune(hyps);
      // Each round adds one more token at the same frame, under the same limit as the greedy pass.
      for (std::size_t r = 1; r <= kMaxSymbolsPerFrame; ++r) {
        std::vector<Hypothesis> next;
        for (auto& h : hyps) {
          auto out = step_(frames.row(j), h.tokens, h.state);
          if (!out) return std::unexpected(out.error());
          auto checked = logits(*out);
          if (!checked) return std::unexpected(checked.error());
          const auto tok = checked->first(v);
          const auto dur = checked->subspan(v, kDurationHead);
          const std::size_t d = argmax_last(dur);
          float dur_sum = 0.f;
          for (float x : dur) dur_sum += std::exp(x - dur[d]);
          // The log probability of the chosen duration is -q. Subtracting the largest logit first
          // keeps exp from overflowing, and as that entry contributes 1, the sum lies between 1
          // and 5.
          const float q = std::log(dur_sum);
          const float m = tok[argmax_last(tok)];
          float tok_sum = 0.f;
          for (float x : tok) tok_sum += std::exp(x - m);
          const float lse = m + std::log(tok_sum);
          if (!std::isfinite(lse)) return fail("Nonfinite decoder scores");

          std::vector<TokenCandidate> candidates;
          for (std::size_t i = 0; i < v; ++i) {
            // The window applies to the model's logits before any lexicon reward. With a best
            // logit of 12.0, a token below 4.0 is dropped even if it would continue a term.
            if (static_cast<std::int64_t>(i) == blank_id_ || tok[i] < m - kCandidateWindow) continue;
            const auto [node, delta] = lexicon.advance(h.node, vocab_[i]);
            // Sums the lexicon change, the token's log probability and the duration's log
            // probability.
            candidates.push_back({i, node, (delta + (tok[i] - lse)) + (-q)});
          }
          std::ranges::stable_sort(candidates, [](const TokenCandidate& a, const TokenCandidate& b) {
            return total_order_key(a.score) > total_order_key(b.score);
          });
          if (candidates.size() > kCandidatesPerHypothesis) candidates.resize(kCandidatesPerHypothesis);

          const bool advancing = d > 0 || r == kMaxSymbolsPerFrame;
          // In the last round a duration of 0 counts as 1, so at j = 20 the target is 21. Jumps
          // beyond the segment are cut to end, where the finished paths are compared.
          const std::size_t target = std::min(j + (r == kMaxSymbolsPerFrame ? std::max<std::size_t>(d, 1) : d), end);
          // The blank keeps the state it was given; the tokens take the step's new one.
          const float blank_score = h.score + ((tok[static_cast<std::size_t>(blank_id_)] - lse) - q);
          // The extensions copy the hypothesis's tokens, so they must be built before the blank
          // path below moves them away.
          std::vector<Hypothesis> extended;
          for (const auto& cand : candidates) {
            Hypothesis x{h.tokens, out->state, cand.node, h.score + cand.score};
            x.tokens.push_back(static_cast<std::int32_t>(cand.token));
            extended.push_back(std::move(x));
          }
          // A blank adds no characters, so the lexicon node stays. It moves on by at least one
          // frame, as in the greedy pass.
          insert_pruned(lists[std::min(j + std::max<std::size_t>(d, 1), end)],
                        {std::move(h.tokens), std::move(h.state), h.node, blank_score});
          for (auto& x : extended) {
            if (advancing) {
              insert_pruned(lists[target], std::move(x));
            } else {
              next.push_back(std::move(x));
            }
          }
        }
        prune(next);
        // Empty once every path has moved to a later frame, and at once for a frame that no path
        // reached.
        if (next.empty()) break;
        hyps = std::move(next);
      }
    }
    prune(lists[end]);
    if (lists[end].empty()) return fail("Medical decoder returned no hypothesis");
    const auto& best = lists[end].front().tokens;
    // Skips the prefix, which was only context for the decoder; the earlier segments have already
    // added their own version of those words.
    output.insert(output.end(), best.begin() + static_cast<std::ptrdiff_t>(std::min(prefix, best.size())), best.end());
  }
  return text(output);
}

}  // namespace corvale::medical_parakeet
