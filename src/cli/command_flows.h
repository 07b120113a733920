// Per-command actions of the front end: -c PATH query, -d -c PATH, and the
// rest delegated to the host layer (enable, disable all, suspend, resume).
#pragma once

#include <string>

#include "host/run_context.h"

namespace vx::cli {

// Each writes on the run's streams; to.verbose (-V) adds the messages of
// skipped and finished steps.
int queryCommandAuditing(const std::string& path, const host::RunContext& to);    // 0 audited, 2 not
int disableCommandAuditing(const std::string& path, const host::RunContext& to);  // 0 or 2, with events 100/101

}  // namespace vx::cli
