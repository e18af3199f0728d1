#pragma once
// The two plain jobs that other threads put on the main thread, where every pasteboard write and
// synthetic key happens: a paste of text (the live road's remainder, the verified replacement)
// and typing (live typing). Each runs once there and answers on a one-slot reply channel; the
// waiter may have given up, and a late answer is then dropped. Nothing here reports to the user:
// the caller decides what the answer means.
#include <chrono>
#include <string>

#include "util/channel.h"
#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::main_thread_jobs {

// Each answers false when the main loop has stopped (the job is then dropped unrun).
// clipboard::paste; true on the reply channel when it succeeded.
bool paste_on_main_thread(host::App& app, std::string text, util::Sender<bool> reply);
// The same, waited for up to `limit` from another thread: true when the paste succeeded in time.
bool paste_on_main_thread_and_wait(host::App& app, std::string text, std::chrono::milliseconds limit);
// clipboard::type_text; its result on the reply channel.
bool type_on_main_thread(host::App& app, std::string text, util::Sender<Result<>> reply);

}  // namespace corvale::main_thread_jobs
