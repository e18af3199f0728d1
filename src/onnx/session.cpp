#include "onnx/session.h"

#include <onnxruntime_cxx_api.h>

#include <cstdlib>
#include <mutex>
#include <numeric>

namespace corvale::onnx {
namespace {

Ort::Env& env() {
  static std::once_flag once;
  static std::unique_ptr<Ort::Env> instance;
  std::call_once(once, [] {
    // The official build keeps a device id and a telemetry queue unless told not to; patient-facing
    // software sends nothing that nobody asked for.
    setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    instance = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "corvale");
    instance->DisableTelemetryEvents();
  });
  return *instance;
}

GraphOptimizationLevel to_ort(OptimizationLevel l) {
  switch (l) {
    case OptimizationLevel::Disabled: return GraphOptimizationLevel::ORT_DISABLE_ALL;
    case OptimizationLevel::Basic: return GraphOptimizationLevel::ORT_ENABLE_BASIC;
    case OptimizationLevel::Extended: return GraphOptimizationLevel::ORT_ENABLE_EXTENDED;
    case OptimizationLevel::All: return GraphOptimizationLevel::ORT_ENABLE_ALL;
  }
  return GraphOptimizationLevel::ORT_ENABLE_ALL;
}

}  // namespace

int64_t Tensor::element_count() const {
  return std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>());
}

struct Session::Impl {
  Ort::Session session{nullptr};
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

const std::vector<std::string>& Session::input_names() const { return impl_->inputs; }
const std::vector<std::string>& Session::output_names() const { return impl_->outputs; }

Result<std::unique_ptr<Session>> Session::from_file(const std::filesystem::path& model, const SessionOptions& options) {
  try {
    Ort::SessionOptions so;
    so.SetIntraOpNumThreads(options.intra_op_threads);
    so.SetInterOpNumThreads(options.inter_op_threads);
    so.SetGraphOptimizationLevel(to_ort(options.optimization));
    auto impl = std::make_unique<Impl>();
    impl->session = Ort::Session(env(), model.c_str(), so);
    Ort::AllocatorWithDefaultOptions alloc;
    for (size_t i = 0; i < impl->session.GetInputCount(); ++i)
      impl->inputs.emplace_back(impl->session.GetInputNameAllocated(i, alloc).get());
    for (size_t i = 0; i < impl->session.GetOutputCount(); ++i)
      impl->outputs.emplace_back(impl->session.GetOutputNameAllocated(i, alloc).get());
    return std::unique_ptr<Session>(new Session(std::move(impl)));
  } catch (const Ort::Exception& e) {
    return fail("Failed to load ONNX model {}: {}", model.string(), e.what());
  }
}

Result<NamedTensors> Session::run(const NamedTensors& inputs, const std::vector<std::string>& outputs) {
  try {
    std::vector<Ort::Value> values;
    std::vector<const char*> in_names;
    values.reserve(inputs.size());
    for (const auto& [name, t] : inputs) {
      in_names.push_back(name.c_str());
      // ORT reads the caller's buffers in place; they outlive the Run call.
      std::visit(
          [&](const auto& vec) {
            using E = typename std::decay_t<decltype(vec)>::value_type;
            values.push_back(Ort::Value::CreateTensor<E>(impl_->memory, const_cast<E*>(vec.data()), vec.size(),
                                                         t.shape.data(), t.shape.size()));
          },
          t.data);
    }
    std::vector<const char*> out_names;
    for (const auto& n : outputs) out_names.push_back(n.c_str());
    auto results = impl_->session.Run(Ort::RunOptions{nullptr}, in_names.data(), values.data(), values.size(),
                                      out_names.data(), out_names.size());
    NamedTensors out;
    for (size_t i = 0; i < results.size(); ++i) {
      auto info = results[i].GetTensorTypeAndShapeInfo();
      Tensor t;
      t.shape = info.GetShape();
      size_t n = info.GetElementCount();
      switch (info.GetElementType()) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: {
          const float* p = results[i].GetTensorData<float>();
          t.data = std::vector<float>(p, p + n);
          break;
        }
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: {
          const int64_t* p = results[i].GetTensorData<int64_t>();
          t.data = std::vector<int64_t>(p, p + n);
          break;
        }
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: {
          const int32_t* p = results[i].GetTensorData<int32_t>();
          t.data = std::vector<int32_t>(p, p + n);
          break;
        }
        default: return fail("ONNX output {} has an unsupported element type", outputs[i]);
      }
      out.emplace_back(outputs[i], std::move(t));
    }
    return out;
  } catch (const Ort::Exception& e) {
    return fail("ONNX inference failed: {}", e.what());
  }
}

}  // namespace corvale::onnx
