// Process-wide state owned by the front end and read by the host layer: the
// configuration object; the path-buffer helpers.
#pragma once

#include <cstddef>

class CProperties2;

namespace vx {

inline constexpr size_t kPathBufferSize = 4096;  // paths hold at most 4095 characters

struct ProcessState {
  CProperties2* configuration;  // the front end's configuration object
};

extern ProcessState processState;

// The front end's configuration object; falls back to the shared instance
// when the front end has not published one (library use, tests).
CProperties2& configuration();

// Copies text into a path buffer: at most 4095 characters, NUL at index 4095.
void copyPathBuffer(char (&buffer)[kPathBufferSize], const char* text);

}  // namespace vx
