// A stand-in LLM sidecar: fake-llm-sidecar PORT (see tests/fakes/fake_sidecars.h).
#include "fakes/fake_sidecars.h"

int main(int argc, char** argv) { return corvale::fakes::fake_llm_sidecar_main(argc, argv); }
