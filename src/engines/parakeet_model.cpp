/*
 * Loads three ONNX sessions and a vocabulary from one folder and runs the sessions as separate
 * steps. Waveforms go through preprocess to become features, encode turns those into frames laid
 * out time first, and decode_step takes one frame with the tokens so far. The decoder's memory
 * stays outside the model: create_decoder_state gives the zero state to start from, and a step
 * returns a new state without changing the one it was given. Sessions are run through one helper
 * that checks output names, and the results are checked for type before their values are used.
 */
#include "engines/parakeet_model.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::parakeet_model {
namespace {

auto logger() { return log::get("corvale::engines::parakeet_model"); }

// The block character that marks the start of a word in SentencePiece vocabularies. It takes three
// bytes in UTF-8, so it has to be searched for as a string, not as a single char.
constexpr std::string_view kWordStart = "\u2581";

ParakeetError err(ParakeetError::Kind kind, std::string detail) { return {kind, std::move(detail)}; }
// The unexpected value converts to a ParakeetResult of whatever type the calling function returns.
std::unexpected<ParakeetError> fail_with(ParakeetError::Kind kind, std::string detail) {
  return std::unexpected(err(kind, std::move(detail)));
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// Comparing the two iterators relies on output_names() referring to the same container in both
// calls.
bool has_output(const onnx::Session& s, const std::string& name) {
  return std::ranges::find(s.output_names(), name) != s.output_names().end();
}

// Runs a session after checking that every requested output exists, so a missing one is named
// instead of surfacing as a runtime failure.
ParakeetResult<onnx::NamedTensors> run(onnx::Session& s, const onnx::NamedTensors& inputs,
                                       const std::vector<std::string>& outputs) {
  for (const auto& name : outputs) {
    if (!has_output(s, name)) return fail_with(ParakeetError::Kind::OutputNotFound, name);
  }
  auto out = s.run(inputs, outputs);
  if (!out) return fail_with(ParakeetError::Kind::Ort, out.error().message);
  return std::move(*out);
}

// Outputs of a run come back in the order asked; these take one by type.
ParakeetResult<onnx::Tensor> take_floats(onnx::NamedTensors& out, size_t i) {
  // The index is not checked against the size, so callers may only take what they asked run for.
  // The tensor is moved out, which makes each index good for a single take.
  if (!out[i].second.floats())
    return fail_with(ParakeetError::Kind::Ort, fmt::format("output {} is not a float tensor", out[i].first));
  return std::move(out[i].second);
}
ParakeetResult<onnx::Tensor> take_int64s(onnx::NamedTensors& out, size_t i) {
  if (!out[i].second.int64s())
    return fail_with(ParakeetError::Kind::Ort, fmt::format("output {} is not an int64 tensor", out[i].first));
  return std::move(out[i].second);
}

void replace_word_starts(std::string& piece) {
  // The search resumes at the space just written, which cannot match again, so the loop ends. A
  // piece may hold several markers, and each of them becomes one space.
  for (size_t at = 0; (at = piece.find(kWordStart, at)) != std::string::npos;)
    piece.replace(at, kWordStart.size(), " ");
}

}  // namespace

// The short text: for Ort, Io and Shape the detail is left out and is found only in debug().
std::string ParakeetError::message() const {
  switch (kind) {
    case Kind::Ort: return "ORT error";
    case Kind::Io: return "I/O error";
    case Kind::Shape: return "Array had the wrong shape";
    case Kind::InputNotFound: return fmt::format("Model input not found: {}", detail);
    case Kind::OutputNotFound: return fmt::format("Model output not found: {}", detail);
    case Kind::TensorShape: return fmt::format("Failed to get tensor shape for input: {}", detail);
  }
  // Reached only if kind holds a value that no case names.
  return "ORT error";
}

// Unlike message(), this keeps the detail for each kind; the three kinds whose detail is a tensor
// name put it in quotes.
std::string ParakeetError::debug() const {
  switch (kind) {
    case Kind::Ort: return fmt::format("Ort({})", detail);
    case Kind::Io: return fmt::format("Io({})", detail);
    case Kind::Shape: return fmt::format("Shape({})", detail);
    case Kind::InputNotFound: return fmt::format("InputNotFound(\"{}\")", detail);
    case Kind::OutputNotFound: return fmt::format("OutputNotFound(\"{}\")", detail);
    case Kind::TensorShape: return fmt::format("TensorShape(\"{}\")", detail);
  }
  return detail;
}

Result<std::string> read_vocab_text(const std::filesystem::path& file) {
  auto text = util::read_file(file);
  if (!text) return text;
  // Pieces end up in transcripts, which must stay well-formed text.
  if (!unicode::is_valid_utf8(*text)) return fail("{} is not valid UTF-8 text", file.string());
  return text;
}

// Accepts decimal digits with at most one leading plus: "+12" and "012" both give 12, while "-1",
// "+" and "1a" fail.
Result<std::size_t> parse_token_id(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, not once at the end, so that a long run of digits stops here
    // before it can wrap round. The limit also bounds the table that parse_model_vocabulary sizes
    // by the largest id.
    if (value > kMaxTokenId) return fail("number too large to fit in target type");
  }
  return static_cast<std::size_t>(value);
}

