// Placeholder until the fallback-shell module lands.
#include "cli/fallback_shell.h"

namespace vx::cli {
bool CreateFallbackShell(const qfw::LoggerPtr&) { return true; }
int continueWithoutDaemon() { return 2; }
bool DeleteContWithoutVxdFile(const qfw::LoggerPtr&) { return false; }
}  // namespace vx::cli
