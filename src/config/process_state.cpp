#include "config/process_state.h"

#include <cstring>

#include "config/properties2.h"

namespace vx {

ProcessState processState = {nullptr};

CProperties2& configuration() {
  return processState.configuration ? *processState.configuration : CProperties2::instance();
}

void copyPathBuffer(char (&buffer)[kPathBufferSize], const char* text) {
  strncpy(buffer, text, kPathBufferSize - 1);
  buffer[kPathBufferSize - 1] = '\0';
}

}  // namespace vx
