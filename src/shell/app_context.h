#pragma once
// The generated application context: the product's identity and version, the main window, the
// content-security policy and the one capability of the pages, the embedded front end, the
// page configuration ("/app-config.json") and the updater's endpoints and key. Built once at
// start-up from the application configuration, on a thread of its own; constant afterwards.
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "host/context.h"
#include "host/platform.h"
#include "util/result.h"

namespace corvale {

// Built once by the start-up routine, on a thread of its own, for the platform the launch chose.
Result<host::Context> generated_context(host::Platform platform);

// One policy for every page, directives in a fixed order joined with "; ", sources with blanks.
// Loopback origins of a test configuration join connect-src.
std::string content_security_policy(const config::AppConfig& config);
std::string content_security_policy();  // of the process configuration

// The windows "main", "recording_controls" and "recording_overlay"; the plugin commands the
// pages may call; the http, fs and opener scopes.
host::Capability pages_capability(const config::AppConfig& config);

// The OS the pages are told they run on ("platform" of the page configuration): "macos" on the
// simulated platform, which stands in for the system the pages were written for; "linux" else.
std::string_view page_platform_name(host::Platform platform);

// What the pages read of the configuration: the back end's origin, the identity client's, and
// the platform name.
std::string page_config_json(const config::AppConfig& config, host::Platform platform);

}  // namespace corvale
