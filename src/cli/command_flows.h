// Per-command actions of the front end: -c PATH query, -d -c PATH, and the
// rest delegated to the host layer (enable, disable all, suspend, resume).
#pragma once

#include <string>

namespace vx::cli {

int queryCommandAuditing(const std::string& path);    // 0 audited, 2 not
int disableCommandAuditing(const std::string& path);  // 0 or 2, with events 100/101
int enableCommandAuditing(const std::string& path);   // result of the host's enable
int disableAllCommandAuditing();
int suspendCommandAuditing();
int resumeCommandAuditing();

}  // namespace vx::cli
