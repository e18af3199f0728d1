/*
 * Binds the front end's model-status calls to the shared TranscriptionManager; each handler gets
 * the manager from the table's state and keeps nothing of its own.
 */
#include "commands/transcription.h"

#include <nlohmann/json.hpp>

#include "engines/transcription.h"

namespace corvale::commands::transcription {

using host::ipc::State;
using corvale::transcription::TranscriptionManager;
using Manager = std::shared_ptr<TranscriptionManager>;

void register_commands(host::CommandTable& t) {
  t.direct(
      "get_model_load_status", [](Manager m) -> Result<nlohmann::json> { return m->get_model_load_status(); },
      State<TranscriptionManager>{"transcription_manager"});
  t.direct(
      "unload_model_manually",
      [](Manager m) -> Result<> {
        // The manager's error text is wrapped, so the page gets one message naming both the failed
        // step and its cause.
        if (auto r = m->unload_model_manually(); !r) return fail("Failed to unload model: {}", r.error().message);
        return {};
      },
      State<TranscriptionManager>{"transcription_manager"});
  t.task(
      "get_transcription_model_status",
      [](Manager m) -> Result<nlohmann::json> {
        // With no status to report, the page receives JSON null and not an error.
        auto current = m->get_transcription_model_status();
        return current ? nlohmann::json(*current) : nlohmann::json(nullptr);
      },
      State<TranscriptionManager>{"transcription_manager"});
  t.task(
      "is_model_loading", [](Manager m) -> Result<bool> { return m->is_model_loading(); },
      State<TranscriptionManager>{"transcription_manager"});
}

}  // namespace corvale::commands::transcription
