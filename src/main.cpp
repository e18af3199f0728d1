// Process entry: answers --build-info and ends, or hands over to the start-up routine.
#include <cstdio>
#include <string>
#include <vector>

#include "native/desktop_library.h"
#include "shell/app_lifecycle/build_identity.h"
#include "startup.h"
#include "util/process.h"

int main(int argc, char** argv) {
  corvale::process::forbid_core_dumps();
  corvale::process::use_one_allocator_arena();
  // whisper.cpp's OpenMP threads sleep at a barrier instead of spinning: beside a browser and a
  // video call, spinning threads of one transcription take the cores the others wait for. The
  // OpenMP runtime reads this when it is loaded, at the first transcription.
  corvale::process::set_own_environment("OMP_WAIT_POLICY", "PASSIVE");
  // Set before any thread starts: ONNX Runtime is first loaded on a worker thread at the first
  // recording, and a setenv there races the sound server's and toolkit's getenv calls (a crash).
  corvale::process::set_own_environment("ORT_DISABLE_TELEMETRY", "1");
  std::vector<std::string> args(argv, argv + argc);
  corvale::process::set_process_arguments(args);
  if (corvale::startup::wants_build_info(args)) {
    auto line = corvale::app_lifecycle::get_build_identity().dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  return corvale::startup::run(args, corvale::native::desktop_opener(), corvale::native::launch_alert());
}
