// The status report (-q, and a run without options).
#pragma once

#include "host/run_context.h"

namespace vx::cli {

int runStatusQuery(const host::RunContext& run);  // always 0

}  // namespace vx::cli