// Reads one "token id" pair per line and builds a table indexed by id. Lines without a space or
// with an unreadable id are skipped, not treated as errors; only a missing blank token fails the
// whole text.
ParakeetResult<Vocabulary> parse_model_vocabulary(std::string_view text) {
  std::vector<std::pair<std::size_t, std::string>> entries;
  std::optional<std::int32_t> blank;
  std::size_t largest = 0;
  bool any = false;
  // With <= a text that ends in a newline gives one last empty line, which is skipped for having
  // no space. After the last line begin is size + 1, which ends the loop.
  for (size_t begin = 0; begin <= text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = unicode::unicode_trim_end(text.substr(begin, end - begin));
    begin = end + 1;
    const size_t first_space = line.find(' ');
    if (first_space == std::string_view::npos) continue;
    std::string_view token = line.substr(0, first_space);
    std::string_view rest = line.substr(first_space + 1);
    // The id ends at the next space, so "a 5 x" gives 5 and the rest is ignored. Two spaces
    // between token and id leave an empty id, and the line is skipped.
    std::string_view id_text = rest.substr(0, rest.find(' '));
    auto id = parse_token_id(id_text);
    if (!id) continue;
    // Should the blank be listed more than once, the last line counts.
    if (token == "<blk>") blank = static_cast<std::int32_t>(*id);
    largest = std::max(largest, *id);
    any = true;
    std::string piece(token);
    replace_word_starts(piece);
    entries.emplace_back(*id, std::move(piece));
  }
  Vocabulary v;
  // The largest id sets the size, not the number of lines: ids 0 and 3 alone give four slots, with
  // 1 and 2 left as empty strings.
  v.tokens.resize(any ? largest + 1 : 0);
  // Entries are applied in file order, so of two lines with the same id the later one stays.
  for (auto& [id, piece] : entries) v.tokens[id] = std::move(piece);
  // decode_step has no token to start from without the blank, so a vocabulary lacking it is
  // refused here.
  if (!blank) return fail_with(ParakeetError::Kind::Io, "Missing <blk> token in vocabulary");
  v.blank_id = *blank;
  return v;
}

// Picks the file for a network and opens it with the policy's threading options. The int8 file is
// preferred where the caller allows it.
ParakeetResult<std::unique_ptr<onnx::Session>> ParakeetModel::init_session(const std::filesystem::path& dir,
                                                                           std::string_view name,
                                                                           bool quantized_allowed, int threads,
                                                                           const thread_policy::ThreadPolicy& policy) {
  std::string file;
  if (quantized_allowed) {
    file = fmt::format("{}.int8.onnx", name);
    std::error_code ec;
    // With the error_code overload a failed lookup does not throw; it counts as not found and
    // leads to the regular file.
    if (std::filesystem::exists(dir / file, ec)) {
      logger()->info("Loading quantized model from {}...", file);
    } else {
      file = fmt::format("{}.onnx", name);
      logger()->info("Quantized model not found, loading regular model from {}...", file);
    }
  } else {
    file = fmt::format("{}.onnx", name);
    logger()->info("Loading model from {}...", file);
  }
  onnx::SessionOptions options;
  options.optimization = onnx::OptimizationLevel::All;
  options.parallel_execution = policy.parallel_execution;
  options.allow_spinning = policy.spinning;
  // Zero or a negative count leaves the default of SessionOptions in place.
  if (threads > 0) options.intra_op_threads = threads;
  // With sequential execution the inter-operator pool has nothing to run.
  if (!policy.parallel_execution) options.inter_op_threads = 1;
  // The regular file's existence is not tested beforehand, so a missing one shows up here as an
  // Ort error.
  auto session = onnx::Session::from_file(dir / file, options);
  if (!session) return fail_with(ParakeetError::Kind::Ort, session.error().message);
  for (const auto& input : (*session)->inputs())
    logger()->info("Model '{}' input: name={}, type={}", file, input.name, input.debug);
  return std::move(*session);
}

