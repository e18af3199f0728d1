// The Parakeet model layer on the fixture networks of parakeet_fixture.py: the file choice, the
// vocabulary reading, the tensor names, shapes and types of every network run.
#include "engines/parakeet_model.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvale::parakeet_model {
namespace {

namespace fs = std::filesystem;
// Holds the standard networks and vocabulary; replacements for single files are in its "variants"
// subfolder.
const fs::path kFixture = fs::path(CORVALE_FIXTURES_DIR) / "parakeet";
// The log target the captures listen to.
constexpr const char* kTarget = "corvale::engines::parakeet_model";

// A copy of the fixture folder; `replace` puts variants in place of its files.
fs::path model_dir(const testing::TempDir& tmp, const std::vector<std::pair<std::string, std::string>>& replace = {}) {
  // Works on a copy, so tests can add, damage or remove files without touching the shared fixture.
  const fs::path dir = tmp.path() / "model";
  fs::create_directories(dir);
  for (const auto& f : {"nemo128.onnx", "encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt"})
    fs::copy_file(kFixture / f, dir / f, fs::copy_options::overwrite_existing);
  // Runs after the standard copy, so the variant wins; the target already exists, which is why
  // overwriting must be allowed.
  for (const auto& [to, from] : replace)
    fs::copy_file(kFixture / "variants" / from, dir / to, fs::copy_options::overwrite_existing);
  return dir;
}

// Matches whole lines, not parts of them, so an expected line must be spelled out completely.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::ranges::find(lines, line) != lines.end();
}

TEST(ParakeetModel, OpensTheNetworksAndSaysWhichFiles) {
  testing::TempDir tmp;
  const auto dir = model_dir(tmp);
  // Has to exist before open(), which logs while it loads. Debug level is needed for the line
  // logged when the model is dropped.
  testing::LogCapture log(kTarget, spdlog::level::debug);
  {
    // The inner block ends the model's life, so its drop line is in the log before the check after
    // the block.
    auto model = ParakeetModel::open(dir);
    ASSERT_TRUE(model) << model.error().debug();
    // Ids run from 0 to 10, with the blank last.
    EXPECT_EQ((*model)->vocab_size(), 11u);
    EXPECT_EQ((*model)->blank_id(), 10);
    EXPECT_EQ((*model)->vocabulary()[1], " the");
    const auto info = log.at(spdlog::level::info);
    // The folder has no int8 files yet, so encoder and decoder both report the fallback, while
    // nemo128 is loaded without looking for one.
    for (const char* line : {"Quantized model not found, loading regular model from encoder-model.onnx...",
                             "Quantized model not found, loading regular model from decoder_joint-model.onnx...",
                             "Loading model from nemo128.onnx...",
                             "Model 'decoder_joint-model.onnx' input: name=targets, type=Tensor { ty: Int32, "
                             "dimensions: [1, 1] }",
                             "Model 'decoder_joint-model.onnx' input: name=input_states_1, type=Tensor { ty: "
                             "Float32, dimensions: [2, -1, 4] }",
                             "Loaded vocabulary with 11 tokens, blank_idx=10"})
      EXPECT_TRUE(has(info, line)) << line;
  }
  EXPECT_TRUE(has(log.at(spdlog::level::debug), "Dropping ParakeetModel with 11 vocab tokens"));

  // The quantised file wins where it exists (here one without the second state), never for nemo128.
  fs::copy_file(kFixture / "variants/decoder-no-state2.onnx", dir / "decoder_joint-model.int8.onnx");
  fs::copy_file(kFixture / "variants/decoder-no-state2.onnx", dir / "nemo128.int8.onnx");
  // Without this, lines from the first open would still be there to match.
  log.clear();
  auto model = ParakeetModel::open(dir);
  ASSERT_TRUE(model) << model.error().debug();
  EXPECT_TRUE(has(log.at(spdlog::level::info), "Loading quantized model from decoder_joint-model.int8.onnx..."));
  // The int8 variant lacks this input and the regular decoder has it, so the error proves which
  // file was really loaded, beyond what the log says.
  EXPECT_EQ((*model)->create_decoder_state().error().message(), "Model input not found: input_states_2");
}

