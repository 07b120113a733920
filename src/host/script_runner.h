// Starts the product's helper scripts as child processes: no shell, the
// standard streams on /dev/null, every other descriptor closed, a fixed
// environment and / as working folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vx::host {

// Starts `script` with argument zero its last path component and then `args`,
// in / with only a fixed PATH in its environment. The child's pid, or -1 when
// the script is not executable or the fork fails (errno set). A failed exec
// ends the child with the negated errno as its exit status.
pid_t StartScript(const std::string& script, const std::vector<std::string>& args);
// Waits for a child without a time limit: its raw wait status, -1 on failure.
int WaitForScript(pid_t pid);

}  // namespace vx::host
