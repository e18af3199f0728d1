#pragma once
// A thin layer over ONNX Runtime shared by the voice-activity detector and the Parakeet engine:
// a session from a model file with thread counts, an execution mode and an optimisation level,
// its declared inputs, and runs with named tensors in and out. ONNX Runtime's own headers stay
// inside session.cpp. A session is used by one thread at a time; the runtime's own pools may use
// more.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/result.h"

namespace corvale::onnx {

enum class OptimizationLevel { Disabled, Basic, Extended, All };

struct SessionOptions {
  // None: the runtime's defaults (its pools size themselves to the machine).
  std::optional<int> intra_op_threads;
  std::optional<int> inter_op_threads;
  OptimizationLevel optimization = OptimizationLevel::All;
  // Runs independent branches of the graph at once instead of one node after another.
  bool parallel_execution = false;
  // Pool threads that find no work keep polling for a while instead of sleeping. That only pays on
  // an idle machine: beside other busy programs the pollers take the cores the work needs.
  bool allow_spinning = false;
  // The runtime's CPU arena: a megabyte or more kept for activations. A small model with fixed
  // shapes and a planned memory pattern runs as fast from plain allocations.
  bool memory_arena = true;
};

enum class ElementType { Float32, Int64, Int32, Other };

// One input as the model file declares it.
struct InputInfo {
  std::string name;
  bool is_tensor = false;
  ElementType element = ElementType::Other;
  std::vector<int64_t> shape;  // -1 for a dynamic dimension; empty when not a tensor
  std::string debug;           // e.g. "Tensor { ty: Float32, dimensions: [2, -1, 640] }"
};

// A dense tensor owned by the caller. Element types are the ones our models use.
struct Tensor {
  std::vector<int64_t> shape;
  std::variant<std::vector<float>, std::vector<int64_t>, std::vector<int32_t>> data;

  static Tensor f32(std::vector<int64_t> shape, std::vector<float> values) {
    return {std::move(shape), std::move(values)};
  }
  static Tensor i64(std::vector<int64_t> shape, std::vector<int64_t> values) {
    return {std::move(shape), std::move(values)};
  }
  static Tensor i32(std::vector<int64_t> shape, std::vector<int32_t> values) {
    return {std::move(shape), std::move(values)};
  }

  const std::vector<float>* floats() const { return std::get_if<std::vector<float>>(&data); }
  const std::vector<int64_t>* int64s() const { return std::get_if<std::vector<int64_t>>(&data); }
  const std::vector<int32_t>* int32s() const { return std::get_if<std::vector<int32_t>>(&data); }
  int64_t element_count() const;
};

using NamedTensors = std::vector<std::pair<std::string, Tensor>>;

// A tensor in a buffer the caller owns; it must stay alive and in place while it is bound.
struct TensorView {
  std::string name;
  ElementType element = ElementType::Float32;
  void* data = nullptr;
  size_t count = 0;  // elements
  std::vector<int64_t> shape;
};

// Tensors bound once to the caller's buffers: run() reads the inputs and writes the outputs where
// they lie, so a frame-by-frame model allocates and copies nothing of its own per step. Outputs
// must have exactly their bound shapes (the runtime fails the run otherwise). Used by one thread
// at a time, like its session, which must outlive it.
class BoundRun {
 public:
  ~BoundRun();
  BoundRun(const BoundRun&) = delete;
  BoundRun& operator=(const BoundRun&) = delete;
  Result<> run();

 private:
  friend class Session;
  struct Impl;
  explicit BoundRun(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Session {
 public:
  // Loads a model file; the error names the file and what the runtime said.
  static Result<std::unique_ptr<Session>> from_file(const std::filesystem::path& model,
                                                    const SessionOptions& options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<std::string>& input_names() const;
  const std::vector<InputInfo>& inputs() const;
  const std::vector<std::string>& output_names() const;

  // Runs the graph with the given inputs and answers the requested outputs in the order asked.
  Result<NamedTensors> run(const NamedTensors& inputs, const std::vector<std::string>& outputs);
  // Errors: "ONNX tensor {name} has an unsupported element type", or the runtime's own.
  Result<std::unique_ptr<BoundRun>> bind(const std::vector<TensorView>& inputs, const std::vector<TensorView>& outputs);

  // While set, every run of this session (bound ones too) fails at once, and a run in progress
  // ends at its next node: how a cancelled transcription gives its thread back. Any thread.
  void set_interrupted(bool interrupted);

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::onnx