// The parts are loaded one after another and the first failure is returned; sessions already
// opened are released by their own pointers. The decoder has its own thread count, and the
// preprocessor is loaded without looking for an int8 file.
ParakeetResult<std::unique_ptr<ParakeetModel>> ParakeetModel::open(const std::filesystem::path& dir,
                                                                   const thread_policy::ThreadPolicy& policy) {
  auto encoder = init_session(dir, "encoder-model", true, policy.threads, policy);
  if (!encoder) return std::unexpected(encoder.error());
  auto decoder = init_session(dir, "decoder_joint-model", true, policy.decoder_threads, policy);
  if (!decoder) return std::unexpected(decoder.error());
  auto preprocessor = init_session(dir, "nemo128", false, policy.threads, policy);
  if (!preprocessor) return std::unexpected(preprocessor.error());

  auto text = read_vocab_text(dir / "vocab.txt");
  if (!text) return fail_with(ParakeetError::Kind::Io, text.error().message);
  auto vocab = parse_model_vocabulary(*text);
  if (!vocab) return std::unexpected(vocab.error());
  // Built last, so a failed open logs no "Dropping".
  std::unique_ptr<ParakeetModel> model(new ParakeetModel());
  model->encoder_ = std::move(*encoder);
  model->decoder_joint_ = std::move(*decoder);
  model->preprocessor_ = std::move(*preprocessor);
  model->vocab_ = std::move(*vocab);
  logger()->info("Loaded vocabulary with {} tokens, blank_idx={}", model->vocab_.tokens.size(), model->vocab_.blank_id);
  return model;
}

void ParakeetModel::set_interrupted(bool interrupted) {
  // All three sessions get the flag, so the caller need not know which one is running. Clearing it
  // reaches all three in the same way.
  for (auto* session : {encoder_.get(), decoder_joint_.get(), preprocessor_.get()})
    if (session) session->set_interrupted(interrupted);
}

ParakeetModel::~ParakeetModel() {
  logger()->debug("Dropping ParakeetModel with {} vocab tokens", vocab_.tokens.size());
}

ParakeetResult<std::pair<onnx::Tensor, onnx::Tensor>> ParakeetModel::preprocess(const onnx::Tensor& waveforms,
                                                                                const onnx::Tensor& lengths) {
  logger()->trace("Running preprocessor inference...");
  onnx::NamedTensors in{{"waveforms", waveforms}, {"waveforms_lens", lengths}};
  // The positions in this list are the indexes used below: features first, lengths second.
  auto out = run(*preprocessor_, in, {"features", "features_lens"});
  if (!out) return std::unexpected(out.error());
  auto features = take_floats(*out, 0);
  if (!features) return std::unexpected(features.error());
  auto lens = take_int64s(*out, 1);
  if (!lens) return std::unexpected(lens.error());
  return std::pair{std::move(*features), std::move(*lens)};
}

// Runs the encoder and swaps the last two axes of its output, from [batch, width, time] to [batch,
// time, width]. The values of one time step then lie side by side, which is the form of the frame
// span that decode_step takes.
ParakeetResult<std::pair<onnx::Tensor, std::vector<std::int64_t>>> ParakeetModel::encode(const onnx::Tensor& features,
                                                                                         const onnx::Tensor& lengths) {
  logger()->trace("Running encoder inference...");
  onnx::NamedTensors in{{"audio_signal", features}, {"length", lengths}};
  auto out = run(*encoder_, in, {"outputs", "encoded_lengths"});
  if (!out) return std::unexpected(out.error());
  auto encoded = take_floats(*out, 0);
  if (!encoded) return std::unexpected(encoded.error());
  auto lens = take_int64s(*out, 1);
  if (!lens) return std::unexpected(lens.error());
  const auto& shape = encoded->shape;
  const auto& values = *encoded->floats();
  // This must come before the casts and the copy: a negative dimension would turn into a huge
  // size_t, and a shape larger than the data would make the loops read past its end.
  if (shape.size() != 3 || std::ranges::any_of(shape, [](std::int64_t d) { return d < 0; }) ||
      encoded->element_count() != static_cast<std::int64_t>(values.size()))
    return fail_with(ParakeetError::Kind::Shape, fmt::format("encoder output of shape {}", shape_text(shape)));
  const auto b = static_cast<size_t>(shape[0]), d = static_cast<size_t>(shape[1]), t = static_cast<size_t>(shape[2]);
  std::vector<float> reordered(values.size());
  // With width 2 and time 3, the source 1 2 3 4 5 6 holds the rows 1 2 3 and 4 5 6, and the result
  // is 1 4 2 5 3 6.
  for (size_t bi = 0; bi < b; ++bi) {
    const float* src = values.data() + bi * d * t;
    float* dst = reordered.data() + bi * t * d;
    for (size_t di = 0; di < d; ++di)
      for (size_t ti = 0; ti < t; ++ti) dst[ti * d + di] = src[di * t + ti];
  }
  return std::pair{onnx::Tensor::f32({shape[0], shape[2], shape[1]}, std::move(reordered)), *lens->int64s()};
}

