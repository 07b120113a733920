// --verify and --repair: the host compared with what the tool recorded, one
// line per difference; the repair mends each through the tool's own steps.
#pragma once

#include <string>

#include "host/drift.h"
#include "host/run_context.h"

namespace vx::cli {

// The line --verify prints for a finding: "<code> <path>: <what a repair would do>".
std::string findingLine(const host::DriftFinding& finding);

// The line on the err stream for a part that could not be checked.
std::string uncheckedLine(const std::string& unchecked);

// The status --verify ends with: 0 when the host matches, 1 when it
// drifted, 2 when some part could not be checked.
int verifyStatus(const host::DriftReport& report);

// The drift of the host, with the line of each part that could not be
// checked on the run's err stream and a record of the counts.
host::DriftReport findDrift(const host::RunContext& run);

// Flow of --verify: each finding on the run's out stream, each thing that
// could not be checked on its err stream. 0 when the host matches, 1 when
// it drifted, 2 when some part could not be checked. Changes nothing.
int verifyHost(const host::RunContext& run);

// Flow of --repair: nothing when the host matches; otherwise each finding
// mended by the flow or step its code maps to (with that flow's texts and
// events), then the host compared again: "Repaired: <finding line>" on the
// out stream for each finding whose step did what it could and that is
// gone, "Not repaired: <finding line>" on the err stream for each other one
// (and each the repair brought). 0 when every finding was repaired and the
// host matches afterwards, else 2.
int repairHost(const host::RunContext& run);

}  // namespace vx::cli
