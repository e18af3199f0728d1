#pragma once
// Speech for dictation tests: the espeak-ng fixture, cut short so that it makes one speech
// window, as a WAV for the simulated microphone (48 kHz stereo float, the device's own format).
//
// With `spelled` the speech carries one marker sample per word of the Parakeet test model's table
// ("the" 1, "patient" 2, "has" 3): the fixture decoder reads a 16 kHz sample's whole part as its
// code, so the speech itself (kept below 0.3) spells nothing and each marker one word. The file is
// checked through the recorder's own 48 kHz to 16 kHz resampler before it is used.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace corvale::testing {

// The words of the Parakeet fixture's table that a speech file can spell.
inline const std::vector<int> kThePatientHas{1, 2, 3};

// Writes the file; fails when the markers would not reach the decoder as written.
Result<std::filesystem::path> write_dictation_speech(const std::filesystem::path& path,
                                                     const std::vector<int>& spelled);

// A long visit: that speech `windows` times over, each time followed by silence that closes its
// window, `each` at least 2.5 s from one start of speech to the next.
Result<std::filesystem::path> write_visit_speech(const std::filesystem::path& path, const std::vector<int>& spelled,
                                                 size_t windows, std::chrono::milliseconds each);

// The Parakeet fixture as a catalogue model folder under `models_dir`; answers the model id.
Result<std::string> install_parakeet_fixture(const std::filesystem::path& models_dir);

}  // namespace corvale::testing
