// Placeholder until the daemon query lands.
#include "cli/nss_status.h"

#include <cstdio>

namespace vx::cli {
void printNssStatus() { fputs("Fail to query daemon: not available\n", stderr); }
}  // namespace vx::cli
