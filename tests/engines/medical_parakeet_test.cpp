// The Parakeet TDT decode and the medical-lexicon pass on a scripted decoder step: each encoder
// frame is one value (its index), and the script answers that frame's logits.
#include "engines/medical_parakeet.h"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace corvale::medical_parakeet {
namespace {

using parakeet_model::DecodeOutput;
using parakeet_model::DecoderState;

// Placed in scripted logits to check that the decoder refuses values it cannot compare.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Logits of one step: the given token logits (others 0) and a duration head whose `duration`
// entry is 5 (others 0).
std::vector<float> row(std::size_t v, std::map<int, float> tokens, std::size_t duration = 1) {
  // One flat row holds the token logits first and the duration head after them. With a vocabulary
  // of 4 it has 9 values: indexes 0 to 3 are tokens and 4 to 8 are durations 0 to 4.
  std::vector<float> r(v + kDurationHead, 0.f);
  for (auto [id, value] : tokens) r[static_cast<std::size_t>(id)] = value;
  // The default duration of 1 moves one frame on. The argument must stay below kDurationHead or
  // the write leaves the vector.
  r[v + duration] = 5.f;
  return r;
}

// The first tensor carries a step counter that the scripted decoder raises; the second stays zero.
DecoderState state_of(float value) {
  return {onnx::Tensor::f32({1, 1, 1}, {value}), onnx::Tensor::f32({1, 1, 1}, {0.f})};
}
float state_value(const DecoderState& s) { return s.state1.floats()->front(); }

// Each frame is one value wide, so the decoder step can turn the value it receives back into the
// frame's index.
Frames frames_upto(std::size_t n) {
  Frames f{n, 1, {}};
  for (std::size_t j = 0; j < n; ++j) f.values.push_back(static_cast<float>(j));
  return f;
}

// A decoder whose logits the test scripts per frame (and per call at that frame). Each step's new
// state is the old one plus one, so a state tells how many tokens were kept.
struct Script {
  std::vector<std::string> vocab;
  std::int32_t blank = 0;
  // The second argument counts earlier calls at the same frame from 0, which lets a script answer
  // a repeated visit differently.
  std::function<std::vector<float>(std::size_t frame, std::size_t call_at_frame, std::span<const std::int32_t> tokens)>
      logits;
  // Replaceable so that a test can hand back a tensor whose shape does not fit its values.
  std::function<onnx::Tensor(std::vector<float>)> shape = [](std::vector<float> v) {
    // Read before the move below, which would leave the vector empty.
    const auto n = static_cast<std::int64_t>(v.size());
    return onnx::Tensor::f32({1, 1, n}, std::move(v));
  };
  // Compared with the number of successful calls so far: 0 fails the first call. A failing call is
  // not counted, so the calls after it fail too.
  std::optional<int> fail_at_call;
  int calls = 0;
  std::map<std::size_t, std::size_t> calls_at;

