// Placeholder until per-command auditing lands.
#include "cli/command_flows.h"

#include <cstdio>

namespace vx::cli {
static int notAvailable() { fputs("Error: command auditing is not available\n", stderr); return 2; }
int queryCommandAuditing(const std::string&) { return notAvailable(); }
int disableCommandAuditing(const std::string&) { return notAvailable(); }
int enableCommandAuditing(const std::string&) { return notAvailable(); }
int disableAllCommandAuditing() { return notAvailable(); }
int suspendCommandAuditing() { return notAvailable(); }
int resumeCommandAuditing() { return notAvailable(); }
}  // namespace vx::cli
