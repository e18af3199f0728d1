#pragma once
// The ONNX Runtime layer under the Parakeet TDT recogniser: the three networks of a model folder
// (preprocessor "nemo128", encoder "encoder-model", decoder-joint "decoder_joint-model"), the
// folder's vocab.txt, and one call per network run. It knows nothing of decoding strategy
// (engines/medical_parakeet.h drives it).
//
//   auto model = ParakeetModel::open(dir);             // three sessions and the vocabulary
//   auto [features, lens] = model->preprocess(wave, wave_lens).value();
//   auto [frames, encoded] = model->encode(features, lens).value();   // [B, T, D]
//   auto state = model->create_decoder_state().value();
//   auto step = model->decode_step(tokens, frame, state).value();     // logits, next state
//
// Owned by the loaded Parakeet engine; used by one thread at a time (the inference worker, under
// the transcription manager's engine slot). The sessions run with the runtime's own thread pools.
// Every result is an owned copy, independent of the session.
//
// Errors (ParakeetError): "ORT error", "I/O error" and "Array had the wrong shape" carry the wrapped
// cause only in their debug form; "Model input not found: {}", "Model output not found: {}",
// "Failed to get tensor shape for input: {}" name the tensor. Reading vocab.txt without a "<blk>"
// line is the I/O error whose cause is "Missing <blk> token in vocabulary".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/thread_policy.h"
#include "onnx/session.h"
#include "util/result.h"

namespace corvale::parakeet_model {

struct ParakeetError {
  enum class Kind { Ort, Io, Shape, InputNotFound, OutputNotFound, TensorShape };
  Kind kind;
  std::string detail;  // the wrapped cause, or the tensor name

  std::string message() const;
  // The variant and its content, e.g. "Io(Missing <blk> token in vocabulary)".
  std::string debug() const;
  Error to_error() const { return Error(message()); }
};

template <class T>
using ParakeetResult = std::expected<T, ParakeetError>;

// The largest token id either reading of vocab.txt accepts. Both tables are sized by the largest
// id, so one line of a downloaded file must not be able to ask for gigabytes.
inline constexpr std::uint64_t kMaxTokenId = 1048575;

// vocab.txt as text: a read failure, or bytes that are not UTF-8, is the error.
Result<std::string> read_vocab_text(const std::filesystem::path& file);

// An unsigned decimal id with an optional leading "+", at most kMaxTokenId; the error is the text
// of a failed integer parse.
Result<std::size_t> parse_token_id(std::string_view text);

// A pair of three-dimensional float tensors fed to and returned by the decoder-joint network. A
// value: copying it copies both tensors.
struct DecoderState {
  onnx::Tensor state1;
  onnx::Tensor state2;
};

struct DecodeOutput {
  onnx::Tensor joint;  // "outputs" without its first axis
  DecoderState state;
};

struct Vocabulary {
  std::vector<std::string> tokens;  // by id; "▁" replaced by " "; ids no line names are empty
  std::int32_t blank_id = 0;
};

// The model layer's reading of vocab.txt: lines split at every space, a line whose id does not
// parse skipped, the last "<blk>" line naming the blank.
ParakeetResult<Vocabulary> parse_model_vocabulary(std::string_view text);

class ParakeetModel {
 public:
  // Opens "encoder-model" and "decoder_joint-model" (quantised files preferred), then "nemo128"
  // (always full precision), then reads vocab.txt.
  // The encoder and preprocessor run on the policy's threads, the decoder-joint network on its
  // decoder threads.
  static ParakeetResult<std::unique_ptr<ParakeetModel>> open(const std::filesystem::path& dir,
                                                             const thread_policy::ThreadPolicy& policy = thread_policy::ThreadPolicy::bounded());
  static ParakeetResult<std::unique_ptr<onnx::Session>> init_session(const std::filesystem::path& dir,
                                                                     std::string_view name, bool quantized_allowed,
                                                                     int threads = 1,
                                                                     const thread_policy::ThreadPolicy& policy = thread_policy::ThreadPolicy::bounded());
  ~ParakeetModel();
  ParakeetModel(const ParakeetModel&) = delete;
  ParakeetModel& operator=(const ParakeetModel&) = delete;

  // waveforms f32 [batch, samples], lengths i64 [batch] -> features f32, feature lengths i64.
  ParakeetResult<std::pair<onnx::Tensor, onnx::Tensor>> preprocess(const onnx::Tensor& waveforms,
                                                                   const onnx::Tensor& lengths);
  // -> encoder output f32 [batch, time, dimension] (the network's [batch, dimension, time]
  // reordered), encoded lengths.
  ParakeetResult<std::pair<onnx::Tensor, std::vector<std::int64_t>>> encode(const onnx::Tensor& features,
                                                                            const onnx::Tensor& lengths);
  // Zeros of [first declared dimension, 1, third declared dimension] for each state input.
  ParakeetResult<DecoderState> create_decoder_state() const;
  // One step of the prediction and joint networks on one encoder frame; the previous token is the
  // last of `tokens`, or the blank when there is none. Changes none of its inputs.
  ParakeetResult<DecodeOutput> decode_step(std::span<const std::int32_t> tokens, std::span<const float> frame,
                                           const DecoderState& state);

  // While set, every network run fails at once and a run in progress ends early. Any thread.
  void set_interrupted(bool interrupted);

  const std::vector<std::string>& vocabulary() const { return vocab_.tokens; }
  std::size_t vocab_size() const { return vocab_.tokens.size(); }
  std::int32_t blank_id() const { return vocab_.blank_id; }

 private:
  ParakeetModel() = default;

  std::unique_ptr<onnx::Session> encoder_;
  std::unique_ptr<onnx::Session> decoder_joint_;
  std::unique_ptr<onnx::Session> preprocessor_;
  Vocabulary vocab_;
};

}  // namespace corvale::parakeet_model
