// The NSS line of the status report, asked of the audit daemon.
#pragma once

#include "host/run_context.h"

namespace vx::cli {

void printNssStatus(const host::RunContext& run);

}  // namespace vx::cli
