// Switching login-session auditing on (-e) and off (-d), on the run's
// streams and host files.
#pragma once

#include "host/run_context.h"

namespace vx::cli {

int enableSessionAuditing(const host::RunContext& run);   // 0 success, 2 failure
int disableSessionAuditing(const host::RunContext& run);  // 0 success, 2 failure

}  // namespace vx::cli
