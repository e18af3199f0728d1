#pragma once
// The local Parakeet TDT recogniser: one window of 16 kHz mono audio becomes text through
//   1. a greedy token-and-duration decode over the encoder frames (the baseline), which saves
//      decoder checkpoints at word starts at least 160 frames apart;
//   2. for final windows only, when the selected medical vocabulary has near misses of baseline
//      words, a beam search from those checkpoints whose scores reward spelling those terms (the
//      guided pass, over a character automaton of the terms, the Lexicon);
//   3. text::reconcile_medical of the baseline and the guided text.
// A guided pass that fails logs "Medical decoding unavailable; retaining baseline: {}" once and
// the baseline is the result.
//
//   auto engine = MedicalParakeet::load(model_dir);
//   auto text = engine->transcribe(std::move(samples), vocabulary, /*final=*/true);
//
// Owned by the transcription manager's engine slot; transcribe runs on the inference worker with
// that slot held, never on two threads at once. Nothing here starts a thread or takes a lock;
// every decoder state, checkpoint, lexicon and hypothesis lives for one call.
//
// Load errors: the read error of vocab.txt; an id that is not an unsigned decimal of at most
// 1,048,575 ("invalid digit found in string", "cannot parse integer from empty string", "number
// too large to fit in target type"); "Empty Parakeet vocabulary"; the model layer's messages
// (engines/parakeet_model.h), its debug form logged; "Missing blank token".
// Transcription errors: the model layer's messages, "Missing encoded length", "Invalid encoder
// length", "Noncontiguous decoder output", "Unsupported Parakeet TDT duration head", "Nonfinite
// Parakeet logits". The guided pass adds "Nonfinite decoder scores" and "Medical decoder returned
// no hypothesis", which never leave transcribe.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_toolkit/medical_vocabulary.h"
#include "engines/parakeet_model.h"
#include "util/result.h"

namespace corvale::medical_parakeet {

using parakeet_model::DecodeOutput;
using parakeet_model::DecoderState;

inline constexpr std::size_t kDurationHead = 5;
inline constexpr std::size_t kMaxSymbolsPerFrame = 10;
inline constexpr std::size_t kCheckpointSpacing = 160;

// The encoder output of one window: `count` frames of `width` values, row-major.
struct Frames {
  std::size_t count = 0;
  std::size_t width = 0;
  std::vector<float> values;
  std::span<const float> row(std::size_t j) const { return {values.data() + j * width, width}; }
};

struct Checkpoint {
  DecoderState state;  // before the token that starts the word
  std::size_t frame = 0;
  std::size_t token_count = 0;
};

struct Baseline {
  std::string text;
  std::vector<std::int32_t> tokens;
  std::vector<Checkpoint> checkpoints;  // increasing frame; the first is {initial state, 0, 0}
};

struct LexiconNode {
  std::map<char32_t, std::size_t> children;
  std::size_t depth = 0;
  std::size_t fail = 0;
  bool terminal = false;
};

// An Aho-Corasick automaton over " " + the normal form of each term.
struct Lexicon {
  std::vector<LexiconNode> nodes;  // node 0 is the root

  explicit Lexicon(const std::vector<std::string>& terms);
  // Follows the lower-cased characters of a token piece from node u (an index of this lexicon);
  // answers the node reached and the score delta: 18.0 for each terminal node entered, plus the
  // change of prefix credit (1.5 a matched character after the space, at most 18.0).
  std::pair<std::size_t, float> advance(std::size_t u, std::string_view piece) const;
  // The root's child for a space, or the root.
  std::size_t start() const;
};

struct Hypothesis {
  std::vector<std::int32_t> tokens;  // from the start of the window
  DecoderState state;
  std::size_t node = 0;
  float score = 0.f;
};

struct TokenCandidate {
  std::size_t token = 0;
  std::size_t node = 0;
  float score = 0.f;
};

// Lower-cased, every character neither alphabetic nor numeric a space, single-spaced, trimmed.
std::string normalized(std::string_view text);
// The terms that look like a near miss of one to four consecutive baseline words, unchanged and
// in their order.
std::vector<std::string> select_terms(const std::vector<std::string>& terms, std::string_view baseline);
// Best first (stable, by the total order of floats), equal token lists once, at most 4.
void prune(std::vector<Hypothesis>& hyps);

// The decoder-joint step the decode runs on: (frame, tokens so far, state) -> logits, next state.
using DecodeStep = std::function<Result<DecodeOutput>(std::span<const float> frame,
                                                      std::span<const std::int32_t> tokens, const DecoderState& state)>;

class MedicalParakeet {
 public:
  static Result<std::unique_ptr<MedicalParakeet>> load(const std::filesystem::path& model_dir,
                                                       const thread_policy::ThreadPolicy& policy = thread_policy::ThreadPolicy::bounded());
  // A recogniser without networks over a given token table and step, for the decode alone.
  MedicalParakeet(std::vector<std::string> vocab, std::int32_t blank_id, DecodeStep step);
  ~MedicalParakeet();
  MedicalParakeet(const MedicalParakeet&) = delete;
  MedicalParakeet& operator=(const MedicalParakeet&) = delete;

  // While set, the networks' runs fail at once (see ParakeetModel::set_interrupted). Any thread.
  void set_interrupted(bool interrupted);
  // Needs the networks: a recogniser made from a step alone answers "Parakeet model not loaded".
  Result<std::string> transcribe(std::vector<float> samples,
                                 const audio_toolkit::medical_vocabulary::MedicalVocabulary& vocabulary, bool final);
  // The baseline text, or the guided stage on it (steps 4 to 8 of a transcription).
  std::string finish(const Frames& frames, std::size_t encoded_length, const Baseline& baseline,
                     const std::vector<std::string>& terms, bool final) const;

  Result<Baseline> greedy_decode(const Frames& frames, std::size_t encoded_length, const DecoderState& initial) const;
  Result<std::string> guided(const Frames& frames, std::size_t encoded_length, const Lexicon& lexicon,
                             const Baseline& baseline) const;
  std::string text(std::span<const std::int32_t> tokens) const;

  const std::vector<std::string>& vocab() const { return vocab_; }
  std::int32_t blank_id() const { return blank_id_; }

 private:
  // The token and duration logits of one step, checked.
  Result<std::span<const float>> logits(const DecodeOutput& out) const;

  std::unique_ptr<parakeet_model::ParakeetModel> model_;
  std::vector<std::string> vocab_;
  std::int32_t blank_id_ = 0;
  DecodeStep step_;
};

// The first reading of vocab.txt: each line split at its last space, a line without a space
// skipped, an id that does not parse failing the read. Answers the table and the blank id if any.
Result<std::pair<std::vector<std::string>, std::optional<std::int32_t>>> read_token_table(std::string_view text);

}  // namespace corvale::medical_parakeet
