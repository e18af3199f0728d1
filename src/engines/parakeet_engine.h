#pragma once
// The Parakeet engine of the transcription manager: a MedicalParakeet per load, given each
// window's samples, the options' medical vocabulary and whether the window is final. A cancelled
// job's token interrupts the networks' runs.
#include <filesystem>
#include <memory>

#include "engines/thread_policy.h"
#include "engines/transcription.h"
#include "util/result.h"

namespace corvale::transcription {

// The error is MedicalParakeet::load's message; the manager puts its own prefix before it.
Result<std::unique_ptr<SpeechEngine>> load_parakeet_engine(const std::filesystem::path& model_dir,
                                                           const thread_policy::ThreadPolicy& policy = thread_policy::ThreadPolicy::bounded());

}  // namespace corvale::transcription
