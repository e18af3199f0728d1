#pragma once
// The Parakeet engine of the transcription manager: a MedicalParakeet per load, given each
// window's samples, the options' medical vocabulary and whether the window is final.
#include <filesystem>
#include <memory>

#include "engines/transcription.h"
#include "util/result.h"

namespace corvale::managers::transcription {

// The error is MedicalParakeet::load's message; the manager puts its own prefix before it.
Result<std::unique_ptr<SpeechEngine>> load_parakeet_engine(const std::filesystem::path& model_dir);

}  // namespace corvale::managers::transcription
