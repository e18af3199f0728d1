/*
 * Runs the LLM sidecar's commands against one shared manager. initialize_llm_sidecar builds it and
 * puts it in SIDECAR; until then the commands that need it answer an error. Operations for a user
 * go through for_user, which checks the sign-in, takes the lock, runs the operation and words its
 * failure, while the caller logs the success. Initialising, shutting down and the two queries ask
 * for no user.
 */
#include "commands/llm_sidecar.h"

#include <nlohmann/json.hpp>

#include "commands/guards.h"
#include "host/app.h"
#include "host/ipc.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::commands::llm_sidecar {

// Initialised at run time, so static initialisers in other source files must not use it: their
// order against this one is not fixed.
corvale::llm_sidecar::SidecarCell& SIDECAR = *new corvale::llm_sidecar::SidecarCell;

namespace {

using corvale::llm_sidecar::LlmSidecarManager;
using corvale::llm_sidecar::LockedSidecar;

auto logger() { return log::get("corvale::commands::llm_sidecar"); }

// The shape of the commands that act for a signed-in user: user check, start line, cell check,
// the operation under the lock, then the failure text or the success line.
template <class Op>
auto for_user(host::App& app, const std::function<void()>& start_line, std::string_view failure, Op op)
    -> decltype(op(std::declval<LlmSidecarManager&>())) {
  // Checked before the cell, so a signed-out caller gets the sign-in error even when no manager
  // exists, and the start line is not logged for a refused call.
  if (auto r = guards::ensure_signed_in(app); !r) return std::unexpected(r.error());
  start_line();
  auto cell = SIDECAR.get();
  if (!cell) return fail("Sidecar not initialized");
  // Held until the function returns, so a failure is worded and logged before the next command
  // gets its turn.
  auto guard = cell->lock.lock();
  auto result = op(*cell->manager);
  if (!result) {
    // `failure` is a format read at run time, so it needs exactly the form fmt accepts, or fmt
    // throws here. "Failed to load model: {}" with the error "no space" gives "Failed to load
    // model: no space".
    std::string message = fmt::format(fmt::runtime(failure), result.error().message);
    logger()->error("{}", message);
    // The finished message is an argument and not the format, so braces in it are not read as
    // placeholders.
    return fail("{}", message);
  }
  return result;
}

}  // namespace

std::string sidecar_info() {
  return "LLM Sidecar v3.0\n"
         "Backend: llama.cpp on the GGML tensor library\n"
         "Platform: linux\n"
         "GPU: Metal (macOS) / CUDA (Windows) / CPU (Linux)\n"
         "Optimizations: automatic device mapping, GPU acceleration through GGML";
}

// Takes no lock, so the manager's own end_with_app has to cope with an operation still running on
// another thread. Before initialisation there is nothing to end.
void end_with_app() {
  if (auto cell = SIDECAR.get()) cell->manager->end_with_app();
}

