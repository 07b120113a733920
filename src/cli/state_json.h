// The JSON texts of --json: the host state, one command, the verify
// result, what a repair did. Each is one object with the schema version,
// the report's kind and the tool's version, then the report's own fields
// (see docs/vxcontrol-state.schema.json).
#pragma once

#include <string>

#include "cli/drift_flows.h"
#include "cli/host_state.h"
#include "host/drift.h"

namespace vx::cli {

inline constexpr int kStateSchemaVersion = 1;

std::string hostStateJson(const HostState& state);                        // -q --json
std::string commandJson(const CommandState& command);                     // -c PATH --json
std::string verifyJson(const host::DriftReport& report, int exitStatus);  // --verify --json
std::string repairJson(const RepairOutcome& outcome);                     // --repair --json

}  // namespace vx::cli
