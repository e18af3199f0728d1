/*
 * Adapts one loaded recogniser to the SpeechEngine interface. The loader moves the recogniser into
 * the engine, which owns it from then on, and a transcribe call hands it the samples, vocabulary
 * and final flag while a listener turns a cancellation into an interrupt.
 */
#include "engines/parakeet_engine.h"

#include <optional>
#include <vector>

#include "engines/medical_parakeet.h"

namespace corvale::transcription {
namespace {

class ParakeetEngine final : public SpeechEngine {
 public:
  explicit ParakeetEngine(std::unique_ptr<medical_parakeet::MedicalParakeet> recogniser)
      : recogniser_(std::move(recogniser)) {}
  EngineKind kind() const override { return EngineKind::Parakeet; }
  Result<std::string> transcribe(const EngineRequest& request) override {
    // An interrupt left by an earlier cancelled job is cleared before the listener exists; cleared
    // afterwards, it could wipe out a cancellation that had just arrived.
    recogniser_->set_interrupted(false);
    // Declared outside the if so that it lives until transcribe has returned.
    std::optional<inference_queue::CancellationToken::Listener> listener;
    if (request.cancel) listener.emplace(request.cancel->on_cancel([this] { recogniser_->set_interrupted(true); }));
    return recogniser_->transcribe(std::vector<float>(request.samples.begin(), request.samples.end()),
                                   request.options.vocabulary, request.final);
  }

 private:
  std::unique_ptr<medical_parakeet::MedicalParakeet> recogniser_;
};

}  // namespace

Result<std::unique_ptr<SpeechEngine>> load_parakeet_engine(const std::filesystem::path& model_dir,
                                                           const thread_policy::ThreadPolicy& policy) {
  auto recogniser = medical_parakeet::MedicalParakeet::load(model_dir, policy);
  if (!recogniser) return std::unexpected(recogniser.error());
  return std::make_unique<ParakeetEngine>(std::move(*recogniser));
}

}  // namespace corvale::transcription
