// Suspend and resume of per-command auditing: unwrap every tracked command
// while remembering them in the suspend file, and wrap exactly those again.
#pragma once

#include <string>
#include <vector>

#include "host/run_context.h"

namespace vx::host {

// Flow of -s: 0, or 2 on a refusal or when the disable-all flow fails.
int SuspendCommandAuditing(const RunContext& to);
// Flow of -r: 0, or 2 when nothing is suspended, the files cannot be opened,
// or some command could not be wrapped again (it stays in the suspend file).
int ResumeCommandAuditing(const RunContext& to);
// The commands the suspend file lists, in file order, empty lines left out;
// none when there is no suspend file. 0, or -errno when it cannot be read.
[[nodiscard]] int ReadSuspendFile(const RunContext& run, std::vector<std::string>& commands);

}  // namespace vx::host
