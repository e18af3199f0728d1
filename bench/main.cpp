#include <benchmark/benchmark.h>

#include "util/process.h"

// The in-process figures run with the program's own allocator settings.
int main(int argc, char** argv) {
  corvale::process::use_one_allocator_arena();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
