#pragma once
// Shared libraries that the program opens on the first call into them rather than at exec: their
// loading and relocation would otherwise come before anything else the program does. The entry
// points are generated at build time (cmake/lazy_libraries.py) for the program only; the tests and
// tools link those libraries as usual. The layout is shared with the generated code.
#include <cstddef>

namespace corvale::lazy {

struct Library {
  const char* soname;
  const char* const* names;  // one per slot
  void** slots;              // the address each entry point jumps to
  void* handle;              // once opened
};

}  // namespace corvale::lazy

// Opens the library if it is not yet open, looks up the function of `slot` and writes it there;
// answers its address. A library or function the system lacks ends the process with status 127
// and the reason on standard error, as the dynamic loader would have at exec.
extern "C" void* corvale_lazy_resolve(corvale::lazy::Library* library, std::size_t slot);
