// Termination-signal handling: a kill during the rewrap of a command or a
// shell puts the moved-aside file back before the process ends with status 3.
#pragma once

#include <cstddef>

namespace vx::cli {

// Installs onTerminationSignal for SIGINT, SIGHUP and SIGTERM; 0, or -1 when one failed.
int SigRegisterHandler();
// Async-signal-safe: restores inProgressPath and every /etc/shells entry, then _exit(3).
void onTerminationSignal(int signal);
// Renames path+extension back to path when only the moved-aside name exists.
// 0, or -1 (no extension), -2 (name too long), -3 (empty path), -4 (rename failed).
int restoreRealFile(const char* path, size_t length);
// The same in the open folder `folder` (AT_FDCWD: as restoreRealFile), where
// the two names are the entries named by the text after the path's last '/'.
int restoreRealFileIn(int folder, const char* path, size_t length);

}  // namespace vx::cli