  // The step captures this script by address, so the script must outlive the engine and stay where
  // it is once the engine exists.
  MedicalParakeet engine() {
    return MedicalParakeet(vocab, blank,
                           [this](std::span<const float> frame, std::span<const std::int32_t> tokens,
                                  const DecoderState& state) -> Result<DecodeOutput> {
                             if (fail_at_call && calls == *fail_at_call) return fail("ORT error");
                             ++calls;
                             const auto j = static_cast<std::size_t>(frame[0]);
                             auto out = shape(logits(j, calls_at[j]++, tokens));
                             // The new state is returned for a blank as well. Whether it is kept
                             // is up to the decode, and the checkpoint test relies on that.
                             return DecodeOutput{std::move(out), state_of(state_value(state) + 1)};
                           });
  }
};

// " a", "b", " c", blank.
Script abc(std::function<std::vector<float>(std::size_t, std::size_t, std::span<const std::int32_t>)> logits) {
  // Two of the pieces start with a space, which marks a word start, and "b" continues a word. That
  // is enough to test both the joined text and the checkpoint rule.
  Script s;
  s.vocab = {" a", "b", " c", "<blk>"};
  s.blank = 3;
  s.logits = std::move(logits);
  return s;
}
constexpr int A = 0, B = 1, C = 2, BLK = 3;

TEST(ParakeetGreedy, FollowsTheTableOfTokensAndDurations) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> frames;  // logits per frame, the same at every call
    // The encoded length, not the number of frames supplied, bounds the decode: the last row
    // offers a frame but gives length 0.
    std::size_t length;
    std::vector<std::int32_t> tokens;
    std::string text;
  };
  // In the expected texts the leading space of the first piece is gone: " a", "b", " c" becomes
  // "ab c". The row of ten tokens has a duration of 0 throughout its first frame, so it is the
  // limit of ten per frame that moves the decode on.
  const std::vector<Case> cases{
      {"one token a frame", {row(4, {{A, 9}}), row(4, {{B, 9}}), row(4, {{C, 9}})}, 3, {A, B, C}, "ab c"},
      {"equal tokens: the highest id", {row(4, {{A, 9}, {C, 9}})}, 1, {C}, "c"},
      {"equal durations: the longest",
       [] {
         // With durations 1, 2 and 3 tied at 5, the longest takes the decode from frame 0 to frame
         // 3, so the two frames offering "b" are not visited.
         auto first = row(4, {{A, 9}});
         first[4 + 2] = first[4 + 3] = 5.f;  // durations 1 (5), 2 (5), 3 (5): 3 wins
         return std::vector<std::vector<float>>{first, row(4, {{B, 9}}), row(4, {{B, 9}}), row(4, {{C, 9}})};
       }(),
       4,
       {A, C},
       "a c"},
      {"blanks only, duration 0 still moves on", {row(4, {{BLK, 9}}, 0), row(4, {{BLK, 9}}, 0)}, 2, {}, ""},
      {"a blank skips its duration", {row(4, {{BLK, 9}}, 2), row(4, {{A, 9}}), row(4, {{C, 9}})}, 3, {C}, "c"},
      {"ten tokens at one frame, then on",
       {row(4, {{A, 9}}, 0), row(4, {{C, 9}})},
       2,
       {A, A, A, A, A, A, A, A, A, A, C},
       "a a a a a a a a a a c"},
      {"encoded length 0", {row(4, {{A, 9}})}, 0, {}, ""},
  };
  for (const auto& c : cases) {
    auto script = abc([&](std::size_t j, std::size_t, auto) { return c.frames[j]; });
    auto engine = script.engine();
    auto b = engine.greedy_decode(frames_upto(c.frames.size()), c.length, state_of(0));
    ASSERT_TRUE(b) << c.name << ": " << b.error().message;
    EXPECT_EQ(b->tokens, c.tokens) << c.name;
    EXPECT_EQ(b->text, c.text) << c.name;
    // The starting checkpoint exists even when nothing is decoded.
    ASSERT_EQ(b->checkpoints.size(), 1u) << c.name;
    EXPECT_EQ(b->checkpoints[0].frame, 0u);
    if (c.length == 0) {
      // An empty input must not reach the decoder at all.
      EXPECT_EQ(script.calls, 0) << c.name;
    }
  }
}

TEST(ParakeetGreedy, CheckpointsOnlyAtWordStartsFarEnoughApart) {
  // 100 " a"; 165 "b" (no word start); 171 "b" then " c" (second token of a frame); 172 " a" (the
  // first checkpoint); 300 " c" (too close); 340 " a" (the second).
  auto script = abc([](std::size_t j, std::size_t call, auto) {
    switch (j) {
      case 100: return row(4, {{A, 9}});
      case 165: return row(4, {{B, 9}});
      // Duration 0 keeps the decode on this frame for a second call, which yields " c". That piece
      // starts a word but is not the frame's first token, so no checkpoint is made.
      case 171: return call == 0 ? row(4, {{B, 9}}, 0) : row(4, {{C, 9}});
      case 172: return row(4, {{A, 9}});
      case 300: return row(4, {{C, 9}});
      case 340: return row(4, {{A, 9}});
      default: return row(4, {{BLK, 9}});
    }
  });
  auto engine = script.engine();
  auto b = engine.greedy_decode(frames_upto(400), 400, state_of(0));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->text, "abb c a c a");
  ASSERT_EQ(b->checkpoints.size(), 3u);
  std::vector<std::pair<std::size_t, std::size_t>> at;
  for (const auto& c : b->checkpoints) {
    at.emplace_back(c.frame, c.token_count);
    // Each step raises the state by one, yet the hundreds of blank frames do not show in it, so
    // states from blank steps are dropped. At frame 172 four tokens precede the checkpoint, and
    // the state is 4.
    EXPECT_EQ(state_value(c.state), static_cast<float>(c.token_count));  // the state before the token
  }
  // Frame 340 lies 168 after 172 and qualifies, while 300 lies 128 after it and does not. Frame
  // 100 is likewise too near the start.
  EXPECT_EQ(at, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {172, 4}, {340, 6}}));
}

