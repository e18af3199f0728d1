#pragma once
// The stop task's batch cloud road: the recorded clip goes to transcribe_paste, and the text that
// comes back is inserted into the remembered target (or handed to the workspace view); a clip the
// service could not take stays with the cloud manager for a retry, and the user is told so.
// Owner: the stop task of actions.cpp, which calls it once its common part found a paste buffer
// and a token. Threads: the stop task's pool thread, which blocks on the upload; the insertion
// is posted to the main thread and not awaited.
//
// Every step after the upload re-checks the recording's context through `current` (the stop
// task's checkpoint, named "cloud-failed", "cloud-result", "cloud-insert"): a stale recording ends
// silently, the party that made it stale cleans up (the held clip may stay).
// Texts: "Could not reach Corvale Cloud. Your recording is saved in memory to retry once back
// online." (the clip is held, with `dictation-offline-pending`), "Couldn't transcribe this
// dictation. Please check your internet connection and try again.", "No speech was detected.
// Check your microphone and try again.", reported for the recording through the companion.
// Logs (corvale::dictation::cloud_paste_road): error "Cloud Paste dictation failed: {}".
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/dictation_context.h"
#include "identity/user_session.h"

namespace corvale::host {
class App;
}

namespace corvale::cloud_paste_road {

// Every road's ending when the recording held no speech.
inline constexpr std::string_view kNoSpeech = "No speech was detected. Check your microphone and try again.";
inline constexpr std::string_view kCloudOfflinePending =
    "Could not reach Corvale Cloud. Your recording is saved in memory to retry once back online.";
// The live road's ending when neither live service could be reached: no words were heard because
// none were sent, which "No speech" would blame on the microphone.
inline constexpr std::string_view kCloudUnreachable =
    "Couldn't reach Corvale Cloud, so this dictation was not transcribed. Check your connection and try again, "
    "or turn on Privacy mode to dictate on this computer.";
inline constexpr std::string_view kCloudPasteFailed =
    "Couldn't transcribe this dictation. Please check your internet connection and try again.";

struct CloudPasteRecording {
  host::App& app;
  std::string binding_id;
  user_session::OperationContext context;
  std::shared_ptr<user_session::UserSession> session;
  std::function<bool(std::string_view step)> current;
};

// True for a failure whose clip is held: longer than 15 bytes and opening with "OFFLINE_PENDING:".
bool is_offline_pending(std::string_view error);

void run_cloud_paste_road(const CloudPasteRecording& recording, std::string token, std::vector<float> samples,
                          cloud_dictation::DictationContext dictation_context);

}  // namespace corvale::cloud_paste_road
