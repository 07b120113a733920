// The front end's configuration loading and its fixed texts: usage,
// version, multiple actions and the obsolete link mode.
#pragma once

#include <memory>

#include "host/run_context.h"

class CProperties2;

namespace vx::cli {

// The configuration of the run, loaded from the main file; null, after
// "Unable to load properties: ...", when it cannot be loaded.
std::unique_ptr<CProperties2> loadConfiguration();

// Each prints its text on the run's streams and gives the status the run
// ends with.
int printUsage(const host::RunContext& run);                // 1
int printVersion(const host::RunContext& run);              // 0
int multipleActionError(const host::RunContext& run);       // 1, with the usage text
int printObsoleteSymlinkMode(const host::RunContext& run);  // 1

}  // namespace vx::cli
