// The NSS line of the status report, asked of the audit daemon.
#pragma once

namespace vx::cli {

void printNssStatus();

}  // namespace vx::cli
