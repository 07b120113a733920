// The state of the wrap code that the termination handler reads: the suffix of
// a moved-aside command and the command being rewrapped. Plain buffers, safe
// to read from a signal handler.
#pragma once

#include "qfw/path.h"

namespace vx::host {

struct WrapState {
  char realCommandExtension[qfw::kPathBufferSize];  // appended to a moved-aside command
  char inProgressPath[qfw::kPathBufferSize];        // command being rewrapped, empty otherwise
  int inProgressFolder;                             // its open folder while the rewrap runs, else -1
};

// Set by the front end from the configuration (the extension) and by the wrap
// code around each rewrap (the path).
extern WrapState wrapState;

}  // namespace vx::host