TEST(ParakeetGreedy, RefusesMalformedJointOutput) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    bool mis_shaped = false;
    std::string error;
  };
  // A vocabulary of 4 needs 9 values, so 8 and 10 leave a duration head of 4 or 6 entries.
  const std::vector<Case> cases{
      {"V + 4 values", std::vector<float>(8, 0.f), false, "Unsupported Parakeet TDT duration head"},
      {"V + 6 values", std::vector<float>(10, 0.f), false, "Unsupported Parakeet TDT duration head"},
      {"a NaN",
       [] {
         auto r = row(4, {{A, 9}});
         // The NaN sits on a token that would lose to the 9 at index 0. The row is refused all the
         // same, so the whole of it is checked, not just the winner.
         r[2] = kNaN;
         return r;
       }(),
       false, "Nonfinite Parakeet logits"},
      {"an infinite duration",
       [] {
         auto r = row(4, {{A, 9}});
         // Index 6 is duration 2. Negative infinity could not win the maximum, but it still makes
         // the row invalid.
         r[6] = -kInf;
         return r;
       }(),
       false, "Nonfinite Parakeet logits"},
      {"values that do not fill their shape", row(4, {{A, 9}}), true, "Noncontiguous decoder output"},
  };
  for (const auto& c : cases) {
    auto script = abc([&](auto, auto, auto) { return c.logits; });
    // The shape claims 18 values while the row has 9.
    if (c.mis_shaped) script.shape = [](std::vector<float> v) { return onnx::Tensor::f32({2, 9}, std::move(v)); };
    auto engine = script.engine();
    auto b = engine.greedy_decode(frames_upto(1), 1, state_of(0));
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().message, c.error) << c.name;
  }
  auto failing = abc([](auto, auto, auto) { return row(4, {{A, 9}}); });
  // An error from the decoder step passes through with its message unchanged.
  failing.fail_at_call = 0;
  auto engine = failing.engine();
  EXPECT_EQ(engine.greedy_decode(frames_upto(1), 1, state_of(0)).error().message, "ORT error");
}

TEST(ParakeetTokenTable, ReadsEachLineAtItsLastSpace) {
  using Table = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    Table table;
    // Empty when no "<blk>" line was read; when there are several, the id of the last one.
    std::optional<std::int32_t> blank;
    std::string error;
  };
  const std::vector<Case> cases{
      {"gaps stay empty", "\u2581the 0\nb 3\n<blk> 4\n", {" the", "", "", "b", "<blk>"}, 4, ""},
      {"CR LF, trailing blanks, a plus, no-space lines", "a 0\r\nnospace\n\nb +1  \t\n", {"a", "b"}, std::nullopt, ""},
      {"a space inside the piece", "a b 1\n", {"", "a b"}, std::nullopt, ""},
      {"later lines win", "a 0\nb 0\n<blk> 1\n<blk> 2\n", {"b", "<blk>", "<blk>"}, 2, ""},
      {"abc x", "a 0\nabc x\n", {}, std::nullopt, "invalid digit found in string"},
      {"a negative id", "a -1\n", {}, std::nullopt, "invalid digit found in string"},
      {"a lone plus", "a +\n", {}, std::nullopt, "invalid digit found in string"},
      {"an id past 1,048,575", "a 1048576\n", {}, std::nullopt, "number too large to fit in target type"},
      {"no entry", "nospace\n\n", {}, std::nullopt, "Empty Parakeet vocabulary"},
  };
  for (const auto& c : cases) {
    auto r = read_token_table(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
      // Refused rows have no table to compare.
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->first, c.table) << c.name;
    EXPECT_EQ(r->second, c.blank) << c.name;
  }
  // The largest accepted id still sizes the table, here to 1,048,576 entries.
  EXPECT_EQ(read_token_table("a 1048575\n")->first.size(), 1048576u);
}

