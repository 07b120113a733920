// Where the host flows write their messages: standard output and error for
// the tool, streams the caller can read back in tests.
#pragma once

#include <cstdio>

namespace vx::host {

struct FlowOutput {
  FILE* out = stdout;  // progress and refusals meant for the operator
  FILE* err = stderr;  // failures
};

}  // namespace vx::host
