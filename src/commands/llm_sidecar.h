#pragma once
// The LLM sidecar commands: create the shared manager, start the sidecar, load and unload a
// model, generate text or a medical note, ask whether a model is loaded, shut it down, and a fixed
// description. The pages do not call them.
//
// `SIDECAR` is the process-wide once-set cell that holds the one manager behind its arrival-order
// lock; it is never cleared and the manager in it is never dropped (it is deliberately leaked, so
// no static destructor sends requests after logging has gone). Every command is a task on the
// runtime's blocking pool and holds the lock for its whole manager operation.
//
// Answers: "Authentication required: No user logged in" (start, load, unload, generate, note);
// "Sidecar not initialized"; "Sidecar already initialized"; "Failed to create sidecar manager: {}";
// "Failed to start sidecar: {}", "Failed to load model: {}", "Failed to unload model: {}",
// "Generation failed: {}", "Medical note generation failed: {}", "Failed to check status: {}".
#include <string>

#include "sidecars/llm_sidecar.h"

namespace corvale::host {
class App;
class CommandTable;
}  // namespace corvale::host

namespace corvale::commands::llm_sidecar {

extern corvale::llm_sidecar::SidecarCell& SIDECAR;

// The fixed text of `get_sidecar_info`.
std::string sidecar_info();

// At exit: Shutdown, then kill and reap the sidecar, without waiting for a command in progress.
void end_with_app();

void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::llm_sidecar
