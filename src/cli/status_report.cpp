// Placeholder until the full report lands.
#include "cli/status_report.h"

#include "cli/nss_status.h"

namespace vx::cli {
int runStatusQuery() {
  printNssStatus();
  return 0;
}
}  // namespace vx::cli
