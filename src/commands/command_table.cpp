/*
 * Gathers the commands of the feature modules into one table and routes incoming calls through it.
 * The table is built on the first request for it and is read-only from then on, so a module's
 * commands exist only if its registration is called in the builder.
 */
#include "commands/command_table.h"

#include "commands/app_commands.h"
#include "commands/audio.h"
#include "commands/clipboard.h"
#include "commands/cloud_dictation.h"
#include "commands/desktop_auth.h"
#include "commands/emr.h"
#include "commands/lifecycle.h"
#include "commands/llm_sidecar.h"
#include "commands/local_scribes.h"
#include "commands/models.h"
#include "commands/offline_password.h"
#include "commands/operation.h"
#include "commands/overlay.h"
#include "commands/permissions.h"
#include "commands/settings.h"
#include "commands/transcription.h"
#include "commands/user_session.h"
#include "commands/uzu_sidecar.h"
#include "commands/web_request.h"
#include "commands/workspace.h"
#include "delivery/output_normalizer.h"
#include "settings/shortcut.h"

namespace corvale::commands {

const host::CommandTable& command_table() {
  // A function-local static: the language runs the builder once, even when threads race to the
  // first call. The builder must not call command_table() itself, as that would re-enter an
  // initialisation still in progress.
  static const host::CommandTable table = [] {
    host::CommandTable t;
    // Each feature module adds its commands here, e.g. shortcut::register_commands(t);
    register_app_commands(t);
    shortcut::register_commands(t);
    shortcut::register_settings_commands(t);
    register_operation_commands(t);
    desktop_auth::register_commands(t);
    user_session::register_commands(t);
    offline_password::register_commands(t);
    local_scribes::register_commands(t);
    output_normalizer::register_commands(t);
    audio::register_commands(t);
    workspace::register_commands(t);
    models::register_commands(t);
    transcription::register_commands(t);
    register_clipboard_commands(t);
    register_lifecycle_commands(t);
    register_permission_commands(t);
    register_web_request_commands(t);
    overlay::register_commands(t);
    emr::register_commands(t);
    uzu_sidecar::register_commands(t);
    llm_sidecar::register_commands(t);
    cloud_dictation::register_commands(t);
    return t;
  }();
  return table;
}

// The first call to arrive here also builds the table if nothing has asked for it before.
bool handle_ipc_invoke(host::App& app, host::Call& call) { return command_table().dispatch(app, call); }

}  // namespace corvale::commands
