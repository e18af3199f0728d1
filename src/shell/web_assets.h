#pragma once
// The built front end, compiled in by the build (cmake/embed_web.mjs writes the definition from
// Vite's output): one entry per file, keys beginning with "/", data Brotli-compressed.
#include <span>

#include "host/context.h"

namespace corvale::shell {

std::span<const host::Asset> web_assets();

}  // namespace corvale::shell
