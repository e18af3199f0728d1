#pragma once
// The model commands of the front end: the catalogue, one entry, the selected model, loading,
// deleting, model paths, cancelling a download mark and the model to offer first.
#include "host/ipc.h"
#include "util/rate_limiter.h"

namespace corvale::commands::models {

// `download_model`: 3 per user per hour.
rate_limiter::RateLimiter& model_download_limiter();

void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::models
