// Where the host flows write their messages, and whether they add the verbose
// ones: standard output and error for the tool, streams read back in tests.
#pragma once

#include <cstdio>

namespace vx::host {

struct FlowOutput {
  FILE* out = stdout;  // progress and refusals meant for the operator
  FILE* err = stderr;  // failures
  bool verbose = false;  // -V: also what was skipped and what was done
};

}  // namespace vx::host
