/*
 * Loads ONNX models through ONNX Runtime and runs them on CPU tensors, handing failures back as
 * Result values with a readable message. Session::from_file makes the runtime usable, then builds
 * the session and records its input and output names. From there a caller either uses
 * Session::run, which copies results into fresh tensors, or Session::bind, whose BoundRun reuses
 * the caller's buffers on each run. Both ways share the session's one set of run options, so
 * set_interrupted reaches either. A BoundRun points into its Session and must not outlive it.
 */
#include "onnx/session.h"

#include <dlfcn.h>

// The runtime is loaded on the first session, not with the program: it is a large library whose
// relocation and constructors a start would otherwise pay for, and most launches never run a
// model before the clinician dictates.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT

#include <cstdlib>
#include <mutex>
#include <numeric>
#include <string_view>

#include "util/process.h"

namespace corvale::onnx {
namespace {

constexpr const char* kRuntime = "libonnxruntime.so.1";

// The runtime from lib/ beside the executable (where the build and the bundle put it), else from
// the loader's search path. Answers why it cannot be used, or nothing.
std::optional<std::string> load_runtime() {
  // Both statics belong to the one load attempt: a failure is remembered and given to every later
  // caller, with no retry while the process lives.
  static std::once_flag once;
  static std::optional<std::string> error;
  std::call_once(once, [] {
    void* handle = nullptr;
    if (auto exe = process::current_executable())
      handle = ::dlopen((exe->parent_path() / "lib" / kRuntime).c_str(), RTLD_NOW | RTLD_LOCAL);
    // Also reached when the executable's own path is unknown. RTLD_LOCAL keeps the library's
    // symbols out of the global namespace, so the entry point is looked up through this handle.
    if (!handle) handle = ::dlopen(kRuntime, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // The text concerns the second attempt, by bare name, since dlerror reports the latest
      // failure.
      error = ::dlerror();
      return;
    }
    using GetApiBase = const OrtApiBase* (*)();
    // The one symbol fetched by name; all other calls go through the function table it leads to.
    // The handle is never closed, because that table points into the library.
    auto get = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
    // GetApi answers null when the library is older than the headers this was compiled with.
    const OrtApi* api = get ? get()->GetApi(ORT_API_VERSION) : nullptr;
    if (!api) {
      error = "the library offers no API of version " + std::to_string(ORT_API_VERSION);
      return;
    }
    // With manual initialisation the C++ wrappers have no function table until this call, so no
    // Ort object may be created before it.
    Ort::InitApi(api);
  });
  return error;
}

// Call only after load_runtime has succeeded. The one environment serves every session; if its
// construction throws, call_once stays open and the next call tries again.
Ort::Env& env() {
  static std::once_flag once;
  static std::unique_ptr<Ort::Env> instance;
  std::call_once(once, [] {
    // The official build keeps a device id and a telemetry queue unless told not to; patient-facing
    // software sends nothing that nobody asked for.
    // The program sets it at start; a setenv here, beside other threads' getenv, is the last resort.
    if (const char* v = std::getenv("ORT_DISABLE_TELEMETRY"); !v || std::string_view(v) != "1")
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
  // Reached only by a value outside the enumerators.
  return GraphOptimizationLevel::ORT_ENABLE_ALL;
}

// Names for the debug text only. It knows more types than ElementType, so a Float16 input is still
// named in the text while its element is Other.
const char* element_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "Float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "Float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "Float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "Int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "Uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "Int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "Int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "Int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "Bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "String";
    default: return "Other";
  }
}

InputInfo describe_input(const std::string& name, const Ort::TypeInfo& type) {
  InputInfo info;
  info.name = name;
  switch (type.GetONNXType()) {
    case ONNX_TYPE_TENSOR: {
      auto tensor = type.GetTensorTypeAndShapeInfo();
      info.is_tensor = true;
      const auto element = tensor.GetElementType();
      info.element = element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT   ? ElementType::Float32
                     : element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ? ElementType::Int64
                     : element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 ? ElementType::Int32
                                                                      : ElementType::Other;
      // A dimension the model leaves open comes back as -1.
      info.shape = tensor.GetShape();
      std::string dims;
      for (size_t i = 0; i < info.shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(info.shape[i]);
      // Doubled braces print as single ones: a float input of shape {-1, 80} gives "Tensor { ty:
      // Float32, dimensions: [-1, 80] }", and a scalar gives empty brackets.
      info.debug = fmt::format("Tensor {{ ty: {}, dimensions: [{}] }}", element_name(element), dims);
      break;
    }
    // For kinds other than tensors only the name and this text are filled in; the other fields
    // keep their defaults.
    case ONNX_TYPE_SEQUENCE: info.debug = "Sequence"; break;
    case ONNX_TYPE_MAP: info.debug = "Map"; break;
    case ONNX_TYPE_OPTIONAL: info.debug = "Optional"; break;
    default: info.debug = "Unknown"; break;
  }
  return info;
}

}  // namespace

// The default member initialisers already call the runtime, so an Impl may be created only after
// load_runtime has succeeded.
struct Session::Impl {
  Ort::Session session{nullptr};
  std::vector<std::string> inputs;
  std::vector<InputInfo> input_info;
  std::vector<std::string> outputs;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // One set for every run: its terminate flag is what another thread sets to stop a run.
  Ort::RunOptions run_options;
};

// Product of the dimensions: {2, 3, 4} gives 24, an empty shape (a scalar) gives 1, and a zero
// dimension gives 0. The int64_t seed keeps the arithmetic in 64 bits.
int64_t Tensor::element_count() const {
  return std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>());
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is a complete type only in this file, which unique_ptr needs to delete
// it.
Session::~Session() = default;

const std::vector<std::string>& Session::input_names() const { return impl_->inputs; }
const std::vector<InputInfo>& Session::inputs() const { return impl_->input_info; }
const std::vector<std::string>& Session::output_names() const { return impl_->outputs; }

Result<std::unique_ptr<Session>> Session::from_file(const std::filesystem::path& model, const SessionOptions& options) {
  if (auto error = load_runtime()) return fail("Failed to load ONNX model {}: ONNX Runtime cannot be loaded: {}", model.string(), *error);
  try {
    Ort::SessionOptions so;
    // An unset thread count leaves the runtime's own default in place.
    if (options.intra_op_threads) so.SetIntraOpNumThreads(*options.intra_op_threads);
    if (options.inter_op_threads) so.SetInterOpNumThreads(*options.inter_op_threads);
    so.SetGraphOptimizationLevel(to_ort(options.optimization));
    so.SetExecutionMode(options.parallel_execution ? ExecutionMode::ORT_PARALLEL : ExecutionMode::ORT_SEQUENTIAL);
    if (!options.memory_arena) so.DisableCpuMemArena();
    // Config entries are passed as text. Spinning threads wait busily for work, which shortens
    // latency at the cost of CPU time.
    const char* spinning = options.allow_spinning ? "1" : "0";
    so.AddConfigEntry("session.intra_op.allow_spinning", spinning);
    so.AddConfigEntry("session.inter_op.allow_spinning", spinning);
    auto impl = std::make_unique<Impl>();
    impl->session = Ort::Session(env(), model.c_str(), so);
    Ort::AllocatorWithDefaultOptions alloc;
    for (size_t i = 0; i < impl->session.GetInputCount(); ++i) {
      // The runtime allocates the name and the temporary frees it at the end of this statement, so
      // the text is copied into the vector.
      impl->inputs.emplace_back(impl->session.GetInputNameAllocated(i, alloc).get());
      // Pushed in step with the name, so index i means the same input in both vectors.
      impl->input_info.push_back(describe_input(impl->inputs.back(), impl->session.GetInputTypeInfo(i)));
    }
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
            // The variant's alternative picks the tensor's element type. CreateTensor wants a
            // mutable pointer even for inputs, hence the const_cast.
            values.push_back(Ort::Value::CreateTensor<E>(impl_->memory, const_cast<E*>(vec.data()), vec.size(),
                                                         t.shape.data(), t.shape.size()));
          },
          t.data);
    }
    std::vector<const char*> out_names;
    for (const auto& n : outputs) out_names.push_back(n.c_str());
    // Results come back in the order of the requested names, so results[i] belongs to outputs[i].
    auto results = impl_->session.Run(impl_->run_options, in_names.data(), values.data(), values.size(),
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
          // Copied because the buffer belongs to the Ort value and goes away with results; n
          // counts elements, so shape {1, 2, 3} copies 6 floats.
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
        // One output of another type fails the whole call, and the outputs already copied are
        // dropped.
        default: return fail("ONNX output {} has an unsupported element type", outputs[i]);
      }
      out.emplace_back(outputs[i], std::move(t));
    }
    return out;
  } catch (const Ort::Exception& e) {
    return fail("ONNX inference failed: {}", e.what());
  }
}

