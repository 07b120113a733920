// --verify and --repair: the host compared with what the tool recorded, one
// line per difference; the repair mends each through the tool's own steps.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

// What a repair did: the host before, whether each of its findings was
// repaired (its step did what it could and the host no longer shows it),
// and the host compared again afterwards (the one before when it matched).
struct RepairOutcome {
  host::DriftReport before;
  std::vector<bool> repaired;  // one for each of before.findings
  host::DriftReport after;
  /// 0 when every finding was repaired and the host matches afterwards, else 2.
  int status() const;
};

// Nothing when the host matches; otherwise each finding mended by the flow
// or step its code maps to (with that flow's texts and events on the run's
// streams), then the host compared again. Logs what became of each finding.
RepairOutcome repairDrift(const host::RunContext& run);

// "Not repaired: <finding line>" on the err stream for each finding the
// repair left (and each it brought), then each part that could not be
// checked; "Repaired: <finding line>" on `repairedTo` for the others when
// it is not null.
void printRepairOutcome(const RepairOutcome& outcome, FILE* repairedTo, const host::RunContext& run);

// Flow of --repair: repairDrift, then its outcome with the repaired
// findings on the out stream, and the line that the host matches when it
// does. 0 when every finding was repaired and the host matches afterwards,
// else 2.
int repairHost(const host::RunContext& run);

}  // namespace vx::cli
