#include "audio_toolkit/vad/silero.h"

#include <cmath>

namespace corvale::audio_toolkit::vad {

namespace {
constexpr size_t kStateSize = 2 * 1 * 64;
}

Vad::Vad(std::unique_ptr<onnx::Session> session)
    : session_(std::move(session)), h_(kStateSize, 0.f), c_(kStateSize, 0.f) {}

Result<float> Vad::compute(std::span<const float> frame) {
  onnx::NamedTensors in;
  in.reserve(4);
  in.emplace_back("input", onnx::Tensor::f32({1, static_cast<int64_t>(frame.size())}, {frame.begin(), frame.end()}));
  in.emplace_back("sr", onnx::Tensor::i64({1}, {sr_}));
  in.emplace_back("h", onnx::Tensor::f32({2, 1, 64}, h_));
  in.emplace_back("c", onnx::Tensor::f32({2, 1, 64}, c_));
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
  auto hn = floats(1);
  if (!hn) return std::unexpected(hn.error());
  if ((*hn)->size() != kStateSize) return fail("output hn has {} values, expected {}", (*hn)->size(), kStateSize);
  auto cn = floats(2);
  if (!cn) return std::unexpected(cn.error());
  if ((*cn)->size() != kStateSize) return fail("output cn has {} values, expected {}", (*cn)->size(), kStateSize);
  auto p = floats(0);
  if (!p) return std::unexpected(p.error());
  h_ = **hn;
  c_ = **cn;
  return (**p)[0];
}

Result<std::unique_ptr<SileroVad>> SileroVad::create(const std::filesystem::path& model, float threshold) {
  if (!(threshold >= 0.f && threshold <= 1.f)) return fail("threshold must be between 0.0 and 1.0");
  auto session = onnx::Session::from_file(
      model, {.intra_op_threads = 1, .inter_op_threads = 1, .optimization = onnx::OptimizationLevel::All});
  if (!session) return fail("Failed to create VAD: {}", session.error().message);
  return std::unique_ptr<SileroVad>(new SileroVad(Vad(std::move(*session)), threshold));
}

Result<FrameVerdict> SileroVad::push_frame(std::span<const float> frame) {
  if (frame.size() != kSileroFrameSamples)
    return fail("expected {} samples, got {}", kSileroFrameSamples, frame.size());
  auto p = vad_model.compute(frame);
  if (!p) return fail("Silero VAD error: {}", p.error().message);
  // NaN compares false, so it counts as noise.
  return *p > threshold ? FrameVerdict::speech(frame) : FrameVerdict::noise();
}

}  // namespace corvale::audio_toolkit::vad
