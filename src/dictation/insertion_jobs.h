#pragma once
// The insertion jobs that the dictation stop task schedules on the main thread.
// Each captures what it needs, runs once there, and (the dictation jobs) first checks that its
// OperationContext is still current: a stale job does nothing at all. They log under
// "corvale::dictation::insertion_jobs".
//
// The dictation jobs end with the tray set to Idle and UserSession::finish_recording; an error of
// the insertion is reported through the companion as "Text was transcribed but could not be
// inserted. Use Copy Last Scribe from the tray to recover it."; so is a copy-only live fallback
// whose clipboard write failed (it is not announced as copied).
#include <memory>
#include <string>
#include <string_view>

#include "identity/user_session.h"
#include "util/result.h"

namespace corvale::host {
class App;
}
namespace corvale::last_scribe {
class LastScribeCache;
}

namespace corvale::insertion_jobs {

using user_session::OperationContext;

inline constexpr std::string_view kInsertionFailed =
    "Text was transcribed but could not be inserted. Use Copy Last Scribe from the tray to recover it.";

// Each answers false when the main loop has stopped (the job is then dropped unrun).
bool insert_local_dictation(host::App& app, OperationContext context, std::string text,
                            std::shared_ptr<last_scribe::LastScribeCache> cache);
bool insert_cloud_paste_dictation(host::App& app, OperationContext context, std::string text,
                                  std::shared_ptr<last_scribe::LastScribeCache> cache, bool command_mode);
bool insert_cloud_live_fallback(host::App& app, OperationContext context, std::string text, bool copy_only);

// The job bodies, run on the main thread (the functions above post them).
void run_insert_local_dictation(host::App& app, const OperationContext& context, const std::string& text,
                                last_scribe::LastScribeCache* cache);
void run_insert_cloud_paste_dictation(host::App& app, const OperationContext& context, const std::string& text,
                                      last_scribe::LastScribeCache* cache, bool command_mode);
void run_insert_cloud_live_fallback(host::App& app, const OperationContext& context, const std::string& text,
                                    bool copy_only);

}  // namespace corvale::insertion_jobs
