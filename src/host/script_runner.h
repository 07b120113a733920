// Starts the product's helper scripts as child processes: no shell, the
// standard streams on /dev/null, every other descriptor closed, a fixed
// environment and / as working folder. A helper whose answer is read gets
// a pipe as its standard output.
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

// How a helper run by RunHelper ended and what it printed.
struct HelperResult {
  int status = -1;     // raw wait status; -1 when it could not be started or waited for
  std::string output;  // its standard output (and error, when asked), at most kHelperOutputLimit bytes
  /// It ran and exited with status 0.
  bool succeeded() const;
};
inline constexpr size_t kHelperOutputLimit = 1 << 20;
/// Runs `program` as StartScript does, with `environment` ("NAME=value")
/// added to the fixed one, waits for it and collects what it writes on its
/// standard output, and on its standard error too when `withErrors` is set.
HelperResult RunHelper(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& environment, bool withErrors);

}  // namespace vx::host
