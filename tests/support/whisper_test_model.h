/*
 * Streams a model file from front to back through one writer: header numbers, mel filters,
 * vocabulary, then encoder and decoder tensors. The header and tables are read by position, so
 * their order and the counts before them must match what whisper.cpp reads. The shape sets the
 * tensor sizes and the seed feeds a single random generator, so adding or moving a random tensor
 * changes the weights that follow it.
 */
#pragma once
// Writes a whisper ggml model file with random weights, which whisper.cpp loads and runs like a
// real one (the words are gibberish, the cost is the real cost). Header-only so that the
// benchmarks use it too.
#include <ggml.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace corvale::testing {

// n_head must divide n_state, since attention splits the state evenly among the heads: 384 / 6 =
// 64 here, 64 / 2 = 32 in mini(). One state size and one head count serve both the encoder and the
// decoder.
struct WhisperTestModelShape {
  std::int32_t n_vocab = 51865;  // multilingual, so language detection runs
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_state = 384;
  std::int32_t n_head = 6;
  std::int32_t n_audio_layer = 4;
  std::int32_t n_text_ctx = 448;
  std::int32_t n_text_layer = 4;
  std::int32_t n_mels = 80;

  // The tiny architecture.
  static WhisperTestModelShape tiny() { return {}; }
  // Small enough for unit tests: a few megabytes, a few milliseconds per step.
  static WhisperTestModelShape mini() {
    // The vocabulary and audio context keep their full size. The token embedding therefore
    // dominates the file: 64 * 51865 values of 2 bytes are about 6.6 MB.
    WhisperTestModelShape s;
    s.n_state = 64;
    s.n_head = 2;
    s.n_audio_layer = 1;
    s.n_text_layer = 1;
    s.n_text_ctx = 64;
    return s;
  }
};

namespace detail {

// Owns the open file and closes it on destruction. ok() must be true before the first write,
// because the write methods use the handle unchecked. Numbers go out in the machine's own byte
// order.
class GgmlWriter {
 public:
  explicit GgmlWriter(const std::filesystem::path& path, std::uint32_t seed)
      : f_(std::fopen(path.c_str(), "wb")), rng_(seed) {}
  ~GgmlWriter() {
    if (f_) std::fclose(f_);
  }
  bool ok() const { return f_ != nullptr; }

  void i32(std::int32_t v) { std::fwrite(&v, sizeof v, 1, f_); }
  void u32(std::uint32_t v) { std::fwrite(&v, sizeof v, 1, f_); }
  void f32(float v) { std::fwrite(&v, sizeof v, 1, f_); }
  void bytes(const std::string& s) { std::fwrite(s.data(), 1, s.size(), f_); }

  enum class Fill { Random, Ones, Zeros };