void register_commands(host::CommandTable& t) {
  using namespace host::ipc;
  using App = std::reference_wrapper<host::App>;

  t.task(
      "initialize_llm_sidecar",
      [](App app) -> Result<> {
        logger()->info("🚀 Initializing LLM sidecar manager");
        // Called at once, so that both causes of failure leave through one prefix: "Failed to
        // create sidecar manager: Failed to get app data dir".
        auto manager = [&]() -> Result<std::shared_ptr<LlmSidecarManager>> {
          auto data = app.get().data_dir();
          if (!data) return fail("Failed to get app data dir");
          // The resource callback keeps its own copy of the directory, so it can be called after
          // this command has ended without touching the app.
          return LlmSidecarManager::create({
              .models_dir = *data / "models",
              .resource_dir = [resources = app.get().resource_dir()]() -> Result<std::filesystem::path> {
                return resources;
              },
          });
        }();
        if (!manager) return fail("Failed to create sidecar manager: {}", manager.error().message);
        auto locked = std::make_shared<LockedSidecar>();
        // Filled in before the cell is set, because another command may use the manager as soon as
        // the cell holds it.
        locked->manager = std::move(*manager);
        // A second call gets this far with a complete manager of its own; it is dropped, and the
        // first one stays in use.
        if (!SIDECAR.set(locked)) return fail("Sidecar already initialized");
        logger()->info("✅ LLM sidecar manager initialized");
        return {};
      },
      AppRef{});

  t.task(
      "start_llm_sidecar",
      [](App app) -> Result<> {
        auto r = for_user(
            app, [] { logger()->info("🚀 Starting LLM sidecar"); }, "Failed to start sidecar: {}",
            [](LlmSidecarManager& m) { return m.ensure_started(); });
        if (r) logger()->info("✅ Sidecar started successfully");
        return r;
      },
      AppRef{});

  t.task(
      "load_sidecar_model",
      [](App app, std::string filename) -> Result<> {
        // Both lambdas may capture by reference, since for_user runs them before it returns.
        auto r = for_user(
            app, [&] { logger()->info("📥 Loading sidecar model: {}", filename); }, "Failed to load model: {}",
            [&](LlmSidecarManager& m) { return m.load_model(filename); });
        if (r) logger()->info("✅ Model loaded successfully");
        return r;
      },
      AppRef{}, Arg<std::string>{"modelFilename"});

  t.task(
      "unload_sidecar_model",
      [](App app) -> Result<> {
        auto r = for_user(
            app, [] { logger()->info("🗑️ Unloading sidecar model"); }, "Failed to unload model: {}",
            [](LlmSidecarManager& m) { return m.unload_model(); });
        if (r) logger()->info("✅ Model unloaded");
        return r;
      },
      AppRef{});

  t.task(
      "generate_with_sidecar",
      [](App app, std::string prompt, uint64_t max_tokens) -> Result<std::string> {
        auto r = for_user(
            app, [&] { logger()->info("🤖 Generating with sidecar (max {} tokens)", max_tokens); },
            "Generation failed: {}", [&](LlmSidecarManager& m) { return m.generate(prompt, max_tokens); });
        // Logs the length and not the text, in code points: "né" counts as 2, though it takes
        // three bytes.
        if (r) logger()->info("✅ Generation complete: {} chars", unicode::code_point_count(*r));
        return r;
      },
      AppRef{}, Arg<std::string>{"prompt"}, Arg<uint64_t>{"maxTokens"});

  t.task(
      "generate_sidecar_medical_note",
      [](App app, std::string transcript, std::string template_name,
         std::string template_content) -> Result<std::string> {
        auto r = for_user(
            app,
            [&] {
              logger()->info("📝 Generating medical note with sidecar");
              logger()->info("📋 Template: {}", template_name);
            },
            "Medical note generation failed: {}",
            [&](LlmSidecarManager& m) { return m.generate_medical_note(transcript, template_name, template_content); });
        if (r) logger()->info("✅ Medical note generated: {} chars", unicode::code_point_count(*r));
        return r;
      },
      AppRef{}, Arg<std::string>{"transcript"}, Arg<std::string>{"templateName"}, Arg<std::string>{"templateContent"});

  t.task("shutdown_llm_sidecar", []() -> Result<> {
    logger()->info("🛑 Shutting down LLM sidecar");
    auto cell = SIDECAR.get();
    if (!cell) return fail("Sidecar not initialized");
    {
      auto guard = cell->lock.lock();
      // The cell stays set afterwards, so a later initialize_llm_sidecar still answers "Sidecar
      // already initialized".
      cell->manager->shutdown();
    }
    logger()->info("✅ Sidecar shut down");
    return {};
  });

  t.task("get_sidecar_info", []() -> Result<std::string> { return sidecar_info(); });

  t.task("is_sidecar_model_loaded", []() -> Result<bool> {
    auto cell = SIDECAR.get();
    if (!cell) return fail("Sidecar not initialized");
    // Shares the lock with the operations, so during a long generation the answer comes only after
    // that has ended.
    auto guard = cell->lock.lock();
    auto loaded = cell->manager->is_loaded();
    if (!loaded) return fail("Failed to check status: {}", loaded.error().message);
    return *loaded;
  });
}

}  // namespace corvale::commands::llm_sidecar
