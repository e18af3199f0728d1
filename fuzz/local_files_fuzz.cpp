// Files and messages another local program can write: a store file of the data folder, and the
// second launch's message to the running copy.
#include "fuzz/input.h"
#include "host/single_instance.h"
#include "host/store.h"

FUZZ_TARGET(data) {
  if (auto map = corvale::host::parse_store_text(data))
    if (!map->is_object()) __builtin_trap();
  (void)corvale::host::parse_second_launch(data);
  return 0;
}
