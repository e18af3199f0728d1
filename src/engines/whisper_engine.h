#pragma once
// The Whisper engine: one whisper.cpp context and one state per load, reused by every
// transcription of that load, on the policy's threads. A cancelled job's token aborts the
// inference at whisper.cpp's next check.
#include <filesystem>
#include <memory>

#include "engines/thread_policy.h"
#include "engines/transcription.h"
#include "util/result.h"

namespace corvale::transcription {

// Walks the whole ggml file (header, mel filters, vocabulary, every tensor record) without
// loading weights. whisper.cpp aborts the process on some malformed files, so nothing reaches it
// unchecked.
Result<> check_whisper_model_file(const std::filesystem::path& model_path);

Result<std::unique_ptr<SpeechEngine>> load_whisper_engine(const std::filesystem::path& model_path,
                                                          const thread_policy::ThreadPolicy& policy = thread_policy::ThreadPolicy::bounded());

}  // namespace corvale::transcription
