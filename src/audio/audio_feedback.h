#pragma once
// The start and stop cues of a dictation, played on the chosen output device when the
// audio_feedback setting is on. Each sound plays on a short-lived thread of its own, one at a time
// (PLAYBACK_LOCK). A start cue that has not begun playing is dropped once a newer cue is requested
// (CUE_GENERATION), so a quick start-then-stop never plays the start cue after the stop cue.
// The threads hold only shared resources (the settings store, the audio host), never the app.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::audio_feedback {

inline constexpr const char* kStartSound = "resources/rec_start.wav";
inline constexpr const char* kStopSound = "resources/rec_stop.wav";

// Every start and every stop request adds 1.
std::atomic<uint64_t>& cue_generation();

// Takes a new generation and plays the start cue 100 ms later if it is still the newest.
void play_recording_start_sound(host::App& app);
// The stop cue of a dictation: a new generation (making pending start cues stale), then the cue.
void play_recording_stop_sound(host::App& app);
// Plays a resource ("resources/..."); with a generation, only if it is still current when the
// sound's turn comes. Returns at once; failures are logged.
void play_sound_for_generation(host::App& app, const std::string& relative_path, std::optional<uint64_t> generation);

// Plays a WAV file to its end on the named output device (the default one for none, "Default", or
// a name no device has).
Result<> play_audio_file(const std::filesystem::path& path, const std::optional<std::string>& output_device);

// A resource path inside the resource directory; absolute paths and ".." are refused.
Result<std::filesystem::path> resolve_resource(const std::filesystem::path& resource_dir,
                                               const std::string& relative_path);

// Waits until no cue thread is running (at exit and in tests); false on time-out.
bool wait_until_quiet(std::chrono::milliseconds limit);

// Called with the relative path as each sound begins to play (after its generation check).
void set_playback_observer(std::function<void(const std::string&)> observer);

}  // namespace corvale::audio_feedback
