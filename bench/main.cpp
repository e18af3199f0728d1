/*
 * Offers the command line to three special modes in turn and runs the registered benchmarks only
 * when each has returned false.
 */
#include <benchmark/benchmark.h>

#include "util/process.h"

namespace corvale::bench {
bool run_ipc_reference_server(int argc, char** argv);
bool run_engine_contention_child(int argc, char** argv);
bool run_tree_memory_tool(int argc, char** argv);
}

// The in-process figures run with the program's own allocator settings.
int main(int argc, char** argv) {
  corvale::process::use_one_allocator_arena();
  // The modes go before the library's parsing, because ReportUnrecognizedArguments ends the
  // process with 1 on any argument the library does not know.
  if (corvale::bench::run_ipc_reference_server(argc, argv)) return 0;
  if (corvale::bench::run_engine_contention_child(argc, argv)) return 0;
  if (corvale::bench::run_tree_memory_tool(argc, argv)) return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
