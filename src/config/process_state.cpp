/*
 * Gives the host layer the published configuration object, or else the shared instance.
 */
#include "config/process_state.h"

#include "config/properties2.h"

namespace vx {

ProcessState processState = {nullptr};

CProperties2& configuration() {
  return processState.configuration ? *processState.configuration : CProperties2::instance();
}

}  // namespace vx
