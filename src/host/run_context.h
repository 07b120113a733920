// What one run of the tool works with, built once by the front end and
// passed down to the flows instead of being reached through globals: where
// messages go, whether the verbose ones are added, and the configuration.
// Unit tests build their own, with memory streams.
#pragma once

#include <cstdio>

class CProperties2;

namespace vx::host {

struct RunContext {
  FILE* out = stdout;     // progress and refusals meant for the operator
  FILE* err = stderr;     // failures
  bool verbose = false;   // -V: also what was skipped and what was done
  CProperties2* configuration = nullptr;  // the configuration file as loaded for this run

  /// The configuration; without one, the shared instance (library use, unit tests).
  CProperties2& config() const;
};

}  // namespace vx::host
