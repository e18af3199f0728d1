#pragma once
// The live cloud road of the dictation stop task: with the live session drained (the final text and
// its live typing), type what live typing left, swap the typed raw words for the polished text
// when the field verifiably still holds them, and deliver: the overlay's transcript, the last
// note, then the "inserted" outcome or the live fallback insertion on the main thread.
//
//   auto drained = cloud->finish_live_session();   // CloudDictationManager; blocks up to 8 s
//   finish_cloud_live_road(app, *session, context, std::move(drained), live_road_deps(app, cloud->client()));
//
// Owner: the stop task; nothing here outlives the call.
// Threads: the stop task's thread on the task pool; it blocks up to 2 s for the remainder paste
// and for the polish requests (3.2 s each) and the replacement. The insertions run on the main
// thread; none of the deps may be called from it.
// Exits: no speech ("No speech was detected. Check your microphone and try again.", or
// kCloudUnreachable when no live service could be reached; overlay hidden, tray Idle, recording
// finished); inserted (overlay "inserted", tray Idle, recording
// finished); the live fallback job (it finishes the recording on the main thread); a context that
// is no longer current ends silently.
// Unlike a plain fallback, a remainder paste that failed or did not answer in 2 s sends the text
// to the clipboard only: a paste of the whole text would repeat the words live typing typed.
// `replace_at_focus` is cloud_dictation::replace_verified_suffix_at_focus; tests may leave it empty,
// and an empty one replaces nothing (the typed words stay, the final text is delivered).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cloud/desktop_api.h"
#include "cloud/live_session.h"
#include "identity/user_session.h"

namespace corvale::host {
class App;
}

namespace corvale::cloud_live_road {

using user_session::OperationContext;
using user_session::UserSession;

struct LiveRoadDeps {
  // Types the remainder through the clipboard on the main thread; true when it succeeded in 2 s.
  std::function<bool(const std::string& remainder)> paste_remainder;
  // polish_dictation with the mode "live": the session's token, custom words and language.
  std::function<cloud_dictation::PolishResult(const cloud_dictation::LiveFinish& session, const std::string& text)>
      polish;
  // Selects `typed` just before the caret of pid and pastes `replacement` there; true when done.
  std::function<bool(int32_t pid, const std::string& typed, const std::string& replacement)> replace_at_focus;
};
inline constexpr std::chrono::seconds kRemainderPasteWait{2};

LiveRoadDeps live_road_deps(host::App& app, cloud_dictation::DesktopApi api);

// `drained`: none when no live session was stored.
void finish_cloud_live_road(host::App& app, UserSession& session, const OperationContext& context,
                            std::optional<cloud_dictation::LiveFinish> drained, const LiveRoadDeps& deps);

}  // namespace corvale::cloud_live_road
