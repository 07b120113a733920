// --json: the runs it modifies answer with one JSON object on standard
// output and nothing else there; errors stay on standard error and the exit
// status is the one the run has without it.
#pragma once

#include "cli/options.h"
#include "host/run_context.h"

namespace vx::cli {

using JsonReport = int (*)(const Invocation& invocation, const host::RunContext& run);

/// The JSON report of an action; null for the actions --json does not modify.
JsonReport jsonReportOf(Action action);

}  // namespace vx::cli
