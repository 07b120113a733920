// --verify: the host compared with what the tool recorded, one line per
// difference, read-only.
#pragma once

#include "host/drift.h"
#include "host/run_context.h"

namespace vx::cli {

// The line --verify prints for a finding: "<code> <path>: <what a repair would do>".
std::string findingLine(const host::DriftFinding& finding);

// Flow of --verify: each finding on the run's out stream, each thing that
// could not be checked on its err stream. 0 when the host matches, 1 when
// it drifted, 2 when some part could not be checked. Changes nothing.
int verifyHost(const host::RunContext& run);

}  // namespace vx::cli
