// Per-command actions of the front end: -c PATH query, -d -c PATH, and the
// rest delegated to the host layer (enable, disable all, suspend, resume).
#pragma once

#include <string>

#include "host/flow_output.h"

namespace vx::cli {

int queryCommandAuditing(const std::string& path, const host::FlowOutput& to);  // 0 audited, 2 not
// to.verbose (-V) adds the messages of skipped and finished steps.
int disableCommandAuditing(const std::string& path, const host::FlowOutput& to);  // 0 or 2, with events 100/101
// The same on standard output and error.
int queryCommandAuditing(const std::string& path);
// `verbose` (-V) adds the messages of skipped and finished steps.
int disableCommandAuditing(const std::string& path, bool verbose);
int enableCommandAuditing(const std::string& path, bool verbose);   // result of the host's enable
int disableAllCommandAuditing(bool verbose);
int suspendCommandAuditing(bool verbose);
int resumeCommandAuditing(bool verbose);

}  // namespace vx::cli