TEST(MedicalTerms, NormalFormAndSelection) {
  // Punctuation becomes a space instead of vanishing, so the apostrophe leaves "s" as a word of
  // its own and the final mark is trimmed away.
  EXPECT_EQ(normalized("Non-Hodgkin's lymphoma!"), "non hodgkin s lymphoma");
  // Lower-casing goes beyond ASCII here, and the no-break and em spaces collapse like ordinary
  // ones.
  EXPECT_EQ(normalized("  ÉCHO\u00a0 Cardio\u2003"), "écho cardio");
  EXPECT_EQ(normalized("?!"), "");

  struct Case {
    std::vector<std::string> terms;
    std::string baseline;
    std::vector<std::string> selected;
  };
  // A term is chosen when the baseline holds something close to it but not the term itself.
  // "hipotension" differs from "hypotension" in one letter of 11. In the last row two terms have
  // such a near miss and "hypotension" has none. The chosen terms keep their given spelling and
  // order.
  const std::vector<Case> cases{
      {{"hypotension"}, "patient has hipotension", {"hypotension"}},
      {{"hypotension"}, "hypo tension", {}},     // the two-word window spells it exactly; 4/11 and 7/11
      {{"hypotension"}, "Hypotension.", {}},     // already right, and a known term
      {{"MRI", "COPD"}, "an mri and copd", {}},  // too short, whatever the baseline
      {{"hypotension"}, "", {}},
      {{"Atrial Fibrillation", "hypotension", "tachycardia"},
       "atrial fibrilation and tachicardia",
       {"Atrial Fibrillation", "tachycardia"}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_terms(c.terms, c.baseline), c.selected) << c.baseline;
}

TEST(MedicalLexicon, CreditsPrefixesAndRewardsWholeTerms) {
  const Lexicon lex({"Atrial fibrillation"});
  // The node returned for one piece is the input for the next, so a term can be matched across
  // pieces cut at arbitrary points.
  std::size_t node = lex.start();
  std::vector<float> deltas;
  for (const char* piece : {" atri", "al", " fib", "rillation"}) {
    auto [next, delta] = lex.advance(node, piece);
    deltas.push_back(delta);
    node = next;
  }
  // Each value is the change in credit from the node before. Together they come to 18 for the
  // whole term.
  EXPECT_EQ(deltas, (std::vector<float>{6.f, 3.f, 6.f, 3.f}));
  EXPECT_TRUE(lex.nodes[node].terminal);

  // Leaving a half-spelled term gives its credit back; the failure links keep what still matches.
  const Lexicon two({"hypotension", "potassium"});
  auto [hypo, d1] = two.advance(two.start(), " hypo");
  EXPECT_EQ(d1, 6.f);
  // No term continues with this letter, so the match falls back to the root and the 6 earned by "
  // hypo" is taken back in full.
  auto [root, d2] = two.advance(hypo, "x");
  EXPECT_EQ(root, 0u);
  EXPECT_EQ(d2, -6.f);
  // A space after " hypo" starts the other term afresh.
  auto [p, d4] = two.advance(hypo, " po");
  // The three matched characters are the space, "p" and "o", the beginning of "potassium". They
  // earn 3 while the 6 for " hypo" is returned, for a net of -3.
  EXPECT_EQ(two.nodes[p].depth, 3u);
  EXPECT_EQ(d4, 3.f - 6.f);
  // Upper case and punctuation in pieces: lower-cased, and a non-letter is a space.
  auto [h, d5] = two.advance(0, "-HYPO");
  // The hyphen counts as the leading space, so it and four letters make a depth of 5.
  EXPECT_EQ(two.nodes[h].depth, 5u);
  EXPECT_EQ(d5, 6.f);
}

TEST(MedicalLexicon, PruneKeepsTheBestFourDistinctInOrder) {
  // State and frame are the same for each hypothesis, so just the tokens and the score can tell
  // them apart.
  auto hyp = [](std::vector<std::int32_t> tokens, float score) { return Hypothesis{tokens, state_of(0), 0, score}; };
  std::vector<Hypothesis> hyps{hyp({1}, 1.f),   hyp({2}, 3.f), hyp({3}, 3.f), hyp({2}, 5.f),
                               hyp({4}, -kInf), hyp({5}, 2.f), hyp({6}, 0.f), hyp({7}, 3.f)};
  // Token 2 appears with scores 3 and 5 and is kept once, with 5. Tokens 3 and 7 tie at 3 and stay
  // in input order. Scores 1, 0 and negative infinity fall outside the best four.
  prune(hyps);
  std::vector<std::pair<std::int32_t, float>> kept;
  for (const auto& h : hyps) kept.emplace_back(h.tokens[0], h.score);
  EXPECT_EQ(kept, (std::vector<std::pair<std::int32_t, float>>{{2, 5.f}, {3, 3.f}, {7, 3.f}, {5, 2.f}}));
}

// " the", " hi", " hy", "po", "tension", blank. A frame that offers " hi" (5) over " hy" (4) and
// then "po", "tension": the greedy decode spells "hipotension".
Script near_miss(std::size_t at) {
  // " hy" trails " hi" by a single logit, a gap small enough for the lexicon's credit to overturn.
  // Without a lexicon the higher logit wins.
  Script s;
  s.vocab = {" the", " hi", " hy", "po", "tension", "<blk>"};
  s.blank = 5;
  // The position is captured by value because the lambda outlives this function's parameter.
  s.logits = [at](std::size_t j, std::size_t, auto) {
    if (j == 0) return row(6, {{0, 9}});
    if (j == at) return row(6, {{1, 5}, {2, 4}});
    if (j == at + 1) return row(6, {{3, 9}});
    if (j == at + 2) return row(6, {{4, 9}});
    return row(6, {{5, 9}});
  };
  return s;
}

TEST(MedicalGuidedPass, RecoversANearMissInEachSegment) {
  // The second position is far enough from the start for the word beginning there to get a
  // checkpoint of its own.
  for (std::size_t at : {1u, 200u}) {  // one segment; a second segment starting at a checkpoint
    auto script = near_miss(at);
    auto engine = script.engine();
    const auto frames = frames_upto(at + 4);
    auto b = engine.greedy_decode(frames, frames.count, state_of(0));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->text, "the hipotension");
    EXPECT_EQ(b->checkpoints.size(), at >= 160 ? 2u : 1u);
    // The terms are picked against the greedy text, as finish does, so the direct call to guided
    // and the call to finish must agree.
    const Lexicon lexicon(select_terms({"hypotension"}, b->text));
    auto guided = engine.guided(frames, frames.count, lexicon, *b);
    ASSERT_TRUE(guided) << guided.error().message;
    EXPECT_EQ(*guided, "the hypotension");
    EXPECT_EQ(engine.finish(frames, frames.count, *b, {"hypotension"}, true), "the hypotension");
  }
}

