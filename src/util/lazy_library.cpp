#include "util/lazy_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

extern "C" void* corvale_lazy_resolve(corvale::lazy::Library* library, std::size_t slot) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // Global, as a library linked at exec would be: later libraries may rely on its symbols.
  if (!library->handle) library->handle = ::dlopen(library->soname, RTLD_LAZY | RTLD_GLOBAL);
  void* fn = library->handle ? ::dlsym(library->handle, library->names[slot]) : nullptr;
  if (!fn) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "corvale: cannot load %s from %s: %s\n", library->names[slot], library->soname,
                 why ? why : "not found");
    std::fflush(stderr);
    ::_exit(127);
  }
  __atomic_store_n(&library->slots[slot], fn, __ATOMIC_RELEASE);
  return fn;
}
