// The front end's own configuration object and its fixed texts: usage,
// version, multiple actions and the obsolete link mode.
#pragma once

namespace vx::cli {

// Creates and loads the configuration object and publishes it process-wide;
// false, after "Unable to load properties: ...", when it cannot be loaded.
bool loadConfiguration();
// Destroys the configuration object and clears the process-wide pointer.
void destroyConfiguration();

// Each prints its text and gives the status the run ends with.
int printUsage();                // 1
int printVersion();              // 0
int multipleActionError();       // 1, with the usage text
int printObsoleteSymlinkMode();  // 1

}  // namespace vx::cli