TEST(MedicalGuidedPass, BaselineUnlessAFinalWindowHasANearMiss) {
  auto script = near_miss(1);
  auto engine = script.engine();
  const auto frames = frames_upto(5);
  auto b = engine.greedy_decode(frames, frames.count, state_of(0));
  ASSERT_TRUE(b);
  // Taken after the greedy decode, so an unchanged count shows that the guided pass did not run.
  const int greedy_calls = script.calls;
  testing::LogCapture log("corvale::engines::medical_parakeet", spdlog::level::debug);
  // The three calls each lack one condition: the window is not final, there are no terms, or the
  // term has no near miss in the baseline.
  EXPECT_EQ(engine.finish(frames, frames.count, *b, {"hypotension"}, false), "the hipotension");
  EXPECT_EQ(engine.finish(frames, frames.count, *b, {}, true), "the hipotension");
  EXPECT_EQ(engine.finish(frames, frames.count, *b, {"tachycardia"}, true), "the hipotension");
  EXPECT_EQ(script.calls, greedy_calls);  // none of these ran the pass

  // A decoder failure in the middle of the pass keeps the baseline and says so once.
  script.fail_at_call = script.calls + 3;
  EXPECT_EQ(engine.finish(frames, frames.count, *b, {"hypotension"}, true), "the hipotension");
  // The capture has been open since before the three skipped passes, so the single entry also
  // shows that those logged no warning.
  EXPECT_EQ(log.at(spdlog::level::warn),
            std::vector<std::string>{"Medical decoding unavailable; retaining baseline: ORT error"});
}

}  // namespace
}  // namespace corvale::medical_parakeet
