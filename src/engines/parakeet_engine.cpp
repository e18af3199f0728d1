#include "engines/parakeet_engine.h"

#include <vector>

#include "engines/medical_parakeet.h"

namespace corvale::managers::transcription {
namespace {

class ParakeetEngine final : public SpeechEngine {
 public:
  explicit ParakeetEngine(std::unique_ptr<medical_parakeet::MedicalParakeet> recogniser)
      : recogniser_(std::move(recogniser)) {}
  EngineKind kind() const override { return EngineKind::Parakeet; }
  Result<std::string> transcribe(const EngineRequest& request) override {
    return recogniser_->transcribe(std::vector<float>(request.samples.begin(), request.samples.end()),
                                   request.options.vocabulary, request.final);
  }

 private:
  std::unique_ptr<medical_parakeet::MedicalParakeet> recogniser_;
};

}  // namespace

Result<std::unique_ptr<SpeechEngine>> load_parakeet_engine(const std::filesystem::path& model_dir) {
  auto recogniser = medical_parakeet::MedicalParakeet::load(model_dir);
  if (!recogniser) return std::unexpected(recogniser.error());
  return std::make_unique<ParakeetEngine>(std::move(*recogniser));
}

}  // namespace corvale::managers::transcription
