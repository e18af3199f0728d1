// The on-device model registry and the on-device note server's chat answer.
#include "commands/uzu_sidecar.h"
#include "engines/uzu_models.h"
#include "fuzz/input.h"

FUZZ_TARGET(data) {
  (void)corvale::uzu_models::parse_uzu_registry(data);
  (void)corvale::commands::uzu_sidecar::read_uzu_reply(data);
  return 0;
}
