#pragma once
// The generated application context: the product's identity, the windows created at start-up,
// the content-security policy of the pages and the embedded front-end files.
#include <string>

#include "host/context.h"
#include "util/result.h"

namespace corvale {

// Built once by the start-up routine, on a thread of its own.
Result<host::Context> generated_context();

// One policy for every page, directives in a fixed order, joined with "; ".
std::string content_security_policy();

}  // namespace corvale
