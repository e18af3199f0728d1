#pragma once
// How the local engines use the processor. A clinician's computer runs a browser and a video call
// beside us: pools sized to the machine, busy-waiting between the many small steps of a model,
// turn a transcription of seconds into minutes once the cores are taken. So the pools are sized
// from the cores this process may use, capped, never spin, and run the graph's nodes one after
// another; the decoder's steps are too small to share out at all.
//
// `runtime_defaults()` is what the runtimes choose by themselves (parallel execution, pools as
// large as the machine, spinning; whisper.cpp's own thread count). Only the benchmark uses it,
// to show what the bounded policy saves.
#include <algorithm>

#include "util/process.h"

namespace corvale::thread_policy {

struct ThreadPolicy {
  // Threads of one heavy network run (the Parakeet encoder and preprocessor, whisper.cpp);
  // 0 leaves the count to the runtime.
  int threads = 1;
  // Threads of one decoder step; 0 leaves it to the runtime.
  int decoder_threads = 1;
  bool parallel_execution = false;
  bool spinning = false;

  // More threads than this pay back little on one speech window and cost much when other
  // programs want the same cores.
  static constexpr int kMaxThreads = 4;

  static ThreadPolicy bounded(int usable_cores = process::usable_cores()) {
    return ThreadPolicy{std::clamp(usable_cores, 1, kMaxThreads), 1, false, false};
  }
  static ThreadPolicy runtime_defaults() { return ThreadPolicy{0, 0, true, true}; }
};

}  // namespace corvale::thread_policy
