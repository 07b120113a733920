// The front end's own configuration object and its exits: usage, version,
// multiple actions and the obsolete link mode, each after releasing the lock.
#pragma once

#include <string>

namespace vx::cli {

// Creates and loads the configuration object and publishes it process-wide;
// on a load failure writes "Unable to load properties: ..." and exits 2.
void loadConfiguration();
// Destroys the configuration object and clears the process-wide pointer.
void destroyConfiguration();

[[noreturn]] void printUsage();
[[noreturn]] void printVersion();
[[noreturn]] void multipleActionError();
[[noreturn]] void printObsoleteSymlinkMode();
// Releases the lock, destroys the configuration and exits with status.
[[noreturn]] void exitAfterCleanup(int status);

}  // namespace vx::cli
