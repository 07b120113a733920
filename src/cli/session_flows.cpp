// Placeholder until the session flows land.
#include "cli/session_flows.h"

#include <cstdio>

namespace vx::cli {
int enableSessionAuditing() { fputs("Error: session auditing is not available\n", stderr); return 2; }
int disableSessionAuditing() { fputs("Error: session auditing is not available\n", stderr); return 2; }
}  // namespace vx::cli
