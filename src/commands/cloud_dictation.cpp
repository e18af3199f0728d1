/*
 * Gives the user two ways back to a recent dictation: uploading the held recording again, or going
 * back from the polished text to the raw words. The recording and the swap live in
 * CloudDictationManager, and the user comes from UserSession; both are looked up per call, so a
 * missing service ends as an error, a false or a no-op. The two text commands require a signed-in
 * user, then fall to the main thread for clipboard writes.
 */
#include "commands/cloud_dictation.h"

// g++ 12 reports asio's coroutine frame allocator as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/suffix_replace.h"
#include "delivery/clipboard.h"
#include "delivery/last_scribe_cache.h"
#include "host/app.h"
#include "host/ipc.h"
#include "host/runtime.h"
#include "cloud/cloud_dictation.h"
#include "identity/user_session.h"
#include "overlay/companion.h"
#include "settings/settings_store.h"
#include "util/log.h"

namespace corvale::commands::cloud_dictation {
namespace {

using corvale::cloud_dictation::CloudDictationManager;
using corvale::user_session::UserSession;

auto logger() { return log::get("corvale::commands::cloud_dictation"); }

// The job may hold `text` by reference because this call does not return until the job has
// answered.
Result<> copy_on_main_thread(host::App& app, const std::string& text) {
  return app.post_and_wait([&app, text] { return clipboard::copy_to_clipboard(text, app); });
}

}  // namespace

Result<std::string> retry_pending_dictation(host::App& app) {
  auto session = app.try_state<UserSession>();
  // A missing session service and a session without a token end in the same error.
  auto token = session ? session->get_auth_token() : std::nullopt;
  if (!token) return fail(kNotSignedIn);
  auto cloud = app.try_state<CloudDictationManager>();
  if (!cloud) return fail(corvale::cloud_dictation::kNoSavedRecording);
  const auto settings = settings::get_settings(app);
  // `get` blocks this thread until the coroutine ends, so the local `settings` outlives its use
  // there.
  Result<std::string> text =
      boost::asio::co_spawn(app.runtime().executor(),
                            cloud->retry_pending(std::move(*token), settings.dictation_macros, settings.custom_words),
                            boost::asio::use_future)
          .get();
  // An empty transcript is still a success, but it leaves the clipboard as it was.
  if (text && !text->empty()) {
    if (auto copied = copy_on_main_thread(app, *text); !copied)
      logger()->warn("Retried dictation could not be copied: {}", copied.error().message);  // the answer carries it
  }
  return text;
}

bool has_pending_dictation_retry(host::App& app) {
  auto cloud = app.try_state<CloudDictationManager>();
  return cloud && cloud->has_pending_retry();
}

void discard_pending_dictation(host::App& app) {
  if (auto cloud = app.try_state<CloudDictationManager>()) cloud->discard_pending();
}

Result<std::string> use_raw_last_dictation(host::App& app) {
  auto session = app.try_state<UserSession>();
  auto user = session ? session->get_user_id() : std::nullopt;
  if (!user) return fail(kNotSignedIn);
  auto cloud = app.try_state<CloudDictationManager>();
  auto swap = cloud ? cloud->take_last_raw_swap_for(*user) : std::nullopt;
  if (!swap) return fail(kNoRecentCleaned);
  // Cached before the replacement is tried, since the message of kRawCopyFailed sends the user to
  // Copy Last Scribe.
  if (auto cache = app.try_state<last_scribe::LastScribeCache>()) cache->set(*user, swap->raw, std::nullopt);

  Result<std::string> answer = std::string("replaced");
  // Without a target process the replacement is skipped; that case and a failed replacement both
  // fall back to the clipboard.
  if (!swap->target_pid ||
      !corvale::cloud_dictation::replace_verified_suffix_at_focus(app, *swap->target_pid, swap->cleaned, swap->raw)) {
    // Announcing "copied" for a text that is not on the clipboard would lose it silently.
    if (auto copied = copy_on_main_thread(app, swap->raw); copied) {
      answer = std::string("copied");
    } else {
      logger()->warn("Raw dictation could not be copied: {}", copied.error().message);
      answer = fail(kRawCopyFailed);
    }
  }
  // Reached on all three outcomes: replaced, copied and copy failed.
  companion::refresh(app);
  return answer;
}

void register_commands(host::CommandTable& t) {
  using namespace host::ipc;
  t.task("retry_pending_dictation", retry_pending_dictation, AppRef{});
  t.direct(
      "has_pending_dictation_retry", [](host::App& app) -> Result<bool> { return has_pending_dictation_retry(app); },
      AppRef{});
  // The wrapper supplies the Result that the void function lacks, so discarding with nothing held
  // also succeeds.
  t.direct(
      "discard_pending_dictation",
      [](host::App& app) -> Result<> {
        discard_pending_dictation(app);
        return {};
      },
      AppRef{});
  t.task("use_raw_last_dictation", use_raw_last_dictation, AppRef{});
}

}  // namespace corvale::commands::cloud_dictation