struct BoundRun::Impl {
  // Borrowed from the Session, as are the run options below.
  Ort::Session* session = nullptr;
  Ort::RunOptions* run_options = nullptr;
  std::vector<std::string> names;  // inputs, then outputs; the pointers below point into them
  std::vector<const char*> in_names, out_names;
  std::vector<Ort::Value> in_values, out_values;
};

BoundRun::BoundRun(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BoundRun::~BoundRun() = default;

// Reads the bound input buffers as they are at this moment and writes results straight into the
// bound output buffers. Between runs the caller may change the contents, but the buffers must stay
// where they are.
Result<> BoundRun::run() {
  try {
    auto& b = *impl_;
    b.session->Run(*b.run_options, b.in_names.data(), b.in_values.data(), b.in_values.size(),
                   b.out_names.data(), b.out_values.data(), b.out_values.size());
    return {};
  } catch (const Ort::Exception& e) {
    return fail("ONNX inference failed: {}", e.what());
  }
}

Result<std::unique_ptr<BoundRun>> Session::bind(const std::vector<TensorView>& inputs,
                                                const std::vector<TensorView>& outputs) {
  auto b = std::make_unique<BoundRun::Impl>();
  b->session = &impl_->session;
  b->run_options = &impl_->run_options;
  b->names.reserve(inputs.size() + outputs.size());
  // Wraps the caller's memory without copying it; count is in elements, not bytes. An unsupported
  // type comes back as a failure, while a refusal by the runtime throws, so wrap is called inside
  // the try below.
  auto wrap = [&](const TensorView& v) -> Result<Ort::Value> {
    switch (v.element) {
      case ElementType::Float32:
        return Ort::Value::CreateTensor<float>(impl_->memory, static_cast<float*>(v.data), v.count, v.shape.data(),
                                               v.shape.size());
      case ElementType::Int64:
        return Ort::Value::CreateTensor<int64_t>(impl_->memory, static_cast<int64_t*>(v.data), v.count, v.shape.data(),
                                                 v.shape.size());
      case ElementType::Int32:
        return Ort::Value::CreateTensor<int32_t>(impl_->memory, static_cast<int32_t*>(v.data), v.count, v.shape.data(),
                                                 v.shape.size());
      case ElementType::Other: break;
    }
    return fail("ONNX tensor {} has an unsupported element type", v.name);
  };
  try {
    for (const auto& v : inputs) {
      auto value = wrap(v);
      if (!value) return std::unexpected(value.error());
      b->in_values.push_back(std::move(*value));
      b->names.push_back(v.name);
    }
    for (const auto& v : outputs) {
      auto value = wrap(v);
      if (!value) return std::unexpected(value.error());
      b->out_values.push_back(std::move(*value));
      b->names.push_back(v.name);
    }
  } catch (const Ort::Exception& e) {
    return fail("ONNX inference failed: {}", e.what());
  }
  // Pointers are taken only once every name is stored, since a growing vector would move the
  // strings and leave them dangling. With two inputs and one output, indices 0 and 1 go to
  // in_names and 2 to out_names.
  for (size_t i = 0; i < b->names.size(); ++i)
    (i < inputs.size() ? b->in_names : b->out_names).push_back(b->names[i].c_str());
  // Moving the unique_ptr leaves the Impl itself in place, so the pointers into names stay valid.
  return std::unique_ptr<BoundRun>(new BoundRun(std::move(b)));
}

// Meant to be called while another thread is inside a run, which then ends with a failure. The
// flag stays set until this is called with false, and runs started before that are stopped too.
void Session::set_interrupted(bool interrupted) {
  if (interrupted) {
    impl_->run_options.SetTerminate();
  } else {
    impl_->run_options.UnsetTerminate();
  }
}

}  // namespace corvale::onnx
