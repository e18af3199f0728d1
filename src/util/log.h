#pragma once
// Process-wide logging. One spdlog logger per target, all writing to standard error. A target is
// the source file's shelf and name under "corvale" ("corvale::settings::shortcut" for
// src/settings/shortcut.cpp), so a shelf's prefix selects all of its files. CORVALE_LOG selects
// the levels in the usual directive form: "info", "corvale::settings=debug", or both,
// comma-separated; the longest matching target prefix (whole "::" parts) wins. With CORVALE_LOG unset only errors are written.
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace corvale::log {

// Installs the standard-error sink and reads CORVALE_LOG. Safe to call more than once.
void init();

// Reapplies a filter text (tests use this in place of the environment).
void set_filter(std::string_view directives);

// The logger of one target; created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// The level the current filter gives a target, without creating a logger.
spdlog::level::level_enum level_for(std::string_view target);

}  // namespace corvale::log