// Builds the all-zero state for the first decode_step, with its sizes read from the decoder's own
// input shapes, so no layer count or width is fixed in the code.
ParakeetResult<DecoderState> ParakeetModel::create_decoder_state() const {
  const auto& inputs = decoder_joint_->inputs();
  const onnx::InputInfo* found[2] = {};
  const std::string names[2] = {"input_states_1", "input_states_2"};
  // Both inputs are found before either shape is read.
  for (int i = 0; i < 2; ++i) {
    auto it = std::ranges::find(inputs, names[i], &onnx::InputInfo::name);
    if (it == inputs.end()) return fail_with(ParakeetError::Kind::InputNotFound, names[i]);
    found[i] = &*it;
  }
  onnx::Tensor zeros[2];
  for (int i = 0; i < 2; ++i) {
    const auto& in = *found[i];
    // A shape that cannot give [layers, 1, width] of fixed sizes has no zero state to build.
    if (!in.is_tensor || in.shape.size() < 3 || in.shape[0] < 0 || in.shape[2] < 0)
      return fail_with(ParakeetError::Kind::TensorShape, names[i]);
    // The middle dimension is replaced by 1 whatever the model declares, so it may be open. A
    // shape of [2, -1, 640] gives [2, 1, 640] and 1280 zeros.
    const std::int64_t layers = in.shape[0], width = in.shape[2];
    zeros[i] = onnx::Tensor::f32({layers, 1, width}, std::vector<float>(static_cast<size_t>(layers * width), 0.f));
  }
  return DecoderState{std::move(zeros[0]), std::move(zeros[1])};
}

// Runs the decoder for one frame. Only the last token is fed in, since what came before is carried
// by the state; the caller must therefore pass the state that belongs to these tokens.
ParakeetResult<DecodeOutput> ParakeetModel::decode_step(std::span<const std::int32_t> tokens,
                                                        std::span<const float> frame, const DecoderState& state) {
  logger()->trace("Running decoder inference...");
  // With no token yet, the blank stands in as the previous one.
  const std::int32_t last = tokens.empty() ? vocab_.blank_id : tokens.back();
  onnx::NamedTensors in;
  // One batch and one time step, with the width in the middle: the encoder's axis order before
  // encode swapped it.
  in.emplace_back("encoder_outputs",
                  onnx::Tensor::f32({1, static_cast<std::int64_t>(frame.size()), 1}, {frame.begin(), frame.end()}));
  in.emplace_back("targets", onnx::Tensor::i32({1, 1}, {last}));
  in.emplace_back("target_length", onnx::Tensor::i32({1}, {1}));
  // The states are copied into the inputs, so the caller's state remains usable if it discards
  // this step's result.
  in.emplace_back("input_states_1", state.state1);
  in.emplace_back("input_states_2", state.state2);
  auto out = run(*decoder_joint_, in, {"outputs", "output_states_1", "output_states_2"});
  if (!out) return std::unexpected(out.error());
  auto logits = take_floats(*out, 0);
  if (!logits) return std::unexpected(logits.error());
  logger()->trace("Logits shape: {}, vocab_size: {}", shape_text(logits->shape), vocab_.tokens.size());
  auto s1 = take_floats(*out, 1);
  if (!s1) return std::unexpected(s1.error());
  auto s2 = take_floats(*out, 2);
  if (!s2) return std::unexpected(s2.error());
  // Without this check, begin() + 1 below would step past the end of an empty shape.
  if (logits->shape.empty())
    return fail_with(ParakeetError::Kind::Shape, "decoder output without a first axis to remove");
  // These tensors go back in as inputs on a later step, so a wrong rank is reported here, where it
  // arises.
  for (const auto* s : {&*s1, &*s2}) {
    if (s->shape.size() != 3)
      return fail_with(ParakeetError::Kind::Shape, fmt::format("decoder state of shape {}", shape_text(s->shape)));
  }
  // Index 0 of the first axis: the first row of the values, the shape without that axis.
  onnx::Tensor joint;
  joint.shape.assign(logits->shape.begin() + 1, logits->shape.end());
  // Relies on take_floats having checked the type; get_if would give null for anything else.
  auto values = std::move(*std::get_if<std::vector<float>>(&logits->data));
  // The count is compared with the data before the resize, which would otherwise pad a short
  // result with zeros. For a shape of [2, 3] there must be 6 values, and the first 3 are kept;
  // with a first axis of 1 nothing is cut.
  const auto row = joint.element_count();
  if (logits->shape[0] < 1 || row < 0 ||
      static_cast<size_t>(row) * static_cast<size_t>(logits->shape[0]) != values.size())
    return fail_with(ParakeetError::Kind::Shape, fmt::format("decoder output of shape {}", shape_text(logits->shape)));
  values.resize(static_cast<size_t>(row));
  joint.data = std::move(values);
  return DecodeOutput{std::move(joint), DecoderState{std::move(*s1), std::move(*s2)}};
}

}  // namespace corvale::parakeet_model
