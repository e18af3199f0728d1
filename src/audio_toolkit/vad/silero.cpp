/*
 * Steps a recurrent voice model over audio frames and turns its probability into speech or noise.
 * compute prefers two prebound runs that read one pair of state buffers and write the other, so a
 * step only copies the frame in and flips cur. When binding or running fails, compute_checked
 * takes over for good, building its tensors from the same current state and naming a bad output.
 * Frames must arrive in order, since each result depends on the state the earlier ones left.
 */
#include "audio_toolkit/vad/silero.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace corvale::audio_toolkit::vad {

namespace {
constexpr size_t kStateSize = 2 * 1 * 64;
}

// The buffers live on the heap, so the bound tensors stay valid when the Vad is moved.
struct Vad::State {
  std::array<std::vector<float>, 2> h{std::vector<float>(kStateSize, 0.f), std::vector<float>(kStateSize, 0.f)};
  std::array<std::vector<float>, 2> c{std::vector<float>(kStateSize, 0.f), std::vector<float>(kStateSize, 0.f)};
  size_t cur = 0;  // h[cur], c[cur] hold the state now
  int64_t sr = 16000;
  std::vector<float> input;
  float probability = 0.f;
  // Declared after the buffers, so destroyed before the memory their tensors point into.
  std::array<std::unique_ptr<onnx::BoundRun>, 2> runs;  // runs[k] reads state k and writes the other
  bool bindable = true;
};

Vad::Vad(std::unique_ptr<onnx::Session> session) : session_(std::move(session)), state_(std::make_unique<State>()) {}
// Defined here because destroying the unique_ptr needs State to be complete.
Vad::~Vad() = default;
Vad::Vad(Vad&&) noexcept = default;
Vad& Vad::operator=(Vad&&) noexcept = default;

void Vad::bind(size_t frame_samples) {
  auto& s = *state_;
  // The old runs go first, since assign may move the input buffer they point to. The h and c
  // buffers and cur are left alone, so a new frame length keeps the recurrent state.
  s.runs = {};
  s.input.assign(frame_samples, 0.f);
  using onnx::ElementType;
  for (size_t k = 0; k < 2; ++k) {
    // Run 0 reads h[0], c[0] and writes h[1], c[1]; run 1 does the reverse, so no run overwrites
    // its own input.
    const size_t o = 1 - k;
    auto run = session_->bind(
        {
            {"input", ElementType::Float32, s.input.data(), frame_samples, {1, static_cast<int64_t>(frame_samples)}},
            {"sr", ElementType::Int64, &s.sr, 1, {1}},
            {"h", ElementType::Float32, s.h[k].data(), kStateSize, {2, 1, 64}},
            {"c", ElementType::Float32, s.c[k].data(), kStateSize, {2, 1, 64}},
        },
        {
            {"output", ElementType::Float32, &s.probability, 1, {1, 1}},
            {"hn", ElementType::Float32, s.h[o].data(), kStateSize, {2, 1, 64}},
            {"cn", ElementType::Float32, s.c[o].data(), kStateSize, {2, 1, 64}},
        });
    if (!run) {
      s.runs = {};
      s.bindable = false;
      return;
    }
    s.runs[k] = std::move(*run);
  }
}

Result<float> Vad::compute(std::span<const float> frame) {
  auto& s = *state_;
  // An empty frame cannot be bound; the bound input would still hold the previous frame.
  if (frame.empty()) return compute_checked(frame);
  // The input shape is fixed at binding, so a frame of another length needs new runs.
  if (s.bindable && (!s.runs[0] || s.input.size() != frame.size())) bind(frame.size());
  if (s.bindable && s.runs[0]) {
    std::copy(frame.begin(), frame.end(), s.input.begin());
    if (s.runs[s.cur]->run()) {
      // Flipped only after success: a failed run leaves the state it read in place, and the
      // checked path repeats this frame from it.
      s.cur = 1 - s.cur;
      return s.probability;
    }
    // Outputs of other shapes: the checked path answers, and says what is wrong with them.
    s.bindable = false;
    s.runs = {};
  }
  return compute_checked(frame);
}

Result<float> Vad::compute_checked(std::span<const float> frame) {
  auto& s = *state_;
  onnx::NamedTensors in;
  in.reserve(4);
  in.emplace_back("input", onnx::Tensor::f32({1, static_cast<int64_t>(frame.size())}, {frame.begin(), frame.end()}));
  in.emplace_back("sr", onnx::Tensor::i64({1}, {s.sr}));
  in.emplace_back("h", onnx::Tensor::f32({2, 1, 64}, s.h[s.cur]));
  in.emplace_back("c", onnx::Tensor::f32({2, 1, 64}, s.c[s.cur]));
  auto out = session_->run(in, {"output", "hn", "cn"});
  if (!out) return std::unexpected(out.error());
  auto floats = [&](size_t i) -> Result<const std::vector<float>*> {
    const auto& [name, t] = (*out)[i];
    const auto* v = t.floats();
    if (!v) return fail("output {} is not a float tensor", name);
    if (v->empty()) return fail("output {} is empty", name);
    if (static_cast<int64_t>(v->size()) != t.element_count()) return fail("output {} does not match its shape", name);
    return v;
  };
  // All three outputs are checked before the state is written, so an error leaves h and c as they
  // were.
  auto hn = floats(1);
  if (!hn) return std::unexpected(hn.error());
  if ((*hn)->size() != kStateSize) return fail("output hn has {} values, expected {}", (*hn)->size(), kStateSize);
  auto cn = floats(2);
  if (!cn) return std::unexpected(cn.error());
  if ((*cn)->size() != kStateSize) return fail("output cn has {} values, expected {}", (*cn)->size(), kStateSize);
  auto p = floats(0);
  if (!p) return std::unexpected(p.error());
  s.h[s.cur] = **hn;
  s.c[s.cur] = **cn;
  return (**p)[0];
}

Result<std::unique_ptr<SileroVad>> SileroVad::create(const std::filesystem::path& model, float threshold) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(threshold >= 0.f && threshold <= 1.f)) return fail("threshold must be between 0.0 and 1.0");
  auto session = onnx::Session::from_file(
      model, {.intra_op_threads = 1,
              .inter_op_threads = 1,
              .optimization = onnx::OptimizationLevel::All,
              .memory_arena = false});
  if (!session) return fail("Failed to create VAD: {}", session.error().message);
  return std::unique_ptr<SileroVad>(new SileroVad(Vad(std::move(*session)), threshold));
}

Result<FrameVerdict> SileroVad::push_frame(std::span<const float> frame) {
  // A frame of the wrong length is refused before compute, so the recurrent state does not move.
  if (frame.size() != kSileroFrameSamples)
    return fail("expected {} samples, got {}", kSileroFrameSamples, frame.size());
  auto p = vad_model.compute(frame);
  if (!p) return fail("Silero VAD error: {}", p.error().message);
  // NaN compares false, so it counts as noise.
  return *p > threshold ? FrameVerdict::speech(frame) : FrameVerdict::noise();
}

}  // namespace corvale::audio_toolkit::vad