// The starting state is made of zeros in the shape the decoder declares: [2, -1, 4] becomes [2, 1,
// 4], with the open batch dimension set to 1.
TEST(ParakeetModel, DecoderStateFromTheDeclaredShapes) {
  struct Case {
    const char* variant;
    std::string error;
  };
  // An empty variant stands for the unchanged fixture, and an empty error for success.
  const std::vector<Case> cases{
      {"", ""},
      {"decoder-no-state2.onnx", "Model input not found: input_states_2"},
      {"decoder-dynamic-state.onnx", "Failed to get tensor shape for input: input_states_1"},
      {"decoder-rank2-state.onnx", "Failed to get tensor shape for input: input_states_1"},
      // Both inputs are looked up before either shape is read.
      {"decoder-rank2-no-state2.onnx", "Model input not found: input_states_2"},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    std::vector<std::pair<std::string, std::string>> replace;
    // The first character of an empty string is the terminator, so that case replaces nothing.
    if (*c.variant) replace.emplace_back("decoder_joint-model.onnx", c.variant);
    auto model = ParakeetModel::open(model_dir(tmp, replace));
    // Opening succeeds with each variant; unsuitable state inputs are noticed only when a state is
    // asked for.
    ASSERT_TRUE(model) << c.variant << ": " << model.error().debug();
    auto state = (*model)->create_decoder_state();
    if (c.error.empty()) {
      ASSERT_TRUE(state) << state.error().debug();
      EXPECT_EQ(state->state1.shape, (std::vector<std::int64_t>{2, 1, 4}));
      // 2 * 1 * 4 gives eight values.
      EXPECT_EQ(*state->state2.floats(), std::vector<float>(8, 0.f));
    } else {
      ASSERT_FALSE(state) << c.variant;
      EXPECT_EQ(state.error().message(), c.error) << c.variant;
    }
  }
  // A network that answers a state of two dimensions is refused at the step.
  testing::TempDir tmp;
  auto model = ParakeetModel::open(model_dir(tmp, {{"decoder_joint-model.onnx", "decoder-rank2-state.onnx"}}));
  ASSERT_TRUE(model);
  // Built by hand because create_decoder_state() refuses this network. The first state has two
  // dimensions, as the variant expects, so the run gets as far as the network's answer.
  const DecoderState flat{onnx::Tensor::f32({2, 4}, std::vector<float>(8, 0.f)),
                          onnx::Tensor::f32({2, 1, 4}, std::vector<float>(8, 0.f))};
  auto step = (*model)->decode_step({}, std::vector<float>{1, -1}, flat);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), "Array had the wrong shape");
}

// Follows one window through the whole chain, each result feeding the next call: samples to
// features, features to encoded frames, then two decoder steps that hand the state on.
TEST(ParakeetModel, RunsEachNetworkWithItsTensorNames) {
  testing::TempDir tmp;
  auto model = ParakeetModel::open(model_dir(tmp));
  ASSERT_TRUE(model) << model.error().debug();
  auto& m = **model;

  // One batch entry of three samples, with its length in a tensor of its own.
  auto features = m.preprocess(onnx::Tensor::f32({1, 3}, {1, 2, 3}), onnx::Tensor::i64({1}, {3}));
  ASSERT_TRUE(features) << features.error().debug();
  EXPECT_EQ(features->first.shape, (std::vector<std::int64_t>{1, 2, 3}));
  auto encoded = m.encode(features->first, features->second);
  ASSERT_TRUE(encoded) << encoded.error().debug();
  EXPECT_EQ(encoded->first.shape, (std::vector<std::int64_t>{1, 3, 2}));  // [batch, time, dimension]
  // Each sample x becomes the frame (x, -x). With time before dimension, a frame's values lie side
  // by side and can be passed to decode_step() as one span.
  EXPECT_EQ(*encoded->first.floats(), (std::vector<float>{1, -1, 2, -2, 3, -3}));
  // One length for each batch entry.
  EXPECT_EQ(encoded->second, (std::vector<std::int64_t>{3}));

  auto state = m.create_decoder_state();
  ASSERT_TRUE(state);
  // The frame that a sample of 4 would give.
  const std::vector<float> frame{4, -4};
  // No token yet: the blank (10) is the previous token, which the fixture adds to state 2.
  auto first = m.decode_step({}, frame, *state);
  ASSERT_TRUE(first) << first.error().debug();
  // The joint output has 16 values although the vocabulary has 11 entries, so its width must not
  // be taken for the vocabulary size.
  EXPECT_EQ(first->joint.shape, (std::vector<std::int64_t>{1, 1, 16}));
  const auto& logits = *first->joint.floats();
  // The position in the output is the token id: 4 scores 5 and 5 scores 4, so " hi" narrowly wins.
  EXPECT_EQ(logits[4], 5.f);  // " hi"
  EXPECT_EQ(logits[5], 4.f);  // " hy"
  EXPECT_EQ(*first->state.state1.floats(), std::vector<float>(8, 1.f));
  // 0 from the fresh state plus the blank's 10.
  EXPECT_EQ(*first->state.state2.floats(), std::vector<float>(8, 10.f));
  // Only the last token counts as the previous one: 10 + 3 = 13, where the first would have given
  // 11.
  const std::vector<std::int32_t> tokens{1, 3};
  auto second = m.decode_step(tokens, frame, first->state);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->state.state2.floats(), std::vector<float>(8, 13.f));
  EXPECT_EQ(*first->state.state1.floats(), std::vector<float>(8, 1.f));  // the input is left alone
}

