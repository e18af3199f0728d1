// A stand-in on-device note server: fake-uzu-server MODEL_PATH PORT (see tests/fakes/fake_sidecars.h).
#include "fakes/fake_sidecars.h"

int main(int argc, char** argv) { return corvale::fakes::fake_uzu_server_main(argc, argv); }