  // Writes one tensor record: dimension count, name length, type, dimensions, name, then the
  // values. The name has no terminator, so its length must come first. ne follows ggml's order,
  // with the dimension that is contiguous in memory first.
  void tensor(const std::string& name, std::vector<std::int32_t> ne, bool f16, Fill fill = Fill::Random) {
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(f16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
    std::size_t n = 1;
    for (auto d : ne) {
      i32(d);
      n *= static_cast<std::size_t>(d);
    }
    bytes(name);
    std::normal_distribution<float> dist(0.0f, 0.05f);
    std::vector<float> values(n);
    // Ones and Zeros draw nothing from rng_, so constant tensors do not shift the random sequence.
    for (auto& v : values) v = fill == Fill::Random ? dist(rng_) : fill == Fill::Ones ? 1.0f : 0.0f;
    if (f16) {
      std::vector<ggml_fp16_t> data(n);
      for (std::size_t i = 0; i < n; ++i) data[i] = ggml_fp32_to_fp16(values[i]);
      std::fwrite(data.data(), sizeof(ggml_fp16_t), n, f_);
    } else {
      std::fwrite(values.data(), sizeof(float), n, f_);
    }
  }

 private:
  std::FILE* f_;
  std::mt19937 rng_;
};

}  // namespace detail

// F16 weights, F32 biases and norms, tensors named and shaped as whisper.cpp expects.
inline bool write_whisper_test_model(const std::filesystem::path& path,
                                     const WhisperTestModelShape& s = WhisperTestModelShape::mini(),
                                     std::uint32_t seed = 1234) {
  using Fill = detail::GgmlWriter::Fill;
  detail::GgmlWriter w(path, seed);
  if (!w.ok()) return false;
  w.u32(0x67676d6c);
  // n_state and n_head appear twice because the format has separate audio and text fields for
  // them.
  for (auto v : {s.n_vocab, s.n_audio_ctx, s.n_state, s.n_head, s.n_audio_layer, s.n_text_ctx, s.n_state, s.n_head,
                 s.n_text_layer, s.n_mels, 1})
    w.i32(v);

  const std::int32_t n_fft = 201;
  w.i32(s.n_mels);
  w.i32(n_fft);
  // Row m is non-zero in the three bins from 2m to 2m + 2: row 3 covers bins 6, 7 and 8. The last
  // of 80 rows ends at bin 160, inside the 201 bins.
  for (std::int32_t m = 0; m < s.n_mels; ++m)
    for (std::int32_t k = 0; k < n_fft; ++k) w.f32(k >= m * 2 && k < m * 2 + 3 ? 0.01f : 0.0f);

  // Plain text tokens; whisper.cpp names the special tokens above them itself.
  const std::int32_t n_text_tokens = 50257;
  w.i32(n_text_tokens);
  for (std::int32_t i = 0; i < n_text_tokens; ++i) {
    // The first 256 tokens are one byte each, including a zero byte for token 0, which is why the
    // length is written explicitly. Later ones are distinct words such as " w256".
    const std::string token = i < 256 ? std::string(1, static_cast<char>(i)) : " w" + std::to_string(i);
    w.u32(static_cast<std::uint32_t>(token.size()));
    w.bytes(token);
  }

  const std::int32_t n = s.n_state;
  // Writes one attention block with its norm. The key projection has no bias in Whisper, so none
  // is written for it. Norm weights of one and biases of zero leave the normalised values
  // unchanged.
  auto layer = [&](const std::string& prefix, bool cross) {
    const std::string attn = cross ? "cross_attn" : "attn";
    w.tensor(prefix + attn + "_ln.weight", {n}, false, Fill::Ones);
    w.tensor(prefix + attn + "_ln.bias", {n}, false, Fill::Zeros);
    w.tensor(prefix + attn + ".query.weight", {n, n}, true);
    w.tensor(prefix + attn + ".query.bias", {n}, false, Fill::Zeros);
    w.tensor(prefix + attn + ".key.weight", {n, n}, true);
    w.tensor(prefix + attn + ".value.weight", {n, n}, true);
    w.tensor(prefix + attn + ".value.bias", {n}, false, Fill::Zeros);
    w.tensor(prefix + attn + ".out.weight", {n, n}, true);
    w.tensor(prefix + attn + ".out.bias", {n}, false, Fill::Zeros);
  };
  auto mlp = [&](const std::string& prefix) {
    w.tensor(prefix + "mlp_ln.weight", {n}, false, Fill::Ones);
    w.tensor(prefix + "mlp_ln.bias", {n}, false, Fill::Zeros);
    // The first size is the input and the second the output: mini() widens 64 to 256 here and
    // narrows it back in mlp.2.
    w.tensor(prefix + "mlp.0.weight", {n, 4 * n}, true);
    w.tensor(prefix + "mlp.0.bias", {4 * n}, false, Fill::Zeros);
    w.tensor(prefix + "mlp.2.weight", {4 * n, n}, true);
    w.tensor(prefix + "mlp.2.bias", {n}, false, Fill::Zeros);
  };

  // Positional embeddings are stored as F32, like the biases and norms.
  w.tensor("encoder.positional_embedding", {n, s.n_audio_ctx}, false);
  w.tensor("encoder.conv1.weight", {3, s.n_mels, n}, true);
  // The leading 1 lets the bias of each channel broadcast along the time axis.
  w.tensor("encoder.conv1.bias", {1, n}, false, Fill::Zeros);
  w.tensor("encoder.conv2.weight", {3, n, n}, true);
  w.tensor("encoder.conv2.bias", {1, n}, false, Fill::Zeros);
  w.tensor("encoder.ln_post.weight", {n}, false, Fill::Ones);
  w.tensor("encoder.ln_post.bias", {n}, false, Fill::Zeros);
  for (std::int32_t i = 0; i < s.n_audio_layer; ++i) {
    const std::string prefix = "encoder.blocks." + std::to_string(i) + ".";
    mlp(prefix);
    layer(prefix, false);
  }
  w.tensor("decoder.positional_embedding", {n, s.n_text_ctx}, false);
  // Covers the whole n_vocab, special tokens included, not just the text tokens written above.
  w.tensor("decoder.token_embedding.weight", {n, s.n_vocab}, true);
  w.tensor("decoder.ln.weight", {n}, false, Fill::Ones);
  w.tensor("decoder.ln.bias", {n}, false, Fill::Zeros);
  for (std::int32_t i = 0; i < s.n_text_layer; ++i) {
    const std::string prefix = "decoder.blocks." + std::to_string(i) + ".";
    mlp(prefix);
    layer(prefix, false);
    // Decoder blocks carry a second attention, over the encoder's output, with its own norm and
    // weights.
    layer(prefix, true);
  }
  return true;
}

}  // namespace corvale::testing