TEST(ParakeetModel, VocabularyOfTheModelLayer) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
    std::int32_t blank;
  };
  // Ids 0 and 3 make a table of four, with empty strings in the gap. "+2" is read as 2, while
  // 1048576 is skipped although it is a number, which keeps the table small. In "<blk> 2 7" the
  // second field is the id and 7 is ignored; the double space in "a  5" leaves that field empty,
  // so the line is dropped. With two blanks both stay in the table, and blank_id is 1.
  const std::vector<Case> cases{
      {"gaps and word starts", "\u2581a 0\n<blk> 3\n", {" a", "", "", "<blk>"}, 3},
      {"unparsable ids are skipped", "abc x\n<blk> 1\nb +2\nhuge 1048576\n", {"", "<blk>", "b"}, 1},
      {"split at every space", "<blk> 2 7\r\na  5\n", {"", "", "<blk>"}, 2},
      {"the later blank wins", "<blk> 0\n<blk> 1\n", {"<blk>", "<blk>"}, 1},
  };
  for (const auto& c : cases) {
    auto v = parse_model_vocabulary(c.text);
    ASSERT_TRUE(v) << c.name << ": " << v.error().debug();
    EXPECT_EQ(v->tokens, c.tokens) << c.name;
    EXPECT_EQ(v->blank_id, c.blank) << c.name;
  }
  // A vocabulary without a blank is an error, with no default id. The reason appears only in the
  // debug form.
  auto missing = parse_model_vocabulary("a 0\nb 1\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "I/O error");
  EXPECT_EQ(missing.error().debug(), "Io(Missing <blk> token in vocabulary)");
}

// For Ort, Io and Shape the message is a fixed phrase and the detail is kept for debug(). The
// other three kinds name the tensor in both, and debug() puts it in quotes.
TEST(ParakeetModel, ErrorMessagesAndDebugForms) {
  using K = ParakeetError::Kind;
  struct Case {
    ParakeetError error;
    std::string message;
    std::string debug;
  };
  const std::vector<Case> cases{
      {{K::Ort, "Failed to load ONNX model x"}, "ORT error", "Ort(Failed to load ONNX model x)"},
      {{K::Io, "Failed to read v"}, "I/O error", "Io(Failed to read v)"},
      {{K::Shape, "decoder state of shape [1]"}, "Array had the wrong shape", "Shape(decoder state of shape [1])"},
      {{K::InputNotFound, "targets"}, "Model input not found: targets", "InputNotFound(\"targets\")"},
      {{K::OutputNotFound, "outputs"}, "Model output not found: outputs", "OutputNotFound(\"outputs\")"},
      {{K::TensorShape, "input_states_1"},
       "Failed to get tensor shape for input: input_states_1",
       "TensorShape(\"input_states_1\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  testing::TempDir tmp;
  const auto dir = model_dir(tmp);
  // Stays alive across both failed opens below, so the last loop covers the two of them.
  testing::LogCapture log(kTarget, spdlog::level::debug);
  // vocab.txt must read as UTF-8 text: its pieces become transcripts.
  std::ofstream(dir / "vocab.txt", std::ios::binary | std::ios::app) << "\xff\xfe 11\n";
  // The added line has a proper id, 11, so its bytes are the only thing wrong with it.
  auto bad_text = ParakeetModel::open(dir);
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().message(), "I/O error");
  EXPECT_NE(bad_text.error().debug().find("is not valid UTF-8 text"), std::string::npos) << bad_text.error().debug();

  // vocab.txt is still damaged at this point, yet the error is about the encoder: the networks are
  // opened before the vocabulary is read.
  fs::remove(dir / "encoder-model.onnx");
  auto model = ParakeetModel::open(dir);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().message(), "ORT error");
  // The short message does not say which file failed, so the debug form has to.
  EXPECT_NE(model.error().debug().find("encoder-model.onnx"), std::string::npos) << model.error().debug();
  // A model that never opened is not dropped.
  for (const auto& line : log.at(spdlog::level::debug))
    EXPECT_EQ(line.find("Dropping ParakeetModel"), std::string::npos) << line;
}

}  // namespace
}  // namespace corvale::parakeet_model
